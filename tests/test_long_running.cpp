// dash-ticker and mem-churn: endless programs that only a signal's default action ends.
#include "proctest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace proctest;

namespace {

// Every byte is a dash, in whole groups of three: no line ever ends.
void expect_dash_groups(const std::string &out)
{
    EXPECT_EQ(out.find_first_not_of('-'), std::string::npos) << escape(out);
    EXPECT_EQ(out.size() % 3, 0u) << escape(out);
}

// A number from /proc/PID/status (sizes in KiB), -1 when it cannot be read.
long status_value(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

constexpr long kGiB = 1L << 30;

}  // namespace

TEST(DashTicker, GroupsOfThreeDashesArriveASecondApartThroughAPipe)
{
    Process p({"dash-ticker"});
    constexpr int n = 5;
    ASSERT_TRUE(p.wait_for("---", 20s, Stream::Out, n)) << "each group must be flushed, though no line ends";
    for (int g = 1; g <= n; ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        auto at = p.arrival("---", g);
        ASSERT_TRUE(at);
        // After g - 1 whole-second sleeps: never earlier, later only by the machine's load.
        EXPECT_GE(*at, g - 1 - 0.02);
        EXPECT_LT(*at, g - 1 + 3.0);
    }
    expect_dash_groups(p.out());
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(p.exit_status(), std::nullopt);
}

// By its first sleep it has written a group: an interrupt in that sleep finds one.
TEST(DashTicker, FirstGroupIsWrittenBeforeTheFirstSleep)
{
    Process p({"dash-ticker"});
    ASSERT_TRUE(eventually([&] {
        auto info = proc_info(p.pid());
        return info && info->comm == "dash-ticker" && info->state == 'S';
    }));
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), Exit::by_signal(SIGINT));
    EXPECT_GE(count(p.out(), "---"), 1) << "nothing was written before the first sleep";
    expect_dash_groups(p.out());
}

TEST(DashTicker, InterruptEndsItWithTheDashesAlreadyWritten)
{
    for (Sink sink : {Sink::Pipe, Sink::Terminal}) {
        SCOPED_TRACE(sink == Sink::Pipe ? "pipe" : "terminal");
        Process p({"dash-ticker"}, sink);
        ASSERT_TRUE(p.wait_for("---", 15s, Stream::Out, 2));
        p.send(SIGINT);
        EXPECT_EQ(p.finish(), Exit::by_signal(SIGINT));
        EXPECT_GE(count(p.out(), "---"), 2);
        expect_dash_groups(p.out());
        EXPECT_EQ(p.err(), "");
    }
}

TEST(DashTicker, ReaderGoneEndsItBySigpipe)
{
    Process p({"dash-ticker"});
    ASSERT_TRUE(p.wait_for("---"));
    p.close_output();
    const auto closed = Clock::now();
    // The next group, after the second's sleep that comes before it, finds no reader: never before
    // that sleep, and at most a sleep after the close, which may itself have come late.
    EXPECT_EQ(p.wait_exit(10s), Exit::by_signal(SIGPIPE));
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    EXPECT_GE(since(p.started()), 1.0 - 0.02);
    EXPECT_LT(since(closed), 1.9) << "the sleep lasted more than a second";
    ASSERT_TRUE(p.wait_eof());
    EXPECT_EQ(p.err(), "");
}

TEST(MemChurn, SpinsWithoutPauseSilentlyNeverTouchingItsBlock)
{
    Process p({"mem-churn"});
    // Half a processor-second, with generous room for a crowded machine.
    ASSERT_TRUE(eventually([&] { return cpu_seconds(p.pid()) >= 0.5; }, 45s)) << cpu_seconds(p.pid()) << " s of CPU";
    // A process that never waits gives the processor up only when preempted, however loaded the machine.
    EXPECT_LT(status_value(p.pid(), "voluntary_ctxt_switches"), 20) << "it paused";
    EXPECT_GE(status_value(p.pid(), "VmPeak") * 1024, kGiB) << "the gibibyte was never obtained";
    // Far below the block: its pages are never used (a sanitizer's shadow memory fits under the bound).
    EXPECT_LT(status_value(p.pid(), "VmHWM") * 1024, kGiB / 2);
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), Exit::by_signal(SIGINT));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

// Each cycle's request and release as the C library sees them, met or refused, at the pace of
// 2,000,000 real steps: counted against the processor time spent, which the load does not change.
TEST(MemChurn, RequestsAndReleasesEveryCycleAtThePaceOfTheSteps)
{
    if (!faults_available())
        GTEST_SKIP() << "no preloaded library under the sanitizers";
    const std::string kRequest = "malloc " + std::to_string(kGiB);
    struct Case {
        const char *name;
        std::string faults;
        std::vector<std::string> cycle;  // the calls of one cycle
    } cases[] = {
        {"met", "", {kRequest, "free 0"}},
        // A null block: nothing to release (free of null is not logged), and the cycles go on.
        {"refused", "malloc=ENOMEM@" + std::to_string(kGiB), {kRequest + " failed"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string log = dir.path() + "/trace";
        Process p(Options{.argv = {"mem-churn"}, .faults = c.faults, .trace = log});
        ASSERT_TRUE(eventually([&] { return cpu_seconds(p.pid()) >= 0.5; }, 45s)) << cpu_seconds(p.pid()) << " s of CPU";
        const double cpu = cpu_seconds(p.pid());
        p.send(SIGINT);
        ASSERT_EQ(p.finish(), Exit::by_signal(SIGINT));
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), "");

        auto calls = traced(log, p.pid());
        ASSERT_GE(calls.size(), 2 * c.cycle.size());
        // The interrupt may fall anywhere in a cycle, so the last may be cut short.
        for (size_t n = 0; n < calls.size(); ++n)
            ASSERT_EQ(calls[n], c.cycle[n % c.cycle.size()]) << "call " << n;
        const double cycles = static_cast<double>(calls.size() / c.cycle.size());
        // 2,000,000 counted steps cost a fraction of a millisecond even on the fastest processor,
        // and without them a cycle takes microseconds: tens of thousands a second.
        EXPECT_LT(cycles / cpu, 5000) << cycles << " cycles in " << cpu << " s of CPU";
        EXPECT_GT(cycles / cpu, 20) << cycles << " cycles in " << cpu << " s of CPU";
    }
}
