// usr1-then-quit and interrupt-hello: signals from a parent to its spinning child,
// and a handler that answers every interrupt while the program greets.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

using namespace proctest;

namespace {

const std::string kChildFirst = "CHILD: I am about to start looping here..\n";
const std::string kParentFirst = "PARENT: I am in parent process now...\n";
const std::string kSendUsr1 = "\nPARENT: sending SIGUSR1\n\n";
const std::string kSendQuit = "\nPARENT: sending SIGQUIT\n\n";
const std::string kGotUsr1 = "CHILD: I have received a SIGUSR1\n";
const std::string kKilled = "CHILD: My DADDY has just Killed me!!!\n";

const std::string kHello = " hello \n";
const std::string kOuch = "OUCH !\n";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Lateness allowed to a loaded two-core machine, from the start of a run: less than one
// three-second sleep of usr1-then-quit, so that a sleep made twice over cannot pass.
constexpr double kLate = 2.5;
// Lateness allowed to the parent's last sleep, measured from the line written just before
// it, whose arrival is known: less than a second, so that a sleep one second longer fails.
constexpr double kLastPauseLate = 0.9;

std::string times(int n, const std::string &s)
{
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// Both first lines, each an empty line and its text, in either order; in a terminal
// the two processes' writes may interleave, so only the lines are compared.
void expect_first_lines(const std::string &start)
{
    auto got = lines(start);
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = {"", "", kChildFirst.substr(0, kChildFirst.size() - 1),
                                           kParentFirst.substr(0, kParentFirst.size() - 1)};
    EXPECT_EQ(got, want) << escape(start);
    EXPECT_TRUE(start.starts_with("\n") && start.ends_with("\n")) << escape(start);
}

// Seconds the process has spent running or waiting to run; unlike its processor time,
// this does not depend on how many others compete for the processors.
std::optional<double> runnable_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting))
        return std::nullopt;  // a kernel without scheduler statistics
    return static_cast<double>(on_cpu + waiting) / 1e9;
}

}  // namespace

// With the fault library each announcement is held 300 ms half-way through: the child's answer
// still follows it whole, as each signal is sent only once it has been announced.
TEST(Usr1ThenQuit, TerminalRunFollowsTheTimelineWithABusyChild)
{
    Process p(Options{.argv = {"usr1-then-quit"}, .sink = Sink::Terminal,
                      .faults = faults_available() ? "puts-delay=300@26" : ""});
    auto child = wait_child(p.pid());
    ASSERT_TRUE(child);
    ASSERT_TRUE(p.wait_for(kChildFirst));
    const double cpu_start = cpu_seconds(*child);
    const auto runnable_start = runnable_seconds(*child);
    ASSERT_TRUE(p.wait_for(kKilled));

    // The ended child stays a zombie until its parent ends about three seconds later.
    ASSERT_TRUE(wait_state(*child, 'Z', 5s));
    const double zombie_at = since(p.started());
    // A zombie keeps its final counts.
    const double cpu_used = cpu_seconds(*child) - cpu_start;
    const auto runnable_end = runnable_seconds(*child);
    bool stayed_zombie = true;
    std::optional<Exit> parent;
    while (!(parent = p.wait_exit(5ms)) && since(p.started()) < 20)
        stayed_zombie = stayed_zombie && state_of(*child) == 'Z';
    const double ended_at = since(p.started());
    ASSERT_EQ(parent, Exit::with_code(0));
    EXPECT_TRUE(stayed_zombie);
    EXPECT_EQ(p.orphan_exits(1)[*child], Exit::with_code(0));
    ASSERT_TRUE(p.wait_eof());

    std::string out = p.out();
    auto at = out.find(kSendUsr1);
    ASSERT_NE(at, std::string::npos) << escape(out);
    expect_first_lines(out.substr(0, at));
    EXPECT_EQ(out.substr(at), kSendUsr1 + kGotUsr1 + kSendQuit + kKilled);

    auto first = p.arrival(kParentFirst), usr1 = p.arrival(kSendUsr1), got = p.arrival(kGotUsr1),
         quit = p.arrival(kSendQuit), child_first = p.arrival(kChildFirst);
    ASSERT_TRUE(first && usr1 && got && quit && child_first);
    EXPECT_LT(*first, 2.5);
    EXPECT_LT(*child_first, 2.5);
    EXPECT_LT(*got - *usr1, 1.0);
    EXPECT_LT(zombie_at - *quit, 1.0);
    // Each of the three sleeps, the last before the parent ends included, bounded from the start,
    // which came before them all: a late read can shrink or stretch the gap between two lines.
    // Above by less than a sleep, so that one made twice over cannot pass for load.
    EXPECT_GT(*usr1, 3.0);
    EXPECT_LT(*usr1, 3.0 + kLate) << "the first sleep lasted more than three seconds";
    EXPECT_GT(*quit, 6.0);
    EXPECT_LT(*quit, 6.0 + kLate) << "the second sleep lasted more than three seconds";
    EXPECT_GT(ended_at, 9.0);
    EXPECT_LT(ended_at, 9.0 + kLate) << "the last sleep lasted more than three seconds";
    EXPECT_LT(ended_at - *quit, 3.0 + kLastPauseLate) << "the last sleep lasted more than three seconds";

    // Spinning, never sleeping: it wants a processor all the time. What it gets depends on
    // the other tests sharing the processors, so the bound on its processor time is low.
    const double wall = *quit - *child_first;
    if (runnable_start && runnable_end) {
        const double runnable = *runnable_end - *runnable_start;
        EXPECT_GT(runnable, 0.8 * wall) << runnable << " s runnable in " << wall << " s";
    }
    // Under the repeated runs on two loaded cores it gets as little as 7%; a child that
    // sleeps or pauses instead of spinning gets next to nothing.
    EXPECT_GT(cpu_used, 0.02 * wall) << cpu_used << " s of processor time in " << wall << " s";
}

TEST(Usr1ThenQuit, RedirectedEachProcessWritesItsLinesAtItsEnd)
{
    Process p({"usr1-then-quit"}, Sink::File);
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    const std::string child_block = "\n" + kChildFirst + kGotUsr1 + kKilled;
    const std::string parent_block = "\n" + kParentFirst + kSendUsr1 + kSendQuit;
    EXPECT_EQ(p.out(), child_block + parent_block);
    EXPECT_EQ(p.err(), "");
    auto child_written = p.arrival(kChildFirst), parent_written = p.arrival(kParentFirst);
    ASSERT_TRUE(child_written && parent_written);
    EXPECT_GT(*child_written, 5.9) << "the child's lines were written before its end";
    EXPECT_LT(*child_written, 6.0 + kLate);
    EXPECT_GT(*parent_written, 8.9) << "the parent's lines were written before its end";
    EXPECT_LT(*parent_written, 9.0 + kLate) << "the last sleep lasted more than three seconds";
    // The child's lines leave as SIGQUIT ends it, which the parent sends just before its last sleep.
    EXPECT_LT(*parent_written - *child_written, 3.0 + kLastPauseLate) << "the last sleep lasted more than three seconds";
}

// A SIGUSR1 by hand is answered again; a SIGQUIT by hand ends the child early, and the
// parent's later signals change nothing.
TEST(Usr1ThenQuit, SignalsSentToTheChildByHand)
{
    Process p({"usr1-then-quit"}, Sink::Terminal);
    auto child = wait_child(p.pid());
    ASSERT_TRUE(child);
    ASSERT_TRUE(p.wait_for(kGotUsr1));
    kill(*child, SIGUSR1);
    ASSERT_TRUE(p.wait_for(kGotUsr1, 2s, Stream::Out, 2));
    EXPECT_NE(state_of(*child), 'Z');
    kill(*child, SIGQUIT);
    ASSERT_TRUE(p.wait_for(kKilled, 2s));
    ASSERT_TRUE(wait_state(*child, 'Z', 2s));
    ASSERT_EQ(p.out().find(kSendQuit), std::string::npos) << "too slow: the parent's SIGQUIT came first";

    ASSERT_EQ(p.wait_exit(), Exit::with_code(0));
    const double ended_at = since(p.started());
    ASSERT_TRUE(p.wait_eof());
    EXPECT_EQ(p.orphan_exits(1)[*child], Exit::with_code(0));
    std::string out = p.out();
    auto at = out.find(kSendUsr1);
    ASSERT_NE(at, std::string::npos) << escape(out);
    EXPECT_EQ(out.substr(at), kSendUsr1 + kGotUsr1 + kGotUsr1 + kKilled + kSendQuit);
    // The signals by hand end no sleep of the parent's, which handles none.
    auto quit = p.arrival(kSendQuit);
    ASSERT_TRUE(quit);
    EXPECT_GT(*quit, 6.0) << "the parent's sleeps were cut short";
    EXPECT_LT(*quit, 6.0 + kLate);
    EXPECT_GT(ended_at, 9.0) << "the parent's last sleep was cut short";
    EXPECT_LT(ended_at, 9.0 + kLate) << "the last sleep lasted more than three seconds";
    EXPECT_LT(ended_at - *quit, 3.0 + kLastPauseLate) << "the last sleep lasted more than three seconds";
}

// The child holds both signals while it prints its first line, and each handler holds the other's
// signal while it prints. The fault library holds the first line and the SIGUSR1 answer 300 ms
// half-way: a SIGUSR1 sent meanwhile is answered after the first line, a SIGQUIT sent while the
// answer is held ends the child only once the answer is whole.
TEST(Usr1ThenQuit, SignalsByHandWaitUntilTheLineBeingPrintedIsWhole)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    TempDir dir;
    const std::string log = dir.path() + "/trace";
    Process p(Options{.argv = {"usr1-then-quit"}, .sink = Sink::File,
                      .faults = "puts-delay=300@43,puts-delay=300@33", .trace = log});
    auto child = wait_child(p.pid());
    ASSERT_TRUE(child);
    auto held = [&](const std::string &call) {
        return eventually([&] {
            auto calls = traced(log, *child);
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        }, 5s);
    };
    ASSERT_TRUE(held("puts 43 held"));
    kill(*child, SIGUSR1);
    ASSERT_TRUE(held("puts 33 held"));
    kill(*child, SIGQUIT);
    ASSERT_TRUE(wait_state(*child, 'Z', 5s));
    // The parent's timeline is not what this case is about.
    p.send(SIGKILL);
    ASSERT_EQ(p.finish(), Exit::by_signal(SIGKILL));
    EXPECT_EQ(p.orphan_exits(1)[*child], Exit::with_code(0));
    EXPECT_EQ(escape(p.out()), escape("\n" + kChildFirst + kGotUsr1 + kKilled));
}

// A quit or an interrupt from the keyboard reaches both processes; only the child handles SIGQUIT.
TEST(Usr1ThenQuit, KeyboardSignalsReachBothProcesses)
{
    struct Case {
        int sig;
        Exit child;
        std::string tail;
    } cases[] = {{SIGQUIT, Exit::with_code(0), kKilled}, {SIGINT, Exit::by_signal(SIGINT), ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        TempDir dir;  // for a core file, should the limits allow one
        Process p(Options{.argv = {"usr1-then-quit"}, .cwd = dir.path(), .sink = Sink::Terminal});
        auto child = wait_child(p.pid());
        ASSERT_TRUE(child);
        ASSERT_TRUE(p.wait_for(kChildFirst) && p.wait_for(kParentFirst));
        ASSERT_TRUE(wait_state(p.pid(), 'S'));
        p.send_group(c.sig);
        auto parent = p.wait_exit(2s);
        ASSERT_TRUE(parent);
        EXPECT_FALSE(parent->exited);
        EXPECT_EQ(parent->signal, c.sig);
        EXPECT_EQ(p.orphan_exits(1)[*child], c.child);
        ASSERT_TRUE(p.wait_eof());
        std::string out = p.out();
        ASSERT_TRUE(out.ends_with(c.tail)) << escape(out);
        expect_first_lines(out.substr(0, out.size() - c.tail.size()));
    }
}

TEST(Usr1ThenQuit, ForkFailureIsReported)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    Process p(Options{.argv = {"usr1-then-quit"}, .faults = "fork=EAGAIN"});
    ASSERT_EQ(p.finish(), Exit::with_code(1));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "fork: Resource temporarily unavailable\n");
}

TEST(InterruptHello, WithoutInterruptsGreetsFiveTimesASecondApart)
{
    Process tty({"interrupt-hello"}, Sink::Terminal);
    Process file({"interrupt-hello"}, Sink::File);
    ASSERT_EQ(tty.wait_exit(), Exit::with_code(0));
    const double ended_at = since(tty.started());
    ASSERT_EQ(file.finish(), Exit::with_code(0));
    ASSERT_TRUE(tty.wait_eof());

    EXPECT_EQ(tty.out(), times(5, kHello));
    std::vector<double> at;
    for (int n = 1; n <= 5; ++n)
        at.push_back(tty.arrival(kHello, n).value_or(-100));
    at.push_back(ended_at);
    EXPECT_LT(at[0], 2.0);
    // Bounded on both sides: below from the start, which a late read cannot undercut; above
    // from the line before, so that a pause twice as long must not pass for load.
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GT(at[i], double(i) - 0.02) << "pause " << i << " was cut short";
        EXPECT_LT(at[i] - at[i - 1], 1.9) << "pause " << i;
    }

    EXPECT_EQ(file.out(), times(5, kHello));
    // Written at the end, after the five pauses, the last included: the terminal's run beside it
    // bounds each pause, this their sum, from the start.
    EXPECT_GT(file.arrival(kHello).value_or(0), 4.9) << "written before the end";
    EXPECT_LT(file.arrival(kHello).value_or(100), 6.5) << "the pauses lasted more than five seconds";
}

// One interrupt in the first pause, one in the last: each answered at once, each pause cut short.
// With the fault library each pause begins 100 ms after its greeting, so the interrupt, sent as
// the greeting arrives, comes before the pause: it must be held pending until the pause, not
// handled before it (which would leave the pause whole).
TEST(InterruptHello, InterruptsInTheFirstAndTheLastPause)
{
    Process p(Options{.argv = {"interrupt-hello"}, .sink = Sink::Terminal,
                      .faults = faults_available() ? "wait-delay=100" : ""});
    ASSERT_TRUE(p.wait_for(kHello));
    auto sent = since(p.started());
    p.send(SIGINT);
    ASSERT_TRUE(p.wait_for(kHello, 5s, Stream::Out, 2));
    EXPECT_LT(p.arrival(kOuch).value_or(100) - sent, 0.7);
    EXPECT_LT(p.arrival(kHello, 2).value_or(100) - sent, 0.7) << "the first pause was not cut short";

    ASSERT_TRUE(p.wait_for(kHello, 10s, Stream::Out, 5));
    sent = since(p.started());
    p.send(SIGINT);
    ASSERT_EQ(p.wait_exit(), Exit::with_code(0));
    EXPECT_LT(since(p.started()) - sent, 0.7) << "the last pause was not cut short";
    ASSERT_TRUE(p.wait_eof());
    EXPECT_EQ(p.out(), kHello + kOuch + times(4, kHello) + kOuch);
}

// An interrupt that comes while a greeting is half written (the fault library holds each greeting
// 300 ms half-way through its puts) is answered after that greeting, and cuts the pause after it
// short: five greetings, each with its answer, in about a third of the time.
TEST(InterruptHello, InterruptDuringAGreetingCutsThePauseAfterIt)
{
    if (!faults_available())
        GTEST_SKIP() << "fault injection needs a build without sanitizers";
    constexpr double kHeld = 0.3;
    for (Sink sink : {Sink::Terminal, Sink::File}) {
        SCOPED_TRACE(sink == Sink::File ? "file" : "terminal");
        TempDir dir;
        const std::string log = dir.path() + "/trace";
        Process p(Options{.argv = {"interrupt-hello"}, .sink = sink, .faults = "puts-delay=300@8", .trace = log});
        for (int n = 1; n <= 5; ++n) {
            ASSERT_TRUE(eventually([&] {
                auto calls = traced(log, p.pid());
                return std::count(calls.begin(), calls.end(), "puts 8 held") >= n;
            }, 5s)) << "greeting " << n;
            p.send(SIGINT);
        }
        ASSERT_EQ(p.wait_exit(5s), Exit::with_code(0));
        const double took = since(p.started());
        ASSERT_TRUE(p.wait_eof());
        EXPECT_EQ(p.out(), times(5, kHello + kOuch));
        // Five whole pauses would add five seconds.
        EXPECT_LT(took, 5 * kHeld + 1.5);
        if (sink == Sink::Terminal) {
            for (int n = 2; n <= 5; ++n)
                EXPECT_LT(p.arrival(kHello, n).value_or(100) - p.arrival(kOuch, n - 1).value_or(0), kHeld + 0.5)
                    << "pause " << n - 1 << " was not cut short";
        }
    }
}

// Redirected, the answer still follows the greeting printed before the interrupt, and it does not
// push the buffer out: nothing is written before the end, four whole pauses after the interrupt.
TEST(InterruptHello, RedirectedOutputKeepsThePrintedOrder)
{
    for (Sink sink : {Sink::File, Sink::Pipe}) {
        SCOPED_TRACE(sink == Sink::File ? "file" : "pipe");
        Process p({"interrupt-hello"}, sink);
        // Nothing arrives before the end: the first sleep after the handler is in place is the first pause.
        ASSERT_TRUE(eventually([&] { return catches(p.pid(), SIGINT) && state_of(p.pid()) == 'S'; }));
        const double sent = since(p.started());
        p.send(SIGINT);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        EXPECT_EQ(p.out(), kHello + kOuch + times(4, kHello));
        EXPECT_LT(since(p.started()), 4.8) << "the pause was not cut short";
        EXPECT_GT(p.arrival(kHello).value_or(0) - sent, 3.5) << "written before the end";
    }
}

// Interrupts without let-up: merged, never more answers than signals, each answer a
// whole line of its own, greetings intact, and every pause ended early.
TEST(InterruptHello, BurstOfInterrupts)
{
    for (Sink sink : {Sink::Terminal, Sink::File}) {
        SCOPED_TRACE(sink == Sink::File ? "file" : "terminal");
        Process p({"interrupt-hello"}, sink);
        if (sink == Sink::Terminal)
            ASSERT_TRUE(p.wait_for(kHello));
        else
            ASSERT_TRUE(eventually([&] { return catches(p.pid(), SIGINT) && state_of(p.pid()) == 'S'; }));
        const auto burst = Clock::now();
        int sent = 0;
        std::optional<Exit> e;
        while (!(e = p.wait_exit(1ms)) && since(burst) < 20) {
            p.send(SIGINT);
            ++sent;
        }
        ASSERT_EQ(e, Exit::with_code(0));
        EXPECT_LT(since(burst), 2.5) << "pauses were not cut short";
        ASSERT_TRUE(p.wait_eof());

        std::string out = p.out();
        EXPECT_TRUE(out.starts_with(kHello) && out.ends_with("\n")) << escape(out);
        for (auto &line : lines(out))
            EXPECT_TRUE(line == " hello " || line == "OUCH !") << escape(line);
        EXPECT_EQ(count(out, kHello), 5);
        EXPECT_GE(count(out, kOuch), 1);
        EXPECT_LE(count(out, kOuch), sent);
    }
}
