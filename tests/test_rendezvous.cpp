// rendezvous-parent and rendezvous-child: the readiness signal, the answer, the report.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace proctest;

namespace {

const std::string kWaiting = "+++ Parent: Waiting for my child to set its signal handler...\n";
const std::string kReady = "+++ Parent: My child has set its signal handler...\n";
const std::string kSleeping = "+++ Parent: Sleeping\n";
const std::string kSending = "+++ Parent: Finished Sleeping. Sending Signal USR1 to my child...\n";
const std::string kChildWaiting = "--- Child Waiting for SIGUSR1\n";
const std::string kChildDone = "--- Child Finished Waiting --> exiting...\n";

std::string child_first(pid_t pid, pid_t ppid)
{
    return "--- Child: My PID: " + std::to_string(pid) + ", PPID: " + std::to_string(ppid) + "\n";
}
std::string received(pid_t pid)
{
    return "/\\/\\ Child Process " + std::to_string(pid) + ": Received USR1\n";
}

// The child's PID as the child printed it, or -1.
pid_t printed_child_pid(const std::string &out)
{
    auto at = out.find("--- Child: My PID: ");
    int pid = -1, ppid = -1;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "--- Child: My PID: %d, PPID: %d", &pid, &ppid) != 2)
        return -1;
    return pid;
}

Options parent(Sink sink)
{
    return Options{.argv = {"rendezvous-parent"}, .cwd = bin_dir(), .sink = sink};
}

// The kill calls that the fault library logged for `pid`: "kill SIG TARGET DISPOSITION", where
// the disposition is the sender's own for that signal at the moment of the call.
std::vector<std::string> kills(const std::string &log, pid_t pid)
{
    std::vector<std::string> r;
    for (auto &call : traced(log, pid))
        if (call.starts_with("kill "))
            r.push_back(call);
    return r;
}

std::string kill_line(int sig, pid_t target, const char *disposition)
{
    return "kill " + std::to_string(sig) + " " + std::to_string(target) + " " + disposition;
}

// The argument vector a process runs with, each argument followed by its zero byte.
std::string cmdline(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

}  // namespace

TEST(RendezvousParent, TerminalRunInterleavesOnlyWhereAllowed)
{
    Process p(parent(Sink::Terminal));
    ASSERT_EQ(p.finish(), Exit::with_code(0));

    pid_t child = printed_child_pid(p.out());
    ASSERT_GT(child, 0);
    const std::string mine = "+++ Parent: My PID: " + std::to_string(p.pid()) + "\n";
    std::vector<std::string> expected = {mine, kWaiting, kReady, kSleeping, kSending, child_first(child, p.pid()),
                                         kChildWaiting, received(child), kChildDone,
                                         "+++ Parent: Child Exited Normally: 0\n"};
    // Every line once, each written whole.
    auto got = lines(p.out());
    ASSERT_EQ(got.size(), expected.size());
    auto pos = [&](const std::string &line) {
        auto it = std::find(got.begin(), got.end(), line.substr(0, line.size() - 1));
        EXPECT_NE(it, got.end()) << "missing: " << escape(line);
        return it - got.begin();
    };
    auto before = [&](const std::string &first, const std::string &second) {
        EXPECT_LT(pos(first), pos(second)) << escape(first) << " must come before " << escape(second);
    };
    for (size_t i = 0; i + 1 < 5; ++i)
        before(expected[i], expected[i + 1]);
    before(child_first(child, p.pid()), kReady);
    before(child_first(child, p.pid()), kChildWaiting);
    // The run ends with the sending line, the child's two last lines and the report.
    EXPECT_EQ(pos(kSending), 6);
    EXPECT_EQ(pos(received(child)), 7);
    EXPECT_EQ(pos(kChildDone), 8);
    EXPECT_EQ(pos(expected.back()), 9);

    // Arrival times are when this process read a line, and a starved machine delays reads and
    // wake-ups by seconds: the gap between "Sleeping" and the sending line came out anywhere from
    // 4 to 7 s for a sleep of five. So both bounds are taken from the start, which came before the
    // sleep: never sooner than five seconds, and sooner than a sleep done twice could be.
    auto sent = p.arrival(kSending);
    ASSERT_TRUE(sent);
    EXPECT_GT(*sent, 4.99);
    EXPECT_LT(*sent, 10.0) << "the sleep lasted more than five seconds";
}

TEST(RendezvousParent, RedirectedToFileWritesChildBlockThenParentBlock)
{
    Process p(parent(Sink::File));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    pid_t child = printed_child_pid(p.out());
    ASSERT_GT(child, 0);
    EXPECT_EQ(p.out(), child_first(child, p.pid()) + kChildWaiting + received(child) + kChildDone +
                           "+++ Parent: My PID: " + std::to_string(p.pid()) + "\n" + kWaiting + kReady + kSleeping +
                           kSending + "+++ Parent: Child Exited Normally: 0\n");
    EXPECT_EQ(p.err(), "");
}

TEST(RendezvousParent, ChildKilledDuringSleepIsReportedBySignal)
{
    Process p(parent(Sink::Pipe));
    // Through a pipe the parent's lines stay buffered: wait on the child's state instead.
    auto child = wait_child(p.pid());
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return state_of(p.pid()) == 'S' && state_of(*child) == 'S' && catches(*child, SIGUSR1); }));
    ASSERT_TRUE(wait_state(p.pid(), 'S'));
    // Started by its bare name as argument 0, nothing after it.
    EXPECT_EQ(escape(cmdline(*child)), escape(std::string("rendezvous-child\0", 17)));
    auto killed = Clock::now();
    kill(*child, SIGKILL);
    ASSERT_EQ(p.wait_exit(), Exit::with_code(0));
    // The child's end does not cut the five-second sleep short, nor lengthen it: bounded from the
    // start, which came before it, as with the ordinary run.
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - killed).count(), 3.0);
    const double ended_at = std::chrono::duration<double>(Clock::now() - p.started()).count();
    EXPECT_GT(ended_at, 4.99);
    EXPECT_LT(ended_at, 10.0) << "the sleep lasted more than five seconds";
    ASSERT_TRUE(p.wait_eof());
    std::string out = p.out();
    EXPECT_NE(out.find(kSending + "+++ Parent: Child Exited due to signal: 9\n"), std::string::npos) << escape(out);
}

TEST(RendezvousParent, SignalFromElsewhereEndsTheSleepEarly)
{
    Process p(parent(Sink::Terminal));
    ASSERT_TRUE(p.wait_for(kSleeping));
    // Asleep, not merely past the line: a signal handled before the sleep begins leaves it whole.
    ASSERT_TRUE(wait_state(p.pid(), 'S'));
    p.send(SIGUSR1);
    ASSERT_TRUE(p.wait_for("Child Exited Normally: 0\n", 3s)) << "the sleep was not cut short";
    EXPECT_EQ(p.finish(), Exit::with_code(0));
}

// The child cannot be started: it reports, ends with status 1, and the parent does not hang.
TEST(RendezvousParent, ChildThatCannotStartIsReportedWithoutHanging)
{
    struct Case {
        const char *name;
        int mode;  // of a rendezvous-child placed in the directory; 0 for none
        const char *report;
    } cases[] = {{"missing", 0, "exec: No such file or directory\n"},
                 {"not executable", 0644, "exec: Permission denied\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.mode)
            dir.file("rendezvous-child", "#!/bin/sh\n", c.mode);
        for (Sink sink : {Sink::Terminal, Sink::File}) {
            Process p(Options{.argv = {"rendezvous-parent"}, .cwd = dir.path(), .sink = sink});
            ASSERT_EQ(p.finish(5s), Exit::with_code(1));
            std::string expected = "+++ Parent: My PID: " + std::to_string(p.pid()) + "\n" + kWaiting +
                                   "+++ Parent: Child Exited Normally: 1\n";
            if (sink == Sink::Terminal) {
                // The child's report may fall anywhere before the parent's report.
                std::string out = p.out();
                auto at = out.find(c.report);
                ASSERT_NE(at, std::string::npos) << escape(out);
                EXPECT_LT(at, out.find("+++ Parent: Child Exited"));
                EXPECT_EQ(out.erase(at, std::string(c.report).size()), expected);
            } else {
                EXPECT_EQ(p.out(), expected);
                EXPECT_EQ(p.err(), c.report);
            }
        }
    }
}

// A child that dumps core is reported by its signal's number alone, without the core flag beside it.
TEST(RendezvousParent, ChildThatDumpsCoreIsReportedByItsSignalAlone)
{
    if (!core_dumps_land_in_cwd())
        GTEST_SKIP() << "no core dumps into the working directory here";
    TempDir dir;
    dir.script("rendezvous-child", kAbortWithCore);
    Process p(Options{.argv = {"rendezvous-parent"}, .cwd = dir.path(), .sink = Sink::File});
    ASSERT_EQ(p.finish(10s), Exit::with_code(1)) << "the child never became ready";
    EXPECT_EQ(p.out(), "+++ Parent: My PID: " + std::to_string(p.pid()) + "\n" + kWaiting +
                           "+++ Parent: Child Exited due to signal: 6\n");
    EXPECT_EQ(p.err(), "");
    // The dump really was written, beside the stand-in.
    auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 2) << "no core file in " << dir.path();
}

// Each readiness signal is sent with its sender's handler already in place, and none is lost:
// - to a wait that begins late: the parent's wait starts 100 ms after it has tested its flag, time
//   enough for the child to start and signal, so the signal must be held pending until the wait;
// - to a split that returns late: the parent comes back from it 300 ms late, after the child has
//   signalled, so its handler and mask must be in place before the split.
// Each delay alone, as together the late split sets the flag before the late wait could lose it;
// a case each, so that they run side by side.
class ReadinessSurvives : public testing::TestWithParam<const char *> {};

TEST_P(ReadinessSurvives, ALateWaitOrSplit)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    TempDir dir;
    const std::string log = dir.path() + "/trace";
    Options o = parent(Sink::Terminal);
    o.faults = GetParam();
    o.trace = log;
    Process p(o);
    ASSERT_TRUE(p.wait_for(kReady, 3s)) << "the readiness signal was lost";
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    pid_t child = printed_child_pid(p.out());
    ASSERT_GT(child, 0);
    EXPECT_EQ(kills(log, child), std::vector<std::string>{kill_line(SIGUSR1, p.pid(), "caught")});
    EXPECT_EQ(kills(log, p.pid()), std::vector<std::string>{kill_line(SIGUSR1, child, "caught")});
    EXPECT_TRUE(p.out().ends_with(kChildDone + "+++ Parent: Child Exited Normally: 0\n")) << escape(p.out());
}

INSTANTIATE_TEST_SUITE_P(RendezvousParent, ReadinessSurvives, testing::Values("wait-delay=100", "fork-delay=300"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('-')) + "_delay";
                         });

TEST(RendezvousParent, ForkFailureIsReported)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    Process p(Options{.argv = {"rendezvous-parent"}, .cwd = bin_dir(), .faults = "fork=EAGAIN"});
    ASSERT_EQ(p.finish(), Exit::with_code(1));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "fork: Resource temporarily unavailable\n");
}

// Started by a parent that ignores SIGUSR1, the child waits until someone else releases it.
TEST(RendezvousChild, WaitsForAnyoneToReleaseIt)
{
    signal(SIGUSR1, SIG_IGN);
    for (Sink sink : {Sink::Terminal, Sink::Pipe}) {
        Process c(Options{.argv = {"rendezvous-child"}, .sink = sink});
        ASSERT_TRUE(wait_handler(c.pid(), SIGUSR1));
        ASSERT_TRUE(wait_state(c.pid(), 'S'));
        const std::string before = child_first(c.pid(), getpid()) + kChildWaiting;
        if (sink == Sink::Terminal) {
            ASSERT_TRUE(c.wait_for(kChildWaiting));
        }
        EXPECT_EQ(c.out(), sink == Sink::Terminal ? before : "") << "a pipe gets nothing before the end";
        c.send(SIGUSR1);
        ASSERT_EQ(c.finish(), Exit::with_code(0));
        EXPECT_EQ(c.out(), before + received(c.pid()) + kChildDone);
    }
    signal(SIGUSR1, SIG_DFL);
}

// The readiness signal comes only once the child's handler is installed, and an answer sent at
// once is not lost: with the fault library the wait begins 100 ms late, so the answer comes between
// the child's test of its flag and its wait, and must be held pending until the wait.
TEST(RendezvousChild, ReadinessSignalFollowsItsHandler)
{
    TempDir dir;
    const std::string log = dir.path() + "/trace";
    Options o{.argv = {"rendezvous-child"}};
    if (faults_available()) {
        o.faults = "wait-delay=100";
        o.trace = log;
    }
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before the reader thread exists, so it inherits the mask
    Process c(o);
    timespec limit = {10, 0};
    siginfo_t info{};
    ASSERT_EQ(sigtimedwait(&usr1, &info, &limit), SIGUSR1);
    EXPECT_EQ(info.si_pid, c.pid());
    EXPECT_TRUE(catches(c.pid(), SIGUSR1));
    c.send(SIGUSR1);
    EXPECT_EQ(c.finish(3s), Exit::with_code(0)) << "the answer was lost";
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    EXPECT_EQ(c.out(), child_first(c.pid(), getpid()) + kChildWaiting + received(c.pid()) + kChildDone);
    if (faults_available()) {
        EXPECT_EQ(kills(log, c.pid()), std::vector<std::string>{kill_line(SIGUSR1, getpid(), "caught")});
    }
}
