// rendezvous-parent and rendezvous-child: the readiness signal, the answer, the report.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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
    for (size_t i = 0; i + 1 < 5; ++i)
        EXPECT_LT(pos(expected[i]), pos(expected[i + 1]));
    EXPECT_LT(pos(child_first(child, p.pid())), pos(kReady));
    EXPECT_LT(pos(child_first(child, p.pid())), pos(kChildWaiting));
    // The run ends with the sending line, the child's two last lines and the report.
    EXPECT_EQ(pos(kSending), 6);
    EXPECT_EQ(pos(received(child)), 7);
    EXPECT_EQ(pos(kChildDone), 8);
    EXPECT_EQ(pos(expected.back()), 9);

    auto slept = p.arrival(kSleeping), sent = p.arrival(kSending);
    ASSERT_TRUE(slept && sent);
    EXPECT_GT(*sent - *slept, 4.8);
    EXPECT_LT(*sent - *slept, 7.0);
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
    auto killed = Clock::now();
    kill(*child, SIGKILL);
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    // The child's end does not cut the five-second sleep short.
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - killed).count(), 3.0);
    std::string out = p.out();
    EXPECT_NE(out.find(kSending + "+++ Parent: Child Exited due to signal: 9\n"), std::string::npos) << escape(out);
}

TEST(RendezvousParent, SignalFromElsewhereEndsTheSleepEarly)
{
    Process p(parent(Sink::Terminal));
    ASSERT_TRUE(p.wait_for(kSleeping));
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

// The readiness signal comes only once the child's handler is installed.
TEST(RendezvousChild, ReadinessSignalFollowsItsHandler)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before the reader thread exists, so it inherits the mask
    Process c(Options{.argv = {"rendezvous-child"}});
    timespec limit = {10, 0};
    siginfo_t info{};
    ASSERT_EQ(sigtimedwait(&usr1, &info, &limit), SIGUSR1);
    EXPECT_EQ(info.si_pid, c.pid());
    EXPECT_TRUE(catches(c.pid(), SIGUSR1));
    c.send(SIGUSR1);
    EXPECT_EQ(c.finish(), Exit::with_code(0));
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}
