// pid-announce, hello-split, laugh-tree, role-ticker, role-once: what a split does to
// text still in the output buffer, and how direct writes of parent and child interleave.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sys/wait.h>

using namespace proctest;

namespace {

const char *name_of(Sink s)
{
    return s == Sink::Terminal ? "terminal" : s == Sink::Pipe ? "pipe" : "file";
}

// The `n` processes of p's tree other than p itself all ended with 0; call after finish().
void expect_all_ended_with_0(Process &p, size_t n)
{
    auto ends = p.orphan_exits(n);
    EXPECT_EQ(ends.size(), n) << "processes of the tree besides the first";
    for (auto &[pid, e] : ends)
        EXPECT_EQ(e, Exit::with_code(0)) << "process " << pid;
}

// Standard error joined to standard output in one pipe, so the order of writes shows.
Options joined(const std::string &prog, const std::string &faults)
{
    return Options{.argv = {"/bin/sh", "-c", "exec \"$0\" 2>&1", program(prog)}, .faults = faults};
}

const std::string kForkReport = "Failed to fork\n: Resource temporarily unavailable\n";

struct FailureCase {
    const char *name;
    Options options;
    std::string out, err;
};

// Every split fails: the program's whole output and status.
void check_failed_splits(std::vector<FailureCase> cases, int status)
{
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Process p(c.options);
        ASSERT_EQ(p.finish(), Exit::with_code(status));
        EXPECT_EQ(p.out(), c.out) << escape(p.out());
        EXPECT_EQ(p.err(), c.err) << escape(p.err());
    }
}

Options failing(const std::string &prog, Sink sink)
{
    return Options{.argv = {prog}, .sink = sink, .faults = "fork=EAGAIN"};
}

}  // namespace

TEST(PidAnnounce, EachProcessPrintsItsRoleAndOwnIdOnce)
{
    const std::string parent = "I am the parent process with ID: ", child = "I am the child process  with ID: ";
    for (Sink sink : {Sink::Terminal, Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(name_of(sink));
        Process p(Options{.argv = {"pid-announce"}, .sink = sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        auto ends = p.orphan_exits(1);
        ASSERT_EQ(ends.size(), 1u);
        pid_t kid = ends.begin()->first;
        EXPECT_EQ(ends.begin()->second, Exit::with_code(0));

        // Either order; nothing duplicated even when redirected.
        std::string a = parent + std::to_string(p.pid()) + " \n", b = child + std::to_string(kid) + " \n";
        EXPECT_TRUE(p.out() == a + b || p.out() == b + a) << escape(p.out());
        EXPECT_EQ(p.err(), "");
    }
}

TEST(PidAnnounce, FailedSplitIsReportedOnTwoLines)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    check_failed_splits({{"terminal", failing("pid-announce", Sink::Terminal), kForkReport, ""},
                         {"file", failing("pid-announce", Sink::File), "", kForkReport}},
                        1);
}

TEST(HelloSplit, BufferedGreetingIsWrittenTwiceOnlyWhenRedirected)
{
    struct {
        Sink sink;
        std::string out;
    } cases[] = {{Sink::Terminal, "Hello 1 \nHello 2 \nHello 2 \n"},
                 // Each process writes its buffer, both greetings, as it ends.
                 {Sink::Pipe, "Hello 1 \nHello 2 \nHello 1 \nHello 2 \n"},
                 {Sink::File, "Hello 1 \nHello 2 \nHello 1 \nHello 2 \n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(name_of(c.sink));
        Process p(Options{.argv = {"hello-split"}, .sink = c.sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        expect_all_ended_with_0(p, 1);
        EXPECT_EQ(p.out(), c.out) << escape(p.out());
        EXPECT_EQ(p.err(), "");
    }
}

TEST(HelloSplit, FailedSplitIsReportedAndTheFirstGreetingStillWritten)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    // Redirected, the greeting waits in the buffer until the program ends, after the report.
    check_failed_splits({{"terminal", failing("hello-split", Sink::Terminal), "Hello 1 \n" + kForkReport, ""},
                         {"file", failing("hello-split", Sink::File), "Hello 1 \n", kForkReport},
                         {"one pipe for both", joined("hello-split", "fork=EAGAIN"), kForkReport + "Hello 1 \n", ""}},
                        1);
}

TEST(LaughTree, TerminalShowsEverySplitAtOnceAndClosingLinesAfterThePause)
{
    Process p(Options{.argv = {"laugh-tree"}, .sink = Sink::Terminal});
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    expect_all_ended_with_0(p, 7);

    std::string out = p.out();
    auto got = lines(out);
    EXPECT_EQ(got.size(), 22u) << escape(out);
    for (auto &l : got)
        EXPECT_TRUE(l == "hee" || l == "ha" || l == "ho" || l == "Quorl ") << escape(l);
    EXPECT_EQ(count(out, "hee\n"), 2);
    EXPECT_EQ(count(out, "ha\n"), 4);
    EXPECT_EQ(count(out, "ho\n"), 8);
    EXPECT_EQ(count(out, "Quorl \n"), 8);

    // The fourteen lines of the splits are on screen before any process wakes.
    auto last_split_line = p.arrival("ho\n", 8), first_ho = p.arrival("ho\n"), first_closing = p.arrival("Quorl \n");
    ASSERT_TRUE(last_split_line && first_ho && first_closing);
    EXPECT_LT(*last_split_line, *first_closing);
    // One second's pause, not two: bounded from above too, with room for a loaded machine.
    auto last_closing = p.arrival("Quorl \n", 8);
    ASSERT_TRUE(last_closing);
    EXPECT_GT(*first_closing - *first_ho, 0.8);
    EXPECT_LT(*last_closing - *last_split_line, 1.9);
}

TEST(LaughTree, RedirectedEveryProcessWritesTheWholeBlockAsItEnds)
{
    const std::string block = "hee\nha\nho\nQuorl \n";
    for (Sink sink : {Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(name_of(sink));
        Process p(Options{.argv = {"laugh-tree"}, .sink = sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        expect_all_ended_with_0(p, 7);
        std::string expected;
        for (int i = 0; i < 8; ++i)
            expected += block;
        EXPECT_EQ(p.out(), expected) << escape(p.out());
        EXPECT_EQ(p.err(), "");
        // Nothing leaves the buffers before the second's sleep is over, and all soon after it.
        auto first = p.arrival("hee\n"), last = p.arrival("Quorl \n", 8);
        ASSERT_TRUE(first && last);
        EXPECT_GT(*first, 0.8);
        EXPECT_LT(*last, 1.9);
    }
}

TEST(LaughTree, FailedSplitsLeaveOneProcessAndNoReport)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    const std::string block = "hee\nha\nho\nQuorl \n";
    check_failed_splits({{"terminal", failing("laugh-tree", Sink::Terminal), block, ""},
                         {"pipe", failing("laugh-tree", Sink::Pipe), block, ""}},
                        0);
}

TEST(RoleTicker, RoleLinesArriveOnceASecondWhateverTheOutput)
{
    // The three runs side by side: five seconds in all.
    std::vector<std::unique_ptr<Process>> runs;
    const Sink sinks[] = {Sink::Terminal, Sink::Pipe, Sink::File};
    for (Sink sink : sinks)
        runs.push_back(std::make_unique<Process>(Options{.argv = {"role-ticker"}, .sink = sink}));

    for (size_t r = 0; r < runs.size(); ++r) {
        Process &p = *runs[r];
        SCOPED_TRACE(name_of(sinks[r]));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        expect_all_ended_with_0(p, 1);
        EXPECT_EQ(p.err(), "");

        // Every write arrives whole; nothing is duplicated.
        auto got = lines(p.out());
        ASSERT_EQ(got.size(), 12u) << escape(p.out());
        EXPECT_EQ(std::count(got.begin(), got.end(), "PARENT"), 5);
        EXPECT_EQ(std::count(got.begin(), got.end(), "CHILD"), 5);
        EXPECT_EQ(std::count(got.begin(), got.end(), "This is the end! "), 2);
        // Each closing line follows its process's fifth role line, so both come after every fourth one.
        auto first_end = std::find(got.begin(), got.end(), "This is the end! ") - got.begin();
        EXPECT_GE(first_end, 8) << escape(p.out());
        EXPECT_EQ(got.back(), "This is the end! ");

        for (const char *role : {"PARENT\n", "CHILD\n"}) {
            SCOPED_TRACE(role);
            double before = 0;
            for (int n = 1; n <= 5; ++n) {
                auto at = p.arrival(role, n);
                ASSERT_TRUE(at);
                // Below from the start, which a late read cannot undercut; above from the line
                // before, so that a sleep twice as long cannot pass for load.
                EXPECT_GT(*at, n - 0.02) << "line " << n;
                EXPECT_LT(*at - before, 1.9) << "line " << n;
                before = *at;
            }
        }
    }
}

TEST(RoleTicker, FailedSplitLeavesTheParentAlone)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    check_failed_splits({{"pipe", failing("role-ticker", Sink::Pipe),
                          "PARENT\nPARENT\nPARENT\nPARENT\nPARENT\nThis is the end! \n", ""}},
                        0);
}

TEST(RoleOnce, EachProcessWritesItsWhole20ByteBuffer)
{
    const std::string child("In Child Process \n\0\0", 20), parent("In Parent Process \n\0", 20);
    // The terminal gets the zero bytes too; it merely shows nothing for them.
    for (Sink sink : {Sink::Terminal, Sink::Pipe, Sink::File}) {
        SCOPED_TRACE(name_of(sink));
        Process p(Options{.argv = {"role-once"}, .sink = sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        expect_all_ended_with_0(p, 1);
        std::string out = p.out();
        EXPECT_EQ(out.size(), 40u);
        EXPECT_TRUE(out == child + parent || out == parent + child) << escape(out);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(RoleOnce, FailedSplitWritesOnlyTheParentBuffer)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    check_failed_splits({{"pipe", failing("role-once", Sink::Pipe), std::string("In Parent Process \n\0", 20), ""}}, 0);
}
