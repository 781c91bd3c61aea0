// lifeline and the 32-bit system calls of an x86-64 machine: made through int 0x80 by a
// 64-bit program, or by a whole i386 program. Each is traced as its 64-bit twin would be,
// its arguments read with the i386 layouts. (An aarch64 machine's 32-bit arm programs
// are not traced: lifeline(1) says so.)
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <set>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;
using json = nlohmann::json;

namespace {

// Runs small programs that make 32-bit system calls under lifeline and checks the record it
// leaves. Each case builds its command with under_lifeline, waits for the program to end, and then
// turns run.jsonl into a Story, whose word lists are compared whole, so that a lost, extra or
// reordered word fails. The Story has to be made after finish(), because its constructor reads the
// record once. Children go by the order in which the root forked them, which keeps process ids out
// of the expectations. Where a program was not built or tracing is not possible, the case is
// skipped.
std::vector<json> read_events(const std::string &path)
{
    std::vector<json> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Exceptions are turned off here, so a line that is not JSON comes back discarded: it
        // fails the test and is left out, and the events after it can still be compared.
        json e = json::parse(line, nullptr, false);
        EXPECT_FALSE(e.is_discarded()) << line;
        if (!e.is_discarded())
            events.push_back(std::move(e));
    }
    // A record that cannot be opened yields no lines, just like an empty one, and shows up here.
    // The expectation does not end the call, so callers must cope with an empty list.
    EXPECT_FALSE(events.empty()) << path;
    return events;
}

#if defined(__x86_64__)
// Used by the skipping branches alone, so where the i386 programs were built nothing refers to it.
[[maybe_unused]] constexpr const char *kNoI386 = "the compiler here cannot link an i386 program (Debian: g++-multilib)";
#else
[[maybe_unused]] constexpr const char *kNoI386 = "i386 programs run on x86-64 machines only";
#endif

// An event without the field throws instead of passing for process 0.
pid_t pid_at(const json &e, const char *field = "pid") { return e.at(field).get<pid_t>(); }

// A process's events as words, times and numbers left out, in order: what a program's
// calls say that it did. Blocks and signals are left to the cases that look for them, and
// dispositions to the signals named (a sanitizer's runtime sets its own).
struct Story {
    std::vector<std::string> root;
    // Keyed by pid, so children[forks[0]] is the story of the root's first child.
    std::map<pid_t, std::vector<std::string>> children;  // by the root's forks, in order
    std::vector<pid_t> forks;
    // Kept whole, since blocks() looks for events that the word lists leave out.
    std::vector<json> events;

    Story(const std::string &path, const std::set<std::string> &signals)
    {
        events = read_events(path);
        // front() below needs an event; read_events has already failed the test.
        if (events.empty())
            return;
        // The first event is taken as the traced program's own, and its pid tells root from child
        // from here on.
        const pid_t root_pid = pid_at(events.front());
        // Sees forks as it grows: once it holds 501 and 502, pid 502 is "child2". A pid that the
        // root has not forked by this point of the record stays a number.
        auto child_name = [&](pid_t pid) {
            for (std::size_t i = 0; i < forks.size(); ++i)
                if (forks[i] == pid)
                    return "child" + std::to_string(i + 1);
            return std::to_string(pid);
        };
        for (const json &e : events) {
            const std::string kind = e.at("event");
            std::string word = kind;
            auto add = [&](const std::string &part) {
                word += ' ';
                word += part;
            };
            if (kind == "exec") {
                for (const json &a : e.at("argv"))
                    add(a.get<std::string>());
            } else if (kind == "fork") {
                add(e.value("kind", ""));
                // A fork event without "ok" counts as failed.
                if (!e.value("ok", false))
                    add("failed");
                if (pid_at(e) == root_pid && e.contains("child"))
                    forks.push_back(pid_at(e, "child"));
            } else if (kind == "write") {
                add(std::to_string(e.value("fd", -1)));
                add(e.value("data", ""));
            } else if (kind == "disposition") {
                // Leaves the loop's round before anything is stored, so an unnamed signal adds no
                // word at all.
                if (!signals.count(e.value("signal", "")))
                    continue;
                add(e.value("signal", ""));
                add(e.value("action", ""));
            } else if (kind == "send") {
                add(e.value("signal", ""));
                add("to");
                add(child_name(e.value("target", 0)));
            } else if (kind == "wait") {
                if (!e.contains("child")) {
                    add(e.value("error", ""));
                } else {
                    const json &st = e.at("status");
                    add(child_name(pid_at(e, "child")));
                    // An exit status of 7 reads "wait child1 exit 7"; a death by signal has no
                    // "exit" in it, as in "wait child1 SIGTERM".
                    if (st.contains("exit")) {
                        add("exit");
                        add(std::to_string(st.value("exit", -1)));
                    } else {
                        add(st.value("signal", ""));
                    }
                }
            } else if (kind == "exit") {
                // Unlike a wait, an exit keeps its first word either way: "exit 3" or "exit
                // SIGTERM".
                add(e.contains("code") ? std::to_string(e.value("code", -1)) : e.value("signal", ""));
            } else {
                continue;
            }
            if (pid_at(e) == root_pid)
                root.push_back(word);
            else
                children[pid_at(e)].push_back(word);
        }
    }

    std::vector<std::string> blocks(pid_t pid) const
    {
        std::vector<std::string> r;
        for (const json &e : events)
            if (pid_at(e) == pid && e.at("event") == "block")
                r.push_back(e.value("call", ""));
        return r;
    }
    pid_t root_pid() const { return events.empty() ? 0 : pid_at(events.front()); }
};

// Both of lifeline's files go into dir, which must outlive the run and the reading. The "--" ends
// lifeline's own options, so args reach the program untouched.
[[maybe_unused]] Options under_lifeline(const TempDir &dir, const std::string &program, std::vector<std::string> args = {})
{
    std::vector<std::string> argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o", dir.path() + "/picture",
                                     "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Options{.argv = argv, .sink = Sink::Pipe};
}

}  // namespace

// COMPAT_CALLS both compiles the case in and is the path of the program it runs.
TEST(LifelineArch, CallsThroughTheThirtyTwoBitEntryOfASixtyFourBitProgramAreTraced)
{
#ifndef COMPAT_CALLS
    GTEST_SKIP() << "int 0x80 from a 64-bit program is an x86-64 matter";
#else
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Process p(under_lifeline(dir, COMPAT_CALLS));
    // The code comes through lifeline: the same 3 ends the root's story below.
    ASSERT_EQ(p.finish(), Exit::with_code(3)) << p.transcript();
    EXPECT_EQ(p.out(), "compat write\ncompat writev\nagain\n");

    Story s(dir.path() + "/run.jsonl", {"SIGUSR1", "SIGUSR2", "SIGWINCH"});
    // The second exec keeps the process, so its write and exit go on in the root's list.
    const std::vector<std::string> want = {
        std::string("exec ") + COMPAT_CALLS,
        "write 1 compat write\n",
        "write 1 compat writev\n",
        "disposition SIGUSR1 ignore",  // rt_sigaction
        "disposition SIGUSR2 ignore",  // sigaction, the old layout
        "disposition SIGWINCH ignore", // signal
        "fork fork",
        "send SIGTERM to child1",
        "wait child1 SIGTERM",  // waitpid
        "exec compat-calls again",  // its argument vector of 32-bit pointers
        "write 1 again\n",
        "exit 3",
    };
    EXPECT_EQ(s.root, want);
    // Has to stop the case on failure, as forks[0] is read next.
    ASSERT_EQ(s.forks.size(), 1u);
    EXPECT_EQ(s.children[s.forks[0]], std::vector<std::string>{"exit SIGTERM"});
    const std::vector<std::string> blocks = s.blocks(s.root_pid());
    // Counted, not compared whole, so that other calls that block do not fail the case.
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "nanosleep"), 1);
#endif
}

TEST(LifelineArch, AWholeI386ProgramIsTracedWithItsOwnLayouts)
{
#ifndef I386_FAMILY
    GTEST_SKIP() << kNoI386;
#else
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Process p(under_lifeline(dir, I386_FAMILY));
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();
    EXPECT_EQ(p.out(), "i386 writev\nexec'd\ndone\n");

    Story s(dir.path() + "/run.jsonl", {"SIGUSR1"});
    // The first child is waited for before the second is forked, and each process has a list of
    // its own, so the order in which the kernel runs them does not change what is expected.
    const std::vector<std::string> want = {
        std::string("exec ") + I386_FAMILY,
        "disposition SIGUSR1 handler",
        "fork fork",
        "wait child1 exit 7",  // waitid's siginfo
        "fork fork",
        "send SIGTERM to child2",
        "wait child2 SIGTERM",
        "write 9 socketcall\n",  // seen as the send it stands for
        "write 9 sendto\n",
        "write 1 done\n",
        "exit 0",
    };
    EXPECT_EQ(s.root, want);
    ASSERT_EQ(s.forks.size(), 2u);
    const std::vector<std::string> first = {
        "write 1 i386 writev\n",  // an iovec of 32-bit fields
        "exec i386-family child x",
        "write 1 exec'd\n",
        "exit 7",
    };
    EXPECT_EQ(s.children[s.forks[0]], first);
    EXPECT_EQ(s.children[s.forks[1]], std::vector<std::string>{"exit SIGTERM"});
    // The stdio buffer view reads native processes only: each exec says it has none.
    std::ifstream in(dir.path() + "/run.jsonl");
    // Without this count, a record with no exec in it would pass the check in the loop. The two
    // are the root's first and the one its first child makes.
    int execs = 0;
    for (std::string line; std::getline(in, line);)
        if (json e = json::parse(line); e.at("event") == "exec") {
            ++execs;
            // The default is true, so an exec event that lacks the field fails too.
            EXPECT_FALSE(e.value("stdio", true)) << line;
        }
    EXPECT_EQ(execs, 2);
    // The C library picks one of the sleeps the kernel offers an i386 program.
    const std::vector<std::string> sleeps = s.blocks(s.forks[0]);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_TRUE(std::set<std::string>({"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}).count(sleeps[0]))
        << sleeps[0];
#endif
}

TEST(LifelineArch, AnI386HandlersFlagsAreReadFromItsLayout)
{
#ifndef ENDS_A_CHILD_I386
    GTEST_SKIP() << kNoI386;
#else
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // Its child exits 3 unwaited for: a zombie unless SA_NOCLDWAIT came with the handler.
    struct {
        std::vector<std::string> args;
        bool zombie;
    } cases[] = {{{}, true}, {{"nocldwait"}, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.zombie ? "default" : "nocldwait");
        TempDir dir;
        Options o = under_lifeline(dir, ENDS_A_CHILD_I386, c.args);
        // The picture is matched as text below, so the locale is pinned, not taken from whoever
        // runs the test.
        o.env["LC_ALL"] = "C";
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();
        Story s(dir.path() + "/run.jsonl", {"SIGCHLD"});
        ASSERT_EQ(s.forks.size(), 1u);
        // The leading space keeps pid 321 from matching a row that ends in "4321 exit 3".
        const std::string exit_row = " " + std::to_string(s.forks[0]) + " exit 3";
        const std::vector<std::string> rows = lines(read_file(dir.path() + "/picture"));
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.ends_with(exit_row + " -> zombie"); }),
                  c.zombie ? 1 : 0);
        // A row ending in "-> zombie" does not end in "exit 3", so the two counts are 1 and 0 for
        // a zombie, and 0 and 1 otherwise.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.ends_with(exit_row); }),
                  c.zombie ? 0 : 1);
    }
#endif
}
