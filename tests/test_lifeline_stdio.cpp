// lifeline's view of the stdio buffers, read from its JSON Lines: what a split copies,
// an exec throws away and an end loses, which writes are a stream's buffer, and with
// --stdio each time text enters one; and that watching changes nothing the command sees.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace proctest;
using json = nlohmann::json;

namespace {

// Where lifeline cannot trace (no ptrace under a seccomp filter) it says so and ends with 125.
const char *const kCannotTrace = "lifeline cannot trace here";

// One run of lifeline as the tests see it: how it ended, what the command printed, and its JSON
// Lines in file order. traced() fills it. A test looks at traced first and skips when it is false,
// because events, root and the output texts are then left at their defaults.
struct Traced {
    std::vector<json> events;
    // The pid of the first event, taken to be the command's own process. It stays 0 when no event
    // was read, and all() takes 0 to mean every process.
    pid_t root = 0;
    std::string out;
    std::optional<Exit> exit;
    bool traced = true;
    std::string picture, trace, svg;

    // Picks the events of one kind, in the order lifeline wrote them, so front() and back() of the
    // result are the earliest and latest. A pid of 0 matches all processes. The events are copies.
    // at() throws when a key is missing, but traced() has already dropped events without these two
    // keys.
    std::vector<json> all(std::string_view kind, pid_t pid = 0) const
    {
        std::vector<json> r;
        for (const json &e : events)
            if (e.at("event") == kind && (pid == 0 || e.at("pid").get<pid_t>() == pid))
                r.push_back(e);
        return r;
    }
};

// The bytes of a "data"-like string: each character's code point is one byte.
std::string bytes_of(const json &data)
{
    // The JSON library hands strings back as UTF-8, so a byte of 0x80 or above arrives as two
    // bytes and has to be folded into one again. For example 0xC3 0xA9 gives (0x03 << 6) | 0x29 =
    // 0xE9. The two-bit mask is enough because no code point here goes above 0xFF.
    const std::string utf8 = data.get<std::string>();
    std::string r;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80 && i + 1 < utf8.size())
            r += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        else
            r += static_cast<char>(c);
    }
    return r;
}

// What an object of stream name to bytes says of one stream; "" when absent.
std::string held(const json &e, const char *key, const char *stream = "stdout")
{
    // An absent key and an object without the stream both give "", so a caller can compare with ""
    // to say that nothing was held. To tell the two apart a test has to use contains().
    if (!e.contains(key))
        return "";
    // A key that is present must name at least one stream: when nothing was held, the key itself
    // should be missing, not empty.
    EXPECT_TRUE(e[key].is_object() && !e[key].empty()) << e.dump();
    return e[key].contains(stream) ? bytes_of(e[key][stream]) : "";
}

// What to run and how, in an order the tests rely on: they fill it by position, as in {command,
// sink, stdio, uid}, so a new field belongs at the end.
struct Lifeline {
    std::vector<std::string> command;
    Sink sink = Sink::Pipe;
    bool stdio = false;
    std::optional<uid_t> uid = std::nullopt;
    bool outputs = false;  // also the picture, at 200 columns, the trace and the SVG
};

// Runs lifeline over the command in a temporary directory, waits for it to end, then loads the
// files it wrote. The results are returned as values because the directory object lives no longer
// than this call.
Traced traced(const Lifeline &l)
{
    TempDir dir;
    // With a uid set, lifeline runs as another user and still has to create its output files in
    // this directory.
    chmod(dir.path().c_str(), 0777);
    std::vector<std::string> argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o", dir.path() + "/picture"};
    if (l.stdio)
        argv.push_back("--stdio");
    if (l.outputs)
        argv.insert(argv.end(), {"--width", "200", "--trace", dir.path() + "/trace.json", "--svg", dir.path() + "/run.svg"});
    argv.push_back("--");
    argv.insert(argv.end(), l.command.begin(), l.command.end());
    Options o{.argv = argv, .sink = l.sink};
    o.uid = l.uid;
    Process p(o);
    Traced r;
    r.exit = p.finish();
    r.out = p.out();
    // The exit code alone is not enough, since lifeline passes on the command's own code and that
    // could be 125 too. The message on stderr settles it.
    if (r.exit == Exit::with_code(125) && p.err().find("cannot trace here") != std::string::npos) {
        r.traced = false;
        return r;
    }
    std::ifstream in(dir.path() + "/run.jsonl");
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a malformed line parses to a discarded value, which is not
        // an object. It is then reported with its text and left out, and the remaining lines are
        // still read.
        json e = json::parse(line, nullptr, false);
        EXPECT_TRUE(e.is_object() && e.contains("event") && e.contains("pid")) << line;
        if (e.is_object() && e.contains("event") && e.contains("pid"))
            r.events.push_back(std::move(e));
    }
    EXPECT_FALSE(r.events.empty());
    // The picture is asked for in every run, the trace and the SVG just when outputs is set, so a
    // test that reads those two has to set it.
    r.picture = read_file(dir.path() + "/picture");
    r.trace = read_file(dir.path() + "/trace.json");
    r.svg = read_file(dir.path() + "/run.svg");
    if (!r.events.empty())
        r.root = r.events.front().at("pid").get<pid_t>();
    return r;
}

std::string steps() { return std::string(STDIO_STEPS); }

// Runs programs that fork while stdout may hold text. Every fork event must say what was copied,
// and every process must then write its own copy out at its normal end, so that nothing is lost.
TEST(LifelineStdio, ASplitCopiesWhatTheBufferHeldAndBothWriteItOut)
{
    struct {
        const char *name;
        Sink sink;
        // What the forks copy of stdout, in order of the processes' forks, all of them.
        std::multiset<std::string> copied;
        // Compared as an ending, because a last write may begin with inherited text: into a pipe,
        // laugh-tree's processes write their "hee" and "ha" lines in front of "Quorl".
        const char *each_writes;  // what each process's last write holds
        size_t processes;
    } cases[] = {
        {"hello-split into a pipe", Sink::Pipe, {"Hello 1 \n"}, "Hello 1 \nHello 2 \n", 2},
        // A terminal's stdout is line-buffered: the line is out before the split.
        {"hello-split in a terminal", Sink::Terminal, {""}, "Hello 2 \n", 2},
        {"laugh-tree into a pipe", Sink::Pipe, {"", "hee\n", "hee\n", "hee\nha\n", "hee\nha\n", "hee\nha\n", "hee\nha\n"},
         "Quorl \n", 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        // The program's name is the first word of the case's name: "laugh-tree into a pipe" runs
        // laugh-tree.
        Traced r = traced({{program(name.substr(0, name.find(' ')))}, c.sink});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        // A multiset, because the forks of different processes may come in any order while the
        // number of equal copies still matters. For laugh-tree that is 1 empty copy, 2 of "hee"
        // and 4 of "hee" and "ha": 7 forks, hence 8 processes.
        std::multiset<std::string> copied;
        for (const json &f : r.all("fork"))
            copied.insert(held(f, "buffered"));
        EXPECT_EQ(copied, c.copied);
        auto exits = r.all("exit");
        EXPECT_EQ(exits.size(), c.processes);
        for (const json &x : exits) {
            pid_t pid = x.at("pid").get<pid_t>();
            auto writes = r.all("write", pid);
            ASSERT_FALSE(writes.empty()) << pid;
            EXPECT_TRUE(bytes_of(writes.back().at("data")).ends_with(c.each_writes)) << writes.back().dump();
            for (const json &w : writes)
                EXPECT_EQ(w.value("stream", ""), "stdout") << w.dump();
            EXPECT_FALSE(x.contains("lost")) << x.dump();
        }
        for (const json &x : r.all("exec"))
            EXPECT_EQ(x.value("stdio", false), true) << x.dump();
    }
}

TEST(LifelineStdio, EveryStreamOfTheLibraryIsFollowedNotOnlyStdout)
{
    // A FILE of the program's own (fopen's), by its descriptor: what a split copies of
    // it, an exec throws away and an end loses, as of stdout.
    TempDir dir;
    const std::string log = "open:" + dir.path() + "/log";
    Traced r = traced({{steps(), "full", "hello:1", log, "log:abc", "fork", "log:de", "exec", "quit"},
                       Sink::Pipe});
    if (!r.traced)
        GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(r.exit, Exit::with_code(0));
    const auto forks = r.all("fork");
    ASSERT_EQ(forks.size(), 1u);
    // The log's descriptor is the lowest free one, which the test's own may push up.
    std::string log_stream;
    const json copied = forks[0].value("buffered", json::object());
    for (const auto &[stream, data] : copied.items())
        if (stream.starts_with("fd "))
            log_stream = stream;
    ASSERT_FALSE(log_stream.empty()) << forks[0].dump();
    EXPECT_EQ(held(forks[0], "buffered"), "Hello 1 \n");
    EXPECT_EQ(held(forks[0], "buffered", log_stream.c_str()), "abc");
    // Both run the same program again: what each held is thrown away.
    std::multiset<std::string> discarded;
    for (const json &x : r.all("exec"))
        if (x.contains("discarded"))
            discarded.insert(held(x, "discarded", log_stream.c_str()));
    EXPECT_EQ(discarded, (std::multiset<std::string>{"abcde", "abcde"}));
    for (const json &x : r.all("exit"))
        EXPECT_FALSE(x.contains("lost")) << x.dump();
}

TEST(LifelineStdio, AProgramThatLiesAboutItselfNeitherStopsNorSlowsTheTrace)
{
    // Its structures corrupted before the view first reads them, then 2,000 writes,
    // each of which has the view read the streams: the command runs as untraced, and
    // the trace takes well under the seconds a walk of a looping list at each would:
    // a few times the same run without a lie at most, which a loaded machine slows alike.
    std::vector<std::string> writes(2000, "raw:x");
    auto timed = [](const std::vector<std::string> &command, Traced &r) {
        const auto start = std::chrono::steady_clock::now();
        Lifeline l{command, Sink::Pipe};
        l.outputs = true;
        r = traced(l);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<std::string> honest{steps(), "full", "hello:1", "fork"};
    honest.insert(honest.end(), writes.begin(), writes.end());
    honest.push_back("quit");
    Traced plain;
    const double bound = std::max(5.0 * time_scale(), 4 * timed(honest, plain));
    if (!plain.traced)
        GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(plain.exit, Exit::with_code(0));
    struct {
        const char *lie;
        std::vector<std::string> before;  // steps between the lie and the writes
        std::string unseen;               // why the view says it could not see the end
        std::string copied;               // what the split copies of stdout
    } cases[] = {
        {"note", {"hello:1", "fork"}, "", "Hello 1 \n"},
        {"list", {"hello:1", "fork"}, "the loader's list of libraries is implausible (it loops)", ""},
        {"stdout", {}, "stdout points outside the address space", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lie);
        std::vector<std::string> command{steps(), "full", std::string("lie:") + c.lie};
        command.insert(command.end(), c.before.begin(), c.before.end());
        command.insert(command.end(), writes.begin(), writes.end());
        command.push_back("quit");
        Traced r;
        const double took = timed(command, r);
        ASSERT_EQ(r.exit, Exit::with_code(0));
        const std::size_t processes = c.before.empty() ? 1 : 2;
        EXPECT_EQ(r.out, std::string(2000 * processes, 'x'));
        EXPECT_LT(took, bound);
        for (const json &f : r.all("fork"))
            EXPECT_EQ(held(f, "buffered"), c.copied) << f.dump();
        const auto exits = r.all("exit");
        ASSERT_EQ(exits.size(), processes);
        for (const json &x : exits)
            EXPECT_EQ(x.value("stdio_reason", ""), c.unseen) << x.dump();
        if (!c.unseen.empty()) {
            EXPECT_NE(r.picture.find("(stdio buffers not visible: " + c.unseen + ")"), std::string::npos)
                << r.picture.substr(r.picture.size() - std::min<std::size_t>(r.picture.size(), 600));
        }
    }
}

// Standard output goes to a file, so stdio buffers it fully and the text is still in memory when
// the child execs. The successful exec must report that text as discarded, and it must not turn up
// in the output.
TEST(LifelineStdio, AnExecThrowsAwayWhatTheOldProgramHeld)
{
    Traced r = traced({{program("date-child")}, Sink::File});
    if (!r.traced)
        GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(r.exit, Exit::with_code(0));
    auto forks = r.all("fork", r.root);
    ASSERT_EQ(forks.size(), 1u);
    pid_t child = forks[0].at("child").get<pid_t>();
    // A PATH search tries one directory after another, and each failed try is an exec event with
    // ok false. Just the one that succeeded replaced the program.
    std::vector<json> execs;
    for (const json &e : r.all("exec", child))
        if (e.value("ok", false))
            execs.push_back(e);
    ASSERT_EQ(execs.size(), 1u);
    std::string discarded = held(execs[0], "discarded");
    EXPECT_EQ(count(discarded, "\n"), 2) << escape(discarded);
    EXPECT_TRUE(discarded.ends_with(" and will be replaced by 'date'\n")) << escape(discarded);
    EXPECT_EQ(r.out.find("will be replaced"), std::string::npos);
    // The failed attempts of the PATH search throw nothing away.
    for (const json &e : r.all("exec"))
        EXPECT_EQ(e.contains("discarded"), e.value("ok", false) && e.at("pid").get<pid_t>() == child) << e.dump();
}

TEST(LifelineStdio, WhatAProcessHeldWhenItEndedWithoutAFlushIsLost)
{
    struct {
        const char *name;
        std::vector<std::string> steps;
        Exit exit;
        const char *lost;             // of stdout
        // An exact list in order, so an extra or missing write fails the case. "out:abc" then
        // "quit" expects no write at all, while the same text before a normal end expects
        // "stdout:abc".
        std::vector<std::string> writes;  // "stream:data", stream empty for a direct write
    } cases[] = {
        {"_exit", {"as-is", "out:abc", "quit"}, Exit::with_code(0), "abc", {}},
        {"killed", {"as-is", "out:abc", "kill"}, Exit::by_signal(SIGKILL), "abc", {}},
        {"a normal end flushes", {"as-is", "out:abc"}, Exit::with_code(0), "", {"stdout:abc"}},
        // stderr is unbuffered: its text is written straight away, by no buffer.
        {"stderr is written at once", {"as-is", "out:abc", "err:xy", "quit"}, Exit::with_code(0), "abc", {":xy"}},
        {"the program's own writes", {"as-is", "raw:zz", "out:abc"}, Exit::with_code(0), "", {":zz", "stdout:abc"}},
        // stdout is whatever FILE the variable names, on whatever descriptor.
        {"stdout set to another file", {"as-is", "out:a", "flush", "reopen", "out:bc", "flush", "out:d", "quit"},
         Exit::with_code(0), "d", {"stdout:a", "stdout:bc"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command{steps()};
        command.insert(command.end(), c.steps.begin(), c.steps.end());
        Traced r = traced({command});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        // This covers signals as well: when the command is killed by SIGKILL, lifeline itself is
        // expected to end by SIGKILL, not with an exit code.
        ASSERT_EQ(r.exit, c.exit) << "lifeline ends as the command ended";
        auto exits = r.all("exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(held(exits[0], "lost"), c.lost) << exits[0].dump();
        EXPECT_EQ(held(exits[0], "lost", "stderr"), "");
        std::vector<std::string> writes;
        // A write without a stream gets an empty prefix, so the direct write of "zz" becomes ":zz"
        // and cannot be mistaken for a flush of "stdout:zz".
        for (const json &w : r.all("write"))
            writes.push_back(w.value("stream", "") + ":" + bytes_of(w.at("data")));
        EXPECT_EQ(writes, c.writes);
    }
}

// Programs whose writes do not come from a stream lifeline can see must look the same with and
// without --stdio: the expected number of writes, no stream names, no buffer events and no
// buffered text at a fork.
TEST(LifelineStdio, DirectWritesAndStaticProgramsAreTracedAsBefore)
{
    struct {
        const char *name;
        std::vector<std::string> command;
        bool stdio;
        size_t writes;
    } cases[] = {
        // Each process writes its buffer itself: no stream's.
        {"role-once", {program("role-once")}, true, 2},
#ifdef STDIO_STEPS_STATIC
        {"statically linked", {STDIO_STEPS_STATIC, "as-is", "raw:zz", "out:abc"}, false, 2},
#endif
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool watch : {false, true}) {
            SCOPED_TRACE(watch ? "--stdio" : "without --stdio");
            Traced r = traced({c.command, Sink::Pipe, watch});
            if (!r.traced)
                GTEST_SKIP() << kCannotTrace;
            ASSERT_EQ(r.exit, Exit::with_code(0));
            // The default is the opposite of what is expected, so an exec event that lacks the
            // field fails the check instead of passing by accident.
            for (const json &x : r.all("exec"))
                EXPECT_EQ(x.value("stdio", !c.stdio), c.stdio) << x.dump();
            auto writes = r.all("write");
            EXPECT_EQ(writes.size(), c.writes);
            for (const json &w : writes)
                EXPECT_FALSE(w.contains("stream")) << w.dump();
            EXPECT_TRUE(r.all("buffer").empty());
            // A watchpoint's trap is lifeline's own, never the program's signal; a SIGCHLD
            // may come or not, as the child ends before or after its parent.
            for (const json &x : r.all("signal"))
                EXPECT_NE(x.value("signal", ""), "SIGTRAP") << x.dump();
            for (const json &f : r.all("fork"))
                EXPECT_FALSE(f.contains("buffered")) << f.dump();
        }
    }
}

// One text entry: stream, data, held afterwards, mode; from another thread than the
// process's main one when `thread`.
struct Entry {
    std::string data;
    // The total in the buffer after this entry, not the entry's own length: when a thread has put
    // "abc" and the main one adds "de", the second entry holds 5.
    long long held;
    std::string mode;
    bool thread = false;
    // Lets whole vectors of entries be compared in one check, so their number and order count too.
    bool operator==(const Entry &) const = default;
};
// GoogleTest finds this by its name and argument type and uses it to print entries when a
// comparison fails. The text is escaped so that newlines stay visible.
void PrintTo(const Entry &e, std::ostream *os)
{
    *os << '{' << escape(e.data) << ", " << e.held << ", " << e.mode << (e.thread ? ", thread" : "") << '}';
}

TEST(LifelineStdio, WithStdioEachTextEntryIsShownWithWhatTheBufferHolds)
{
    // stdbuf works by a preload, which a sanitized build's fixture refuses.
    const bool stdbuf = access("/usr/bin/stdbuf", X_OK) == 0 && faults_available();
    struct {
        const char *name;
        std::vector<std::string> command;
        std::vector<Entry> entries;
        std::vector<std::string> writes;  // of stdout's buffer
    } cases[] = {
        // Text put with no system call between is one entry.
        {"full", {steps(), "full", "hello:1", "char:x"}, {{"Hello 1 \nx", 10, "full"}}, {"Hello 1 \nx"}},
        {"full, a flush between", {steps(), "full", "hello:1", "flush", "char:x"},
         {{"Hello 1 \n", 9, "full"}, {"x", 1, "full"}}, {"Hello 1 \n", "x"}},
        {"line", {steps(), "line", "hello:1", "out:ab"}, {{"Hello 1 \n", 9, "line"}, {"ab", 2, "line"}},
         {"Hello 1 \n", "ab"}},
        // Unbuffered, only a character put alone goes through the buffer, and its write
        // is a direct one as any other of an unbuffered stream.
        {"none", {steps(), "none", "char:x"}, {{"x", 1, "none"}}, {}},
        {"threads share stdout", {steps(), "full", "thread:abc", "out:de"},
         {{"abc", 3, "full", true}, {"de", 5, "full"}}, {"abcde"}},
        {"stdbuf -oL", {"stdbuf", "-oL", steps(), "as-is", "hello:1"}, {{"Hello 1 \n", 9, "line"}}, {"Hello 1 \n"}},
        {"stdbuf -o0", {"stdbuf", "-o0", steps(), "as-is", "char:x"}, {{"x", 1, "none"}}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command[0] == "stdbuf" && !stdbuf)
            continue;
        Traced r = traced({c.command, Sink::Pipe, true});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        std::vector<Entry> entries;
        for (const json &b : r.all("buffer")) {
            EXPECT_EQ(b.value("stream", ""), "stdout") << b.dump();
            EXPECT_GE(b.value("size", 0LL), b.value("held", 0LL)) << b.dump();
            entries.push_back({bytes_of(b.at("data")), b.value("held", -1LL), b.value("mode", ""),
                               b.contains("tid") && b["tid"] != b["pid"]});
        }
        EXPECT_EQ(entries, c.entries);
        std::vector<std::string> writes;
        for (const json &w : r.all("write"))
            if (w.value("stream", "") == "stdout")
                writes.push_back(bytes_of(w.at("data")));
        EXPECT_EQ(writes, c.writes);
        EXPECT_TRUE(r.all("signal").empty()) << "a watchpoint's trap shown as a signal";
    }
}

TEST(LifelineStdio, WithThreadsAtOnceEachEntryIsTheTextThatEnteredTheBuffer)
{
    // Four threads put text on stdout at once, in lines that fill the buffer twice: the
    // entries, one after another, are the output, and each is what its growth was.
    for (const std::string text : {"ab\n", "abcdefghijklmnopqrstuvwxyz0123456789ABC\n"}) {
        SCOPED_TRACE(escape(text));
        Traced r = traced({{steps(), "full", "race:" + text}, Sink::Pipe, true});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        std::string entered;
        long long before = 0;
        for (const json &b : r.all("buffer")) {
            const std::string data = bytes_of(b.at("data"));
            const long long held = b.value("held", -1LL);
            if (held > before) {
                EXPECT_EQ(static_cast<long long>(data.size()), held - before) << b.dump();
            }
            EXPECT_FALSE(b.contains("incomplete")) << b.dump();
            entered += data;
            before = held;
        }
        EXPECT_EQ(entered, r.out);
        EXPECT_EQ(r.out.size(), 200 * text.size());
    }
}

TEST(LifelineStdio, EachProcessWritesWhatItWasCopiedAndItsEntriesAdded)
{
    // laugh-tree's processes take SIGCHLD while they print: a signal's stop may come
    // between putc's store of the pointer and of its character, which is no end of the
    // entry. What a process writes at its end is then exactly the bytes its fork copied
    // and the entries' text after them, in every run.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Traced r = traced({{program("laugh-tree")}, Sink::Pipe, true});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        std::map<pid_t, std::string> held_by;
        for (const json &f : r.all("fork"))
            held_by[f.at("child").get<pid_t>()] = held(f, "buffered");
        for (const json &b : r.all("buffer"))
            held_by[b.at("pid").get<pid_t>()] += bytes_of(b.at("data"));
        for (const json &x : r.all("exit")) {
            const pid_t pid = x.at("pid").get<pid_t>();
            const auto writes = r.all("write", pid);
            ASSERT_FALSE(writes.empty()) << pid;
            EXPECT_EQ(escape(held_by[pid]), escape(bytes_of(writes.back().at("data")))) << pid;
        }
    }
}

TEST(LifelineStdio, TheFirstEntryComesSoonAfterTheExec)
{
    // What lies between is the loader's work, the view's set-up (a few reads) and the
    // kernel's making of the process's first hardware breakpoint, which may wait for the
    // other processors (tens of milliseconds on a loaded machine): under 50 ms in the best
    // of five runs, where the view's own work is bounded apart (StdioView).
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        Traced r = traced({{steps(), "full", "hello:1"}, Sink::Pipe, true});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        const auto execs = r.all("exec"), entries = r.all("buffer");
        ASSERT_FALSE(execs.empty());
        ASSERT_FALSE(entries.empty());
        best = std::min(best, entries.front().at("t").get<double>() - execs.front().at("t").get<double>());
    }
    EXPECT_LT(best, 0.050 * time_scale() * (sanitized() ? 3 : 1));
}

// The command prints its environment and the shell's own memory map. Both runs are traced, one
// without --stdio and one with it, and their output must be equal to the byte.
TEST(LifelineStdio, WatchingChangesNeitherTheEnvironmentNorTheMemoryMaps)
{
    // Without address randomisation, two runs of one program map alike.
    if (access("/usr/bin/setarch", X_OK) != 0)
        GTEST_SKIP() << "needs setarch";
    std::vector<std::string> command = {"setarch", "-R", "sh", "-c",
                                        "printf 'held '; env | sort; cat /proc/$$/maps; echo"};
    // Indexed by watch: 0 is the run without --stdio, 1 the run with it.
    std::string seen[2];
    for (bool watch : {false, true}) {
        Traced r = traced({command, Sink::Pipe, watch});
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        ASSERT_EQ(r.exit, Exit::with_code(0));
        seen[watch] = r.out;
    }
    // Makes sure a memory map was really printed; otherwise two runs that both failed to show one
    // would compare equal.
    EXPECT_NE(seen[0].find("[stack]"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(LifelineStdio, EveryOutputShowsTheBuffer)
{
    struct {
        const char *name;
        std::vector<std::string> command;
        bool stdio;
        std::vector<std::string> rows;  // in the picture
        int bands;                      // at least, in the SVG
        int crosses;  // thrown away or lost
    } cases[] = {
        {"hello-split", {program("hello-split")}, true,
         {", copies 9 bytes of stdout's buffer \"Hello 1 \\n\"", "stdout flushed: fd 1 pipe 18 bytes",
          "stdout's buffer takes \"Hello 1 \\n\", now 9 of ", "stdout's buffer takes \"Hello 2 \\n\", now 18 of "},
         2, 0},
        {"date-child", {program("date-child")}, false, {"exec date throws away ", " bytes of stdout's buffer \"date\\nI am the"}, 1, 1},
        {"_exit", {steps(), "line", "out:abc", "quit"}, false, {"exit 0, loses 3 bytes of stdout's buffer \"abc\""}, 1, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Lifeline l{c.command, Sink::Pipe, c.stdio};
        l.outputs = true;
        Traced r = traced(l);
        if (!r.traced)
            GTEST_SKIP() << kCannotTrace;
        std::string rows;  // each whole, however the width wrapped it
        for (const std::string &row : picture_of(r.picture).rows)
            rows += row + "\n";
        for (const std::string &row : c.rows)
            EXPECT_NE(rows.find(row), std::string::npos) << row << "\n" << r.picture;
        // A buffer's band begins no earlier than its process's bar.
        static const std::regex run(R"re(<rect class="run" x="([0-9.]+)" y="([0-9.]+)")re");
        static const std::regex band(R"re(<rect class="bufq?" x="([0-9.]+)" y="([0-9.]+)")re");
        std::map<double, double> starts;  // of each lane's bar, by its height
        for (auto it = std::sregex_iterator(r.svg.begin(), r.svg.end(), run); it != std::sregex_iterator(); ++it) {
            const double y = std::stod((*it)[2]);
            starts[y] = starts.count(y) ? std::min(starts[y], std::stod((*it)[1])) : std::stod((*it)[1]);
        }
        for (auto it = std::sregex_iterator(r.svg.begin(), r.svg.end(), band); it != std::sregex_iterator(); ++it) {
            const double y = std::stod((*it)[2]) - 11;  // a band is beneath its bar
            ASSERT_TRUE(starts.count(y)) << (*it)[0];
            EXPECT_GE(std::stod((*it)[1]) + 0.1, starts[y]) << (*it)[0];
        }
        // Without --stdio a band is known only from the moment that told of it: open before that.
        EXPECT_GE(count(r.svg, "class=\"buf\" x=") + count(r.svg, "class=\"bufq\" x="), c.bands) << r.svg;
        EXPECT_EQ(count(r.svg, "<path class=\"bufx\" d=\"M"), c.crosses + (c.crosses > 0 ? 1 : 0))
            << "the legend's, where the drawing has any, and " << r.svg;
        // A counter of bytes held for each process that held any.
        json trace = json::parse(r.trace, nullptr, false);
        ASSERT_TRUE(trace.is_object()) << r.trace;
        std::map<pid_t, long long> most;
        for (const json &e : trace.at("traceEvents"))
            if (e.value("ph", "") == "C")
                most[e.at("pid").get<pid_t>()] = std::max(most[e.at("pid").get<pid_t>()], e.at("args").value("stdout", 0LL));
        EXPECT_FALSE(most.empty());
        for (auto [pid, bytes] : most)
            EXPECT_GT(bytes, 0) << pid;
    }
}

TEST(LifelineStdio, WorksForAnOrdinaryUser)
{
    std::optional<uid_t> user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << no_unprivileged_user();
    Traced r = traced({{program("hello-split")}, Sink::Pipe, true, user});
    if (!r.traced)
        GTEST_SKIP() << kCannotTrace;
    ASSERT_EQ(r.exit, Exit::with_code(0));
    auto forks = r.all("fork");
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_EQ(held(forks[0], "buffered"), "Hello 1 \n");
    auto entries = r.all("buffer", r.root);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(bytes_of(entries[0].at("data")), "Hello 1 \n");
}

}  // namespace
