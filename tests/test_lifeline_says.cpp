// What lifeline's outputs say where the bare calls would mislead: a buffer it cannot
// see, arguments it did not keep, a process it may not read, a flush that failed, a
// program run without its privileges, an exec by another thread, a write that
// blocks, and an unbuffered stream's writes. Each is said in the picture, the SVG and
// the trace, and recorded in the JSON Lines.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace proctest;
using json = nlohmann::json;

namespace {

struct Outputs {
    std::optional<Exit> exit;
    std::string out, err;
    std::vector<json> events;
    std::string picture, svg, trace;

    std::vector<json> all(const std::string &kind) const
    {
        std::vector<json> r;
        for (const json &e : events)
            if (e.value("event", "") == kind)
                r.push_back(e);
        return r;
    }
};

// The command under lifeline, every output written; as `uid` when given.
Outputs traced(const std::vector<std::string> &command, std::optional<uid_t> uid = std::nullopt)
{
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    std::vector<std::string> argv = {program("lifeline"), "--width", "400", "-o", dir.path() + "/picture",
                                     "--json", dir.path() + "/run.jsonl", "--svg", dir.path() + "/run.svg",
                                     "--trace", dir.path() + "/run.trace.json", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    Process p(Options{.argv = argv, .uid = uid});
    Outputs o;
    o.exit = p.finish(30s);
    o.out = p.out();
    o.err = p.err();
    std::ifstream in(dir.path() + "/run.jsonl");
    for (std::string line; std::getline(in, line);)
        o.events.push_back(json::parse(line));
    o.picture = read_file(dir.path() + "/picture");
    o.svg = read_file(dir.path() + "/run.svg");
    o.trace = read_file(dir.path() + "/run.trace.json");
    return o;
}

std::pair<std::string, std::optional<Exit>> untraced(const std::vector<std::string> &command,
                                                     std::optional<uid_t> uid = std::nullopt)
{
    Process p(Options{.argv = command, .uid = uid});
    std::optional<Exit> e = p.finish();
    return {p.out() + p.err(), e};
}

std::string fixture() { return SAYS_WHAT_IT_CANNOT; }

#define NEEDS_TRACING()                                                                            \
    if (!tracing_possible())                                                                       \
    GTEST_SKIP() << kNoTracing

// The rows of the picture that hold `text`.
int rows_with(const Outputs &o, const std::string &text) { return count(o.picture, text); }

}  // namespace

// A buffer the view cannot see is said at the exec, with why, so that an end that
// loses it is not taken for one that loses nothing.
TEST(LifelineSays, AnExecSaysWhyItsBuffersAreNotVisible)
{
    NEEDS_TRACING();
#ifndef STDIO_STEPS_STATIC
    GTEST_SKIP() << "the fixture cannot be linked statically here (no static C library, or a sanitizer build)";
#else
    Outputs o = traced({STDIO_STEPS_STATIC, "as-is", "out:held", "quit"});
    ASSERT_EQ(o.exit, Exit::with_code(0));
    auto execs = o.all("exec");
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_FALSE(execs[0].value("stdio", true));
    EXPECT_EQ(execs[0].value("stdio_reason", ""), "statically linked");
    EXPECT_EQ(rows_with(o, "(stdio buffers not visible: statically linked)"), 1) << o.picture;
    EXPECT_GE(count(o.svg, "stdio buffers not visible: statically linked"), 1);
    EXPECT_EQ(count(o.trace, "\"stdio_reason\":\"statically linked\""), 1);
#endif
}

// A process whose streams the view gave up on after its exec says so at its end.
TEST(LifelineSays, AnEndSaysWhyItsBuffersAreNotVisible)
{
    NEEDS_TRACING();
    Outputs o = traced({fixture(), "not-a-file"});
    ASSERT_EQ(o.exit, Exit::with_code(0));
    ASSERT_EQ(o.all("exec").size(), 1u);
    EXPECT_TRUE(o.all("exec")[0].value("stdio", false));
    auto exits = o.all("exit");
    ASSERT_EQ(exits.size(), 1u);
    const std::string reason = exits[0].value("stdio_reason", "");
    ASSERT_FALSE(reason.empty()) << exits[0].dump();
    EXPECT_EQ(rows_with(o, "exit 0 (stdio buffers not visible: " + reason + ")"), 1) << o.picture;
}

// Past 128 KiB of text the arguments are counted, not kept: every output says how many
// were kept of how many, and each one kept is whole.
TEST(LifelineSays, ArgumentsPastTheirBoundAreMarkedCut)
{
    NEEDS_TRACING();
    std::vector<std::string> command = {"/bin/echo"};
    for (int i = 1; i <= 30000; ++i)
        command.push_back(std::to_string(i));
    Outputs o = traced(command);
    ASSERT_EQ(o.exit, Exit::with_code(0));
    auto execs = o.all("exec");
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].value("argc", 0), 30001);
    const auto argv = execs[0].at("argv").get<std::vector<std::string>>();
    ASSERT_GT(argv.size(), 1000u);
    ASSERT_LT(argv.size(), 30001u);
    for (std::size_t i = 1; i < argv.size(); ++i)
        ASSERT_EQ(argv[i], std::to_string(i)) << "not whole";
    std::string mark = std::to_string(argv.size()) + " of 30001 arguments kept)";
    mark.insert(mark.begin(), '(');
    EXPECT_EQ(rows_with(o, mark), 1) << o.picture.substr(0, 400);
    EXPECT_EQ(count(o.svg, mark), 1);
    EXPECT_EQ(count(o.trace, "\"argc\":30001"), 1);

    // Below the bound, nothing is marked.
    Outputs few = traced({"/bin/echo", "a", "b"});
    ASSERT_EQ(few.all("exec").size(), 1u);
    EXPECT_FALSE(few.all("exec")[0].contains("argc"));
    EXPECT_EQ(rows_with(few, "arguments kept"), 0);
}

// An undumpable process's execs are each "(not readable)", never a PATH search of an
// empty name.
TEST(LifelineSays, AnUnreadableExecIsSaidNotReadable)
{
    NEEDS_TRACING();
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs a user without the privilege to read any process";
    Outputs o = traced({fixture(), "undumpable-search"}, user);
    ASSERT_EQ(o.exit, Exit::with_code(0)) << o.err;
    EXPECT_EQ(rows_with(o, "exec \"\""), 0) << o.picture;
    EXPECT_EQ(rows_with(o, "exec (not readable) failed: ENOENT"), 1) << o.picture;
    EXPECT_EQ(rows_with(o, "exec (not readable)"), 2) << o.picture;
}

// A flush that fails says whose it was and what went with it: the C library empties the
// buffer whatever the result.
TEST(LifelineSays, AFailedFlushSaysItsStreamAndTheBytesLost)
{
    NEEDS_TRACING();
    struct {
        const char *how, *to, *error;
    } cases[] = {
        {"flush-epipe", "pipe", "EPIPE"},
        {"flush-closed", "closed", "EBADF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        auto [said, status] = untraced({fixture(), c.how});
        ASSERT_EQ(said, std::string("fflush -1 ") + c.error + "\nafter\n") << "the C library keeps what it failed to write";
        Outputs o = traced({fixture(), c.how});
        EXPECT_EQ(o.exit, status);
        EXPECT_EQ(o.err, said);
        std::vector<json> flushes;
        for (const json &w : o.all("write"))
            if (w.value("fd", -1) == 1)
                flushes.push_back(w);
        ASSERT_EQ(flushes.size(), 2u);
        EXPECT_EQ(flushes[1].value("data", ""), "after\n");
        EXPECT_FALSE(flushes[1].contains("lost"));
        EXPECT_EQ(flushes[0].value("stream", ""), "stdout");
        EXPECT_EQ(flushes[0].value("to", ""), c.to);
        EXPECT_EQ(flushes[0].value("error", ""), c.error);
        EXPECT_EQ(flushes[0].value("lost", json::object()).value("stdout", ""), "held");
        const std::string row = std::string("stdout flush failed: fd 1 ") + c.to + " " + c.error +
                                ", loses 4 bytes of stdout's buffer \"held\"";
        EXPECT_EQ(rows_with(o, row), 1) << o.picture;
        EXPECT_GE(count(o.svg, "stdout flush failed"), 1);
        EXPECT_EQ(count(o.trace, "\"lost\":{\"stdout\":\"\\\"held\\\"\"}"), 1);
    }
}

// A set-user-ID or file-capability program gets no privileges traced: its exec says so,
// and one that gets what it would untraced says nothing.
TEST(LifelineSays, AProgramRunWithoutItsPrivilegesIsSaidSo)
{
    NEEDS_TRACING();
    if (geteuid() != 0) {
        // An ordinary user cannot make such a program, but the system has some.
        const char *const mount = "/usr/bin/mount";
        struct stat st{};
        struct statvfs fs{};
        if (stat(mount, &st) != 0 || !(st.st_mode & S_ISUID) || st.st_uid != 0 || statvfs(mount, &fs) != 0 ||
            (fs.f_flag & ST_NOSUID))
            GTEST_SKIP() << "not root, and no set-user-ID root " << mount << " to run";
        Outputs o = traced({mount, "--version"});
        ASSERT_EQ(o.exit, Exit::with_code(0)) << o.err;
        ASSERT_EQ(o.all("exec").size(), 1u);
        EXPECT_EQ(o.all("exec")[0].value("not_granted", json::array()), json::array({"set-user-ID"}));
        EXPECT_EQ(rows_with(o, "(traced, so without its set-user-ID)"), 1) << o.picture;
        return;
    }
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs a user to drop privileges to";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string copy = dir.path() + "/ids";
    ASSERT_EQ(std::system(("cp " + fixture() + " " + copy).c_str()), 0);
    struct {
        const char *name;
        const char *grants;
    } cases[] = {
        {"set-user-ID root", "set-user-ID"},
        {"file capabilities", "file capabilities"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        removexattr(copy.c_str(), "security.capability");
        if (std::string(c.grants) == "set-user-ID") {
            ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
        } else {
            // Revision 2: CAP_NET_RAW permitted and effective.
            const std::uint32_t caps[5] = {0x02000001u, 1u << 13, 0, 0, 0};
            if (setxattr(copy.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
                GTEST_SKIP() << "this file system takes no file capabilities";
        }
        auto [plain, status] = untraced({copy, "ids"}, user);
        ASSERT_EQ(status, Exit::with_code(0));
        Outputs o = traced({copy, "ids"}, user);
        ASSERT_EQ(o.exit, Exit::with_code(0)) << o.err;
        if (o.out == plain)
            GTEST_SKIP() << "the program's privileges are not honoured here even untraced: " << plain;
        auto execs = o.all("exec");
        ASSERT_EQ(execs.size(), 1u);
        EXPECT_EQ(execs[0].value("not_granted", json::array()), json::array({c.grants})) << execs[0].dump();
        EXPECT_EQ(rows_with(o, std::string("(traced, so without its ") + c.grants + ")"), 1) << o.picture;
        EXPECT_EQ(count(o.trace, "\"not_granted\""), 1);
    }
    // Run by root, a set-user-ID root program has what it would have.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    Outputs o = traced({copy, "ids"});
    ASSERT_EQ(o.all("exec").size(), 1u);
    EXPECT_FALSE(o.all("exec")[0].contains("not_granted"));
}

// An exec made by a thread other than the first is one exec, by that thread, its PATH
// search folded into its row as any other, and the first thread's call ended by it.
TEST(LifelineSays, AnExecByAnotherThreadIsThatThreadsAndEndsTheFirstsCall)
{
    NEEDS_TRACING();
    Outputs o = traced({fixture(), "thread-exec"});
    ASSERT_EQ(o.exit, Exit::with_code(0));
    EXPECT_EQ(o.out, "from the thread\n");
    pid_t thread = 0;
    for (const json &f : o.all("fork"))
        if (f.value("kind", "") == "thread")
            thread = f.at("child").get<pid_t>();
    ASSERT_NE(thread, 0);
    auto execs = o.all("exec");
    ASSERT_EQ(execs.size(), 3u);  // the fixture, then the search: a failed attempt and echo
    for (std::size_t i = 1; i < execs.size(); ++i)
        EXPECT_EQ(execs[i].value("tid", 0), thread) << execs[i].dump();
    EXPECT_FALSE(execs[1].value("ok", true));
    EXPECT_TRUE(execs[2].value("ok", false));
    // Where there is no pause call (aarch64), the C library's pause is a ppoll of nothing.
#ifdef SYS_pause
    const std::string pause = "pause";
#else
    const std::string pause = "ppoll";
#endif
    std::vector<json> pauses;
    for (const json &b : o.all("block"))
        if (b.value("call", "") == pause)
            pauses.push_back(b);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_TRUE(pauses[0].value("by_exec", false)) << pauses[0].dump();
    EXPECT_FALSE(pauses[0].value("interrupted", true));
    EXPECT_EQ(rows_with(o, pause + " ended by exec after"), 1) << o.picture;
    EXPECT_EQ(rows_with(o, "interrupted"), 0) << o.picture;
    std::string search = std::to_string(thread) + " exec echo: 1 directory of PATH tried, found in /bin";
    search.insert(search.begin(), '/');
    EXPECT_EQ(rows_with(o, search), 1) << o.picture;
    EXPECT_EQ(rows_with(o, "failed"), 0) << o.picture;
}

// A write that waits for room in a pipe is blocked, drawn from its start to its end
// as any call that blocks.
TEST(LifelineSays, AWriteThatBlocksIsDrawnBlocked)
{
    NEEDS_TRACING();
    Outputs o = traced({fixture(), "write-blocks"});
    ASSERT_EQ(o.exit, Exit::with_code(0));
    EXPECT_EQ(o.out, "wrote 262144, reader 0\n");
    const pid_t writer = o.events.at(0).at("pid").get<pid_t>();
    std::vector<json> blocks, writes;
    for (const json &b : o.all("block"))
        if (b.value("call", "") == "write")
            blocks.push_back(b);
    for (const json &w : o.all("write"))
        if (w.value("bytes", 0) == 262144)
            writes.push_back(w);
    ASSERT_EQ(blocks.size(), 1u) << o.picture;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(blocks[0].value("pid", 0), writer);
    EXPECT_FALSE(blocks[0].value("interrupted", true));
    EXPECT_GE(blocks[0].value("end", 0.0) - blocks[0].value("t", 0.0), 0.25);
    EXPECT_LE(blocks[0].value("end", 0.0), writes[0].value("t", 0.0));
    EXPECT_EQ(rows_with(o, "blocked in write"), 1) << o.picture;
    EXPECT_EQ(rows_with(o, "write returned after"), 1) << o.picture;
    EXPECT_EQ(count(o.trace, "\"name\":\"write\",\"cat\":\"block\""), 1);
}

// An unbuffered stream writes its text at once, one byte through its buffer or more from
// the caller's: every such write is a direct write, whatever its length.
TEST(LifelineSays, AnUnbufferedStreamsWritesAreAllDirect)
{
    NEEDS_TRACING();
    Outputs o = traced({fixture(), "unbuffered-stderr"});
    ASSERT_EQ(o.exit, Exit::with_code(0));
    std::vector<std::string> writes;
    for (const json &w : o.all("write"))
        if (w.value("fd", -1) == 2)
            writes.push_back(w.value("stream", "") + ":" + w.value("data", ""));
    EXPECT_EQ(writes, (std::vector<std::string>{":x", ":xyz"}));
    EXPECT_EQ(rows_with(o, "stderr flushed"), 0) << o.picture;
    EXPECT_EQ(rows_with(o, "write fd 2 pipe 1 byte \"x\""), 1) << o.picture;
    EXPECT_EQ(rows_with(o, "write fd 2 pipe 3 bytes \"xyz\""), 1) << o.picture;
}
