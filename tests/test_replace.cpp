// date-child, run-command, run-command-guarded and show-marked: a process that
// becomes another program, and what happens meanwhile to its buffered output.
#include "proctest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace proctest;

namespace {

// Stands in for date on PATH and tells which process it runs in.
constexpr const char *kFakeDate = "echo \"date in $$, $# arguments\"";

std::string fake_date(pid_t pid) { return "date in " + std::to_string(pid) + ", 0 arguments\n"; }
std::string child_lines(pid_t child)
{
    return "date\nI am the child process " + std::to_string(child) + " and will be replaced by 'date'\n";
}
std::string hello(pid_t parent, pid_t child)
{
    return "Hello I am in parent process " + std::to_string(parent) + " with child " + std::to_string(child) + "\n";
}
std::string exit_code(int code) { return "Child terminated with exit code " + std::to_string(code) + "\n"; }

// The child's PID as the parent's greeting names it, or -1 when the greeting is missing
// or does not name `parent`.
pid_t greeted_child(const std::string &out, pid_t parent)
{
    auto at = out.find("Hello I am in parent process ");
    int p = -1, c = -1;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "Hello I am in parent process %d with child %d", &p, &c) != 2 || p != parent)
        return -1;
    return c;
}

// `out` without the parent's greeting, which may fall anywhere before the last line.
std::string without_hello(const std::string &out, pid_t parent, pid_t child)
{
    std::string line = hello(parent, child);
    auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << escape(out);
    if (at == std::string::npos)
        return out;
    EXPECT_LT(at + line.size(), out.size()) << "the greeting is the last line: " << escape(out);
    return std::string(out).erase(at, line.size());
}

Options date_child(Sink sink, const std::string &path)
{
    return Options{.argv = {"date-child"}, .env = {{"PATH", path}}, .sink = sink};
}

}  // namespace

// With a terminal each line is written as printed: the child's two lines, then date in the
// same process, the parent's greeting anywhere, its report last. Redirected, the child's lines
// die with the replaced program and the parent's wait in its buffer until it ends.
TEST(DateChild, ChildBecomesDateAndParentReportsItsExitCode)
{
    TempDir bin;
    bin.script("date", kFakeDate);
    for (Sink sink : {Sink::Terminal, Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(sink == Sink::Terminal ? "terminal" : sink == Sink::Pipe ? "pipe" : "file");
        Process p(date_child(sink, bin.path()));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        pid_t child = greeted_child(p.out(), p.pid());
        ASSERT_GT(child, 0) << escape(p.out());
        EXPECT_NE(child, p.pid());
        if (sink == Sink::Terminal) {
            EXPECT_EQ(without_hello(p.out(), p.pid(), child), child_lines(child) + fake_date(child) + exit_code(0));
        } else {
            EXPECT_EQ(p.out(), fake_date(child) + hello(p.pid(), child) + exit_code(0));
            EXPECT_EQ(p.err(), "");
        }
    }
}

// The machine's own date, redirected: its one line, then the parent's two.
TEST(DateChild, RealDateRedirected)
{
    Process p(Options{.argv = {"date-child"}});
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    auto got = lines(p.out());
    ASSERT_EQ(got.size(), 3u) << escape(p.out());
    EXPECT_FALSE(got[0].empty());
    pid_t child = greeted_child(p.out(), p.pid());
    ASSERT_GT(child, 0);
    EXPECT_EQ(got[1] + "\n" + got[2] + "\n", hello(p.pid(), child) + exit_code(0));
    EXPECT_EQ(p.err(), "");
}

// The child ends normally with status 5, so its buffered lines are written even when redirected.
TEST(DateChild, DateThatCannotStartEndsTheChildWithFive)
{
    TempDir empty;
    for (Sink sink : {Sink::Terminal, Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(sink == Sink::Terminal ? "terminal" : sink == Sink::Pipe ? "pipe" : "file");
        Process p(date_child(sink, empty.path()));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        pid_t child = greeted_child(p.out(), p.pid());
        ASSERT_GT(child, 0) << escape(p.out());
        if (sink == Sink::Terminal) {
            EXPECT_EQ(without_hello(p.out(), p.pid(), child), child_lines(child) + exit_code(5));
        } else {
            EXPECT_EQ(p.out(), child_lines(child) + hello(p.pid(), child) + exit_code(5));
            EXPECT_EQ(p.err(), "");
        }
    }
}

// Without its 12-byte block the child has no argument vector: it ends at once with 5.
TEST(DateChild, ChildWithoutItsBlockEndsWithFive)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    TempDir bin;
    bin.script("date", kFakeDate);
    Options o = date_child(Sink::Pipe, bin.path());
    o.faults = "malloc=ENOMEM@12";
    Process p(o);
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    pid_t child = greeted_child(p.out(), p.pid());
    ASSERT_GT(child, 0) << escape(p.out());
    EXPECT_EQ(p.out(), hello(p.pid(), child) + exit_code(5));
    EXPECT_EQ(p.err(), "");
}

// A date ended by a signal is reported by that signal, not with a meaningless exit code; one that
// dumps core by the signal's number alone, without the core flag beside it.
TEST(DateChild, DateEndedBySignalIsReportedAsSuch)
{
    struct {
        int sig;
        const char *name;
        bool core;
    } cases[] = {{SIGTERM, "TERM", false}, {SIGKILL, "KILL", false}, {SIGSEGV, "SEGV", false}, {SIGABRT, "ABRT", true}};
    const bool cores = core_dumps_land_in_cwd();
    for (auto &[sig, name, core] : cases) {
        SCOPED_TRACE(name);
        if (core && !cores) {
            std::printf("no core dumps into the working directory here: the %s row is skipped\n", name);
            continue;
        }
        TempDir bin;
        bin.script("date", core ? std::string(kAbortWithCore) : "ulimit -c 0; kill -s " + std::string(name) + " $$");
        Options o = date_child(Sink::Pipe, bin.path());
        o.cwd = bin.path();  // where the core file goes, and goes with it
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        pid_t child = greeted_child(p.out(), p.pid());
        ASSERT_GT(child, 0) << escape(p.out());
        EXPECT_EQ(p.out(), hello(p.pid(), child) + "Child terminated by signal " + std::to_string(sig) + "\n");
    }
}

// With SIGCHLD ignored the ended child is not kept for wait, which fails once date is done.
TEST(DateChild, WaitFailsWhenChildrenAreNotKept)
{
    TempDir bin;
    bin.script("date", kFakeDate);
    for (Sink sink : {Sink::Terminal, Sink::Pipe}) {
        SCOPED_TRACE(sink == Sink::Terminal ? "terminal" : "pipe");
        Options o = date_child(sink, bin.path());
        o.ignore = {SIGCHLD};
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(1));
        pid_t child = greeted_child(p.out(), p.pid());
        ASSERT_GT(child, 0) << escape(p.out());
        if (sink == Sink::Terminal) {
            EXPECT_EQ(without_hello(p.out(), p.pid(), child),
                      child_lines(child) + fake_date(child) + "wait: No child processes\n");
        } else {
            // The greeting waits in the buffer until the end, after date's output.
            EXPECT_EQ(p.out(), fake_date(child) + hello(p.pid(), child));
            EXPECT_EQ(p.err(), "wait: No child processes\n");
        }
    }
}

// The shell starts a child and then becomes date-child, which inherits it. Once that child
// has ended it is what wait returns first: not date's process, so a failure.
TEST(DateChild, WaitReturningAnotherChildIsAFailure)
{
    TempDir bin;
    // date holds on until the inherited child has ended.
    bin.script("date", std::string("while read -r pid comm state rest 2>/dev/null </proc/$SIBLING/stat &&\n"
                                   "  [ \"$state\" != Z ]; do :; done\n") +
                           kFakeDate);
    Process p(Options{.argv = {"/bin/sh", "-c", "true & SIBLING=$! exec \"$0\"", program("date-child")},
                      .env = {{"PATH", bin.path()}}});
    ASSERT_EQ(p.finish(), Exit::with_code(1));
    EXPECT_EQ(p.err().rfind("wait: ", 0), 0u) << escape(p.err());
    EXPECT_EQ(count(p.err(), "\n"), 1);
    EXPECT_EQ(count(p.out(), "Child terminated"), 0) << escape(p.out());
}

TEST(DateChild, ForkFailureIsReported)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    Process p(Options{.argv = {"date-child"}, .faults = "fork=EAGAIN"});
    ASSERT_EQ(p.finish(), Exit::with_code(1));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "fork failed: Resource temporarily unavailable\n");
}

// Both runners, case by case: the named command in the runner's own process, or the report.
TEST(Runners, BecomeTheNamedCommandOrSayWhyNot)
{
    TempDir dir, empty;
    dir.script("tool", "echo \"tool in $$: $*\"; exit 3");
    dir.file("plain", "#!/bin/sh\necho never\n", 0644);
    // The shell shows its whole argument vector, argument 0 included, and its process ID.
    const std::string show = "cat /proc/$$/cmdline; echo; echo $$; exit 7";
    const std::string missing = "exec failure : No such file or directory\n";
    const std::string denied = "exec failure : Permission denied\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the runner's own name
        std::string path;               // PATH; empty keeps the test's own
        std::string cwd;
        std::string out;  // "@" stands for the runner's process ID
        std::string err;
        Exit exit;
    } cases[] = {
        {"command with arguments", {"sh", "-c", show, "one", "two"}, "", "",
         std::string("sh\0-c\0", 6) + show + std::string("\0one\0two\0", 9) + "\n@\n", "", Exit::with_code(7)},
        {"command ended by a signal", {"sh", "-c", "kill -s TERM $$"}, "", "", "", "", Exit::by_signal(SIGTERM)},
        {"absolute path, no search", {dir.path() + "/tool", "x", "y"}, empty.path(), "", "tool in @: x y\n", "",
         Exit::with_code(3)},
        {"relative path, no search", {"./tool"}, empty.path(), dir.path(), "tool in @: \n", "", Exit::with_code(3)},
        {"name not on PATH", {"tool"}, empty.path(), dir.path(), "", missing, Exit::with_code(1)},
        {"missing command", {"no-such-command", "x"}, empty.path(), "", "", missing, Exit::with_code(1)},
        // Were the empty name searched, the directory on PATH would be found and refused instead.
        {"empty name", {""}, dir.path(), "", "", missing, Exit::with_code(1)},
        {"file without execute permission", {dir.path() + "/plain"}, "", "", "", denied, Exit::with_code(1)},
        {"directory", {dir.path()}, "", "", "", denied, Exit::with_code(1)},
    };
    for (const char *runner : {"run-command", "run-command-guarded"}) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(runner) + ": " + c.name);
            Options o{.argv = {runner}, .cwd = c.cwd};
            o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
            if (!c.path.empty())
                o.env["PATH"] = c.path;
            Process p(o);
            ASSERT_EQ(p.finish(), c.exit);
            std::string out = c.out;
            if (auto at = out.find('@'); at != std::string::npos)
                out.replace(at, 1, std::to_string(p.pid()));
            EXPECT_EQ(escape(p.out()), escape(out));
            EXPECT_EQ(p.err(), c.err);
        }
    }
}

// With no command named, nothing is started: a usage line naming the runner as invoked.
TEST(Runners, WithoutACommandPrintUsage)
{
    for (const char *runner : {"run-command", "run-command-guarded"}) {
        for (std::string argv0 : {std::string(runner), program(runner)}) {
            SCOPED_TRACE(argv0);
            Process p(Options{.argv = {argv0}, .path = program(runner)});
            ASSERT_EQ(p.finish(), Exit::with_code(1));
            EXPECT_EQ(p.out(), "");
            EXPECT_EQ(p.err(), "Usage: " + argv0 + " command [argument...]\n");
        }
    }
}

namespace {

struct Shown {
    std::string out, err;
    std::optional<Exit> exit;
};

Shown shown(Options o)
{
    Process p(std::move(o));
    auto e = p.finish();
    return {p.out(), p.err(), e};
}

// What the machine's own cat prints with the same options for one file operand.
Shown cat_reference(const std::string &operand, const std::string &cwd = "", std::optional<std::string> input = {})
{
    return shown(Options{.argv = {"/bin/sh", "-c", "exec cat -T -n -E -- \"$1\"", "sh", operand},
                         .cwd = cwd,
                         .input = input});
}

void expect_same(const Shown &got, const Shown &want)
{
    EXPECT_EQ(got.exit, want.exit);
    EXPECT_EQ(escape(got.out), escape(want.out));
    EXPECT_EQ(got.err, want.err);
}

const std::string kFixture = source_dir() + "/tests/fixtures/replace-tabs.txt";

}  // namespace

// Numbered lines, ^I for each tab, $ at each end; arguments after the file are dropped.
TEST(ShowMarked, ShowsOnlyTheFirstFileMarked)
{
    Shown want = cat_reference(kFixture);
    ASSERT_EQ(want.exit, Exit::with_code(0));
    ASSERT_EQ(lines(want.out).size(), 6u) << escape(want.out);
    EXPECT_EQ(count(want.out, "^I"), 6);
    EXPECT_EQ(count(want.out, "$\n"), 6);
    for (auto &args : std::vector<std::vector<std::string>>{{kFixture}, {kFixture, "/no/such/file", "-A"}}) {
        SCOPED_TRACE(args.size());
        Options o{.argv = {"show-marked"}};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        expect_same(shown(o), want);
    }
}

TEST(ShowMarked, WithoutAFileNamePrintsUsage)
{
    for (std::string argv0 : {std::string("show-marked"), program("show-marked"), std::string("./show-marked")}) {
        SCOPED_TRACE(argv0);
        Shown got = shown(Options{.argv = {argv0}, .path = program("show-marked"), .cwd = bin_dir()});
        EXPECT_EQ(got.exit, Exit::with_code(1));
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Usage: " + argv0 + " file \n");
    }
}

// A file that cannot be read is cat's business: its words, its status.
TEST(ShowMarked, CatsOwnVerdictOnAMissingFile)
{
    const std::string name = "/no/such/dir/file";
    Shown want = cat_reference(name);
    ASSERT_EQ(want.exit, Exit::with_code(1));
    ASSERT_NE(want.err.find(name), std::string::npos) << want.err;
    expect_same(shown(Options{.argv = {"show-marked", name}}), want);
}

// A name that begins with a dash is a file; a lone dash is standard input.
TEST(ShowMarked, DashNamesAreFilesAndLoneDashIsInput)
{
    TempDir dir;
    dir.file("-n", "a\tb\n");
    dir.file("--help", "c\td\n");
    struct Case {
        const char *operand;
        std::optional<std::string> input;
        const char *marked;
    } cases[] = {{"-n", std::nullopt, "a^Ib$"}, {"--help", std::nullopt, "c^Id$"}, {"-", "x\ty\n", "x^Iy$"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.operand);
        Shown want = cat_reference(c.operand, dir.path(), c.input);
        ASSERT_EQ(want.exit, Exit::with_code(0));
        ASSERT_NE(want.out.find(c.marked), std::string::npos) << escape(want.out);
        expect_same(shown(Options{.argv = {"show-marked", c.operand}, .cwd = dir.path(), .input = c.input}), want);
    }
}

TEST(ShowMarked, WithoutCatOnPathReportsExecFailure)
{
    TempDir empty;
    Shown got = shown(Options{.argv = {"show-marked", kFixture}, .env = {{"PATH", empty.path()}}});
    EXPECT_EQ(got.exit, Exit::with_code(1));
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "exec failure.. : No such file or directory\n");
}
