// The stdio buffer view on its own: a fixture program traced by the test itself,
// stopped where it stops itself, its streams read and watched.
#include "proctest.h"
#include "traced.h"
#include "stdio/stdio_view.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using proctest::escape;
using proctest::read_file;
using proctest::TempDir;
using proctest::Traced;
using proctest::unprivileged_user;
namespace sv = lifeline::stdio;
using sv::Stream;

namespace {

// Whether the stop told by si is a watchpoint's trap (not a breakpoint's). Where the
// trap comes before the store (aarch64), the thread then steps over it with the
// watchpoint paused, so that it stands after the store as on x86-64.
bool watch_trap(pid_t who, const siginfo_t &si)
{
    const unsigned hits = sv::watch_hits(who, si);
    if (hits == 0 || !sv::traps_before_store())
        return hits != 0;
    if (sv::pause_watch(who, hits, true) != 0 || ptrace(PTRACE_SINGLESTEP, who, 0, 0) != 0)
        return false;
    int again = 0;
    siginfo_t after{};
    if (waitpid(who, &again, __WALL) != who || !WIFSTOPPED(again) || WSTOPSIG(again) != SIGTRAP)
        return false;
    return ptrace(PTRACE_GETSIGINFO, who, 0, &after) == 0 && sv::stepped(after) && sv::pause_watch(who, hits, false) == 0;
}

// Traced::to_stop with the view's watchpoint traps taken, each one's snapshot to `traps`.
bool to_stop(Traced &t, pid_t who, sv::View *view = nullptr, std::vector<sv::Snapshot> *traps = nullptr)
{
    return t.to_stop(who, [&](pid_t tid, const siginfo_t &si) {
        if (!watch_trap(tid, si))
            return false;
        if (traps && view)
            traps->push_back(view->read(tid, tid));
        return true;
    });
}

// Path of the fixture program. Its arguments are the steps it carries out, "stop" being the one
// that to_stop waits for.
const std::string kSteps = STDIO_STEPS;

// The set-up of most cases: the fixture run with `steps` to its first stop, and its
// streams read there by a view that keeps `bytes` of each.
struct Stopped : Traced {
    explicit Stopped(const std::vector<std::string> &steps, std::size_t bytes = 4096,
                     const std::string &out = "/dev/null")
        : Traced(kSteps, steps, out), view(bytes)
    {
    }
    sv::View view;
    sv::Snapshot first;
};
#define STOPPED_OR_SKIP(t)                                    \
    do {                                                      \
        STARTED_OR_SKIP(t);                                   \
        ASSERT_TRUE(to_stop((t), (t).pid()));                 \
        (t).first = (t).view.read((t).pid(), (t).pid());      \
        ASSERT_TRUE((t).first.available) << (t).first.reason; \
    } while (0)

// The view's main promises, as a message of what failed ("" when all held), so that it
// can be checked by a process that gave up its privileges, too.
std::string hello_held_and_watched()
{
    Traced t(kSteps, {"full", "hello:1", "stop", "out:more", "stop"});
    if (t.pid() < 0)
        return (t.refused() ? "skip: " : "") + t.error();
    if (!to_stop(t, t.pid()))
        return "fixture did not stop";
    sv::View view(4096);
    sv::Snapshot s = view.read(t.pid(), t.pid());
    if (!s.available)
        return "not available: " + s.reason;
    if (s[Stream::Out].data != "Hello 1 \n" || s[Stream::Out].mode != sv::Mode::Full)
        return "stdout holds \"" + escape(s[Stream::Out].data) + "\"";
    if (int err = sv::set_watch(t.pid(), 0, sv::watch_address(s[Stream::Out])))
        return std::string("set_watch: ") + std::strerror(err);
    std::vector<sv::Snapshot> traps;
    if (!to_stop(t, t.pid(), &view, &traps))
        return "fixture did not stop again";
    if (traps.size() != 1 || traps[0][Stream::Out].data != "Hello 1 \nmore")
        return "traps: " + std::to_string(traps.size());
    return "";
}

}  // namespace

TEST(StdioView, ModeSizeAndBytesHeld)
{
    TempDir dir;
    const std::string out = dir.path() + "/out";
    struct Case {
        std::vector<std::string> steps;
        Stream stream;
        sv::Mode mode;
        std::string held;
    } cases[] = {
        {{"full", "hello:1"}, Stream::Out, sv::Mode::Full, "Hello 1 \n"},
        {{"as-is", "out:Hello", "hello:2"}, Stream::Out, sv::Mode::Full, "HelloHello 2 \n"},
        {{"line", "hello:1", "out:part"}, Stream::Out, sv::Mode::Line, "part"},
        {{"none", "out:Hello"}, Stream::Out, sv::Mode::None, ""},
        {{"full", "err:Hello"}, Stream::Err, sv::Mode::None, ""},
    };
    struct stat st{};
    for (const Case &c : cases) {
        std::vector<std::string> steps = c.steps;
        steps.push_back("stop");
        SCOPED_TRACE(c.steps[0] + " " + c.steps[1]);
        Stopped t(steps, 4096, out);
        STOPPED_OR_SKIP(t);
        const sv::Buffer &b = t.first[c.stream];
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_EQ(b.fd, c.stream == Stream::Out ? 1 : 2);
        EXPECT_EQ(b.held, c.held.size());
        EXPECT_EQ(b.data, c.held);
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // The C library sizes a buffer by the file's block size; an unbuffered stream has one byte.
        EXPECT_EQ(b.size, c.mode == sv::Mode::None ? 1u : static_cast<std::uint64_t>(st.st_blksize));
    }
}

TEST(StdioView, BytesAreBoundedAndFollowTheStdoutVariable)
{
    Stopped t({"full", "hello:1", "stop", "swap", "stop"}, 5);
    STOPPED_OR_SKIP(t);
    sv::View &view = t.view;
    sv::Snapshot s = t.first;
    EXPECT_EQ(s[Stream::Out].held, 9u);
    EXPECT_EQ(s[Stream::Out].data, "Hello");
    // What printf uses from now on is stderr's FILE.
    ASSERT_TRUE(to_stop(t, t.pid()));
    s = view.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    EXPECT_EQ(s[Stream::Out].fd, 2);
    EXPECT_EQ(s[Stream::Out].file, s[Stream::Err].file);
}

TEST(StdioView, NotAvailableForAStaticProgram)
{
#ifndef STDIO_STEPS_STATIC
    GTEST_SKIP() << "the fixture cannot be linked statically here (no static C library, or a sanitizer build)";
#else
    for (const std::string &path : {kSteps, std::string(STDIO_STEPS_STATIC)}) {
        bool dynamic = path == kSteps;
        SCOPED_TRACE(path);
        Traced t(path, {"full", "hello:1", "stop"});
        STARTED_OR_SKIP(t);
        // At the exec stop, before any library is mapped.
        sv::View view(4096);
        sv::Verdict v = view.judge(t.pid(), t.pid());
        EXPECT_EQ(v.available, dynamic) << v.reason;
        ASSERT_TRUE(to_stop(t, t.pid()));
        sv::Snapshot s = view.read(t.pid(), t.pid());
        EXPECT_EQ(s.available, dynamic);
        if (!dynamic) {
            EXPECT_EQ(v.reason, "statically linked");
            EXPECT_EQ(s.reason, "statically linked");
        }
    }
#endif
}

TEST(StdioView, ChangesNothingTheProcessSees)
{
    Traced t(kSteps, {"full", "hello:1", "stop", "out:x", "stop"});
    STARTED_OR_SKIP(t);
    ASSERT_TRUE(to_stop(t, t.pid()));
    const std::string proc = "/proc/" + std::to_string(t.pid());
    auto seen = [&] { return read_file(proc + "/maps") + '\0' + read_file(proc + "/environ"); };
    const std::string before = seen();
    std::string env;
    for (char **e = environ; *e; ++e)
        env += std::string(*e) + '\0';
    EXPECT_EQ(read_file(proc + "/environ"), env);

    sv::View view(4096);
    sv::Snapshot s = view.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(s[Stream::Out])), 0);
    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    EXPECT_EQ(traps.size(), 1u);
    EXPECT_EQ(sv::clear_watch(t.pid(), 0), 0);
    EXPECT_EQ(seen(), before);
}

TEST(StdioView, WatchpointFiresOncePerEntryOfText)
{
    Stopped t({"full", "out:A", "stop", "out:B", "out:CD", "hello:3", "raw:direct", "stop", "flush", "stop"});
    STOPPED_OR_SKIP(t);
    sv::View &view = t.view;
    sv::Snapshot first = t.first;
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(first[Stream::Out])), 0);
    ASSERT_EQ(sv::set_watch(t.pid(), 1, sv::watch_address(first[Stream::Err])), 0);

    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    // printf puts its text in pieces around the number; a write of the program's own
    // does not touch the buffer.
    std::vector<std::string> entries;
    const sv::Buffer *last = &first[Stream::Out];
    for (const sv::Snapshot &s : traps) {
        auto more = sv::growth(*last, s[Stream::Out]);
        entries.push_back(more ? view.bytes(t.pid(), more->from, more->to) : "(not added)");
        last = &s[Stream::Out];
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"B", "CD", "Hello ", "3", " \n"}));
    EXPECT_EQ(traps.back()[Stream::Out].data, "ABCDHello 3 \n");

    // The flush empties the buffer: a trap, and nothing added.
    traps.clear();
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    ASSERT_FALSE(traps.empty());
    EXPECT_EQ(traps.back()[Stream::Out].held, 0u);
    EXPECT_FALSE(sv::growth(*last, traps.back()[Stream::Out]));
}

TEST(StdioView, ACharacterPutAloneIsReadAtTheNextStop)
{
    Stopped t({"full", "out:A", "stop", "char:X", "char:Y", "stop"});
    STOPPED_OR_SKIP(t);
    sv::View &view = t.view;
    sv::Snapshot first = t.first;
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(first[Stream::Out])), 0);
    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    ASSERT_EQ(traps.size(), 2u);
    auto x = sv::growth(first[Stream::Out], traps[0][Stream::Out]);
    auto y = sv::growth(traps[0][Stream::Out], traps[1][Stream::Out]);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(view.bytes(t.pid(), x->from, x->to), "X");
    EXPECT_EQ(view.bytes(t.pid(), y->from, y->to), "Y");
}

TEST(StdioView, TellsAFlushFromADirectWrite)
{
    struct Case {
        std::vector<std::string> steps;
        std::string written;
        std::optional<Stream> stream;
    } cases[] = {
        {{"full", "out:Hello", "raw:direct", "flush"}, "direct", std::nullopt},
        {{"full", "out:Hello", "flush"}, "Hello", Stream::Out},
        {{"line", "hello:1"}, "Hello 1 \n", Stream::Out},
        // Unbuffered, the text goes from the caller's memory, not from a buffer.
        {{"none", "out:Hello"}, "Hello", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps[0] + " " + c.steps.back());
        Traced t(kSteps, c.steps);
        STARTED_OR_SKIP(t);
        std::uint64_t args[3];
        ASSERT_TRUE(t.to_call(t.pid(), args, SYS_write, watch_trap));
        sv::View view(4096);
        sv::Snapshot s = view.read(t.pid(), t.pid());
        ASSERT_TRUE(s.available) << s.reason;
        EXPECT_EQ(args[2], c.written.size());
        EXPECT_EQ(sv::flushed_stream(s, static_cast<int>(args[0]), args[1], args[2]), c.stream);
    }
}

TEST(StdioView, ASplitCopiesTheBufferButNotTheWatchpoint)
{
    Stopped t({"full", "hello:1", "stop", "fork", "out:more", "stop", "out:x", "stop"});
    STOPPED_OR_SKIP(t);
    sv::View &view = t.view;
    sv::Snapshot s = t.first;
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(s[Stream::Out])), 0);
    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    EXPECT_EQ(traps.size(), 1u);
    const pid_t child = t.child();
    ASSERT_GT(child, 0);

    // Stopped at its start, it has the parent's bytes. Its control register reads as the
    // parent's, yet no watchpoint is behind it until it is set again.
    sv::Snapshot c = view.read(child, child);
    ASSERT_TRUE(c.available) << c.reason;
    EXPECT_EQ(c[Stream::Out].data, "Hello 1 \n");
    traps.clear();
    ASSERT_TRUE(to_stop(t, child, &view, &traps));
    EXPECT_EQ(traps.size(), 0u);
    ASSERT_EQ(sv::set_watch(child, 0, sv::watch_address(c[Stream::Out])), 0);
    ASSERT_TRUE(to_stop(t, child, &view, &traps));
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0][Stream::Out].data, "Hello 1 \nmorex");
}

TEST(StdioView, AnExecThrowsTheBufferAndTheWatchpointAway)
{
    Stopped t({"full", "hello:1", "stop", "exec", "stop", "out:new", "stop"});
    STOPPED_OR_SKIP(t);
    sv::View &view = t.view;
    sv::Snapshot s = t.first;
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(s[Stream::Out])), 0);
    // At the exec's entry the old program's bytes are there still, to be thrown away.
    std::uint64_t args[3];
    ASSERT_TRUE(t.to_call(t.pid(), args, SYS_execve, watch_trap));
    EXPECT_EQ(view.read(t.pid(), t.pid())[Stream::Out].data, "Hello 1 \n");
    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    EXPECT_EQ(traps.size(), 0u);
    view.forget(t.pid());
    s = view.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    EXPECT_EQ(s[Stream::Out].held, 0u);
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    EXPECT_EQ(traps.size(), 0u);
    EXPECT_EQ(view.read(t.pid(), t.pid())[Stream::Out].data, "new");
}

TEST(StdioView, WhatAProcessHeldWhenItEndsWithoutAFlush)
{
    // Killed by its own SIGKILL: one sent while it is stopped for the tracer may end it
    // before it makes its exit stop.
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "_exit");
        Traced t(kSteps, {"full", "hello:1", "stop", killed ? "kill" : "quit"});
        STARTED_OR_SKIP(t);
        ASSERT_TRUE(to_stop(t, t.pid()));
        ASSERT_TRUE(t.to_exit(t.pid(), watch_trap));
        sv::View view(4096);
        sv::Snapshot s = view.read(t.pid(), t.pid());
        ASSERT_TRUE(s.available) << s.reason;
        EXPECT_EQ(s[Stream::Out].data, "Hello 1 \n");
    }
}

TEST(StdioView, ABreakpointAtTheEntryPointArmsTheWatchBeforeAnyText)
{
    Traced t(kSteps, {"full", "hello:1", "stop"});
    STARTED_OR_SKIP(t);
    // At the exec stop, the C library is not there yet.
    sv::View view(4096);
    ASSERT_TRUE(view.judge(t.pid(), t.pid()).available);
    EXPECT_FALSE(view.read(t.pid(), t.pid()).available);
    const std::uint64_t entry = view.entry(t.pid());
    ASSERT_NE(entry, 0u);
    ASSERT_EQ(sv::set_break(t.pid(), 2, entry), 0);
    ASSERT_EQ(ptrace(PTRACE_CONT, t.pid(), 0, 0), 0);
    int st = 0;
    ASSERT_EQ(waitpid(t.pid(), &st, __WALL), t.pid());
    ASSERT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
    siginfo_t si{};
    ASSERT_EQ(ptrace(PTRACE_GETSIGINFO, t.pid(), 0, &si), 0);
    EXPECT_EQ(sv::watch_hits(t.pid(), si), 1u << 2);
    ASSERT_EQ(sv::clear_watch(t.pid(), 2), 0);

    sv::Snapshot s = view.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    EXPECT_EQ(s[Stream::Out].held, 0u);
    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(s[Stream::Out])), 0);
    std::vector<sv::Snapshot> traps;
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    std::string entered;
    const sv::Buffer *last = &s[Stream::Out];
    for (const sv::Snapshot &trap : traps) {
        // The first store of a new buffer's pointers comes before the other's.
        if (auto more = sv::growth(*last, trap[Stream::Out]))
            entered += view.bytes(t.pid(), more->from, more->to);
        last = &trap[Stream::Out];
    }
    EXPECT_EQ(entered, "Hello 1 \n");
}

TEST(StdioView, SettingUpAtAnExecCostsAFewReads)
{
    // The verdict at the exec stop, and the first reading at the entry point, where the
    // library is looked up: each well within a millisecond. The best of a few runs, so
    // that a loaded machine's delays do not count.
    double judge_us = 1e9, first_us = 1e9;
    for (int run = 0; run < 5; ++run) {
        Traced t(kSteps, {"full", "hello:1", "stop"});
        STARTED_OR_SKIP(t);
        sv::View view(4096);
        auto at = std::chrono::steady_clock::now();
        ASSERT_TRUE(view.judge(t.pid(), t.pid()).available);
        judge_us = std::min(judge_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count());
        ASSERT_EQ(sv::set_break(t.pid(), 2, view.entry(t.pid())), 0);
        ASSERT_EQ(ptrace(PTRACE_CONT, t.pid(), 0, 0), 0);
        int st = 0;
        ASSERT_EQ(waitpid(t.pid(), &st, __WALL), t.pid());
        ASSERT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP);
        ASSERT_EQ(sv::clear_watch(t.pid(), 2), 0);
        at = std::chrono::steady_clock::now();
        sv::Snapshot s = view.read(t.pid(), t.pid());
        first_us = std::min(first_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count());
        ASSERT_TRUE(s.available) << s.reason;
    }
    EXPECT_LT(judge_us, 1000 * proctest::time_scale());
    EXPECT_LT(first_us, 1000 * proctest::time_scale());
    std::printf("at an exec: the verdict %.0f us, the first reading %.0f us\n", judge_us, first_us);
}

TEST(StdioView, ReadsALibraryRemovedFromDiskSinceItWasLoaded)
{
    // As when the C library is upgraded during a run: a copy of it is loaded, then removed.
    std::string libc;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && libc.empty();)
        if (auto at = line.find('/'); at != std::string::npos && line.ends_with("/libc.so.6"))
            libc = line.substr(at);
    if (libc.empty())
        GTEST_SKIP() << "no libc.so.6 in this test's own maps";
    TempDir dir;
    const std::string copy = dir.path() + "/libc.so.6";
    std::filesystem::copy_file(libc, copy);
    setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
    Traced t(kSteps, {"full", "hello:1", "stop"});
    unsetenv("LD_LIBRARY_PATH");
    STARTED_OR_SKIP(t);
    sv::View view(4096);
    ASSERT_TRUE(view.judge(t.pid(), t.pid()).available);
    ASSERT_TRUE(to_stop(t, t.pid()));
    ASSERT_NE(read_file("/proc/" + std::to_string(t.pid()) + "/maps").find(copy), std::string::npos)
        << "the fixture did not load the copy";
    ASSERT_EQ(unlink(copy.c_str()), 0);
    sv::Snapshot s = view.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    EXPECT_EQ(s[Stream::Out].data, "Hello 1 \n");
}

TEST(StdioView, WorksForAnOrdinaryUser)
{
    std::optional<uid_t> user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << proctest::no_unprivileged_user();
    // Without privileges, as a student runs it: the process's memory is all the view reads.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string r;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
            r = "could not drop privileges";
        else
            r = hello_held_and_watched();
        ssize_t n = write(fds[1], r.data(), r.size());
        _exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string r;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    if (r.starts_with("skip: "))
        GTEST_SKIP() << r.substr(6);
    EXPECT_EQ(r, "");
}

TEST(StdioView, CostOfAReadAndOfAWatchpointStop)
{
    // Not a limit: the figures for the record, as the view's price at each stop.
    Traced t(kSteps, {"full", "hello:1", "stop", "out:a", "out:b", "out:c", "out:d", "out:e", "out:f", "out:g",
                      "out:h", "out:i", "out:j", "stop"});
    STARTED_OR_SKIP(t);
    ASSERT_TRUE(to_stop(t, t.pid()));
    sv::View view(4096);
    ASSERT_TRUE(view.read(t.pid(), t.pid()).available);
    constexpr int kReads = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i)
        view.read(t.pid(), t.pid());
    auto read_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kReads;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i)
        view.read(t.pid(), t.pid(), false);
    auto header_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kReads;
    auto once = [&](sv::View &v) {
        auto at = std::chrono::steady_clock::now();
        v.read(t.pid(), t.pid());
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at).count();
    };
    sv::View fresh(4096);
    double first_us = once(fresh);
    fresh.forget(t.pid());
    double known_us = once(fresh);

    ASSERT_EQ(sv::set_watch(t.pid(), 0, sv::watch_address(view.read(t.pid(), t.pid())[Stream::Out])), 0);
    std::vector<sv::Snapshot> traps;
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(to_stop(t, t.pid(), &view, &traps));
    auto stop_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 10;
    EXPECT_EQ(traps.size(), 10u);
    // For comparison, the stops of system calls: two a write, its entry and its exit.
    Traced w(kSteps, {"full", "raw:a", "raw:b", "raw:c", "raw:d", "raw:e", "raw:f", "raw:g", "raw:h", "raw:i", "raw:j",
                      "raw:k"});
    STARTED_OR_SKIP(w);
    std::uint64_t args[3];
    ASSERT_TRUE(w.to_call(w.pid(), args, SYS_write, watch_trap));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(w.to_call(w.pid(), args, SYS_write, watch_trap));
    auto call_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 20;
    std::printf("first read %.0f us (the library looked up), after an exec %.0f us (the library known), "
                "then %.1f us (%.1f us without the bytes); a watchpoint stop with a read %.0f us, "
                "a system call stop %.0f us\n",
                first_us, known_us, read_us, header_us, stop_us, call_us);
}
