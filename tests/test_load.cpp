// Many instances at once, each still exact: the races the programs live on must
// hold under load, not only when the machine is idle.
#include "proctest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace proctest;

namespace {

using Processes = std::vector<std::unique_ptr<Process>>;

// Collects every exit as it happens, so that each process's own run time is known.
std::vector<double> run_times(Processes &ps, std::chrono::seconds timeout)
{
    // A value of -1 marks a process not yet seen to end. One still running at the deadline keeps
    // it, so a caller's lower bound on the run time fails for it too.
    std::vector<double> took(ps.size(), -1);
    auto deadline = Clock::now() + timeout;
    size_t left = ps.size();
    while (left && Clock::now() < deadline) {
        for (size_t i = 0; i < ps.size(); ++i)
            if (took[i] < 0 && ps[i]->wait_exit(0ms)) {
                // Noted on the first pass that finds the process ended, so the figure can exceed
                // the true run time by the length of a polling round, but never fall short of it.
                took[i] = std::chrono::duration<double>(Clock::now() - ps[i]->started()).count();
                --left;
            }
        std::this_thread::sleep_for(2ms);
    }
    return took;
}

}  // namespace

TEST(Load, ConcurrentRendezvousRunsAllComplete)
{
    Processes ps;
    for (int i = 0; i < 32; ++i)
        ps.push_back(std::make_unique<Process>(Options{.argv = {"rendezvous-parent"}, .cwd = bin_dir(), .sink = Sink::File}));
    // All exits are timed before any output is checked, so that a slow check of one run cannot
    // inflate the time of another.
    auto took = run_times(ps, 30s);
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(ps[i]->wait_eof(10s));
        EXPECT_EQ(ps[i]->exit_status(), Exit::with_code(0));
        EXPECT_EQ(count(ps[i]->out(), "+++ Parent: Child Exited Normally: 0\n"), 1);
        EXPECT_EQ(count(ps[i]->out(), "Received USR1\n"), 1);
        EXPECT_LT(took[i], 10.0) << "twice its normal five seconds";
        EXPECT_GT(took[i], 4.9);
    }
}

TEST(Load, RendezvousChildReleasedOnceByASignalStorm)
{
    signal(SIGUSR1, SIG_IGN);  // the child's readiness signal comes to this process
    Process c(Options{.argv = {"rendezvous-child"}, .sink = Sink::Pipe});
    // The default action of SIGUSR1 ends a process, so the storm may start only once the handler
    // is in place.
    ASSERT_TRUE(wait_handler(c.pid(), SIGUSR1));
    ASSERT_TRUE(wait_state(c.pid(), 'S'));
    for (int i = 0; i < 500; ++i)
        c.send(SIGUSR1);
    ASSERT_EQ(c.finish(), Exit::with_code(0));
    EXPECT_EQ(count(c.out(), "--- Child Finished Waiting --> exiting...\n"), 1);
    int received = count(c.out(), "Received USR1\n");
    // Ordinary signals do not queue: those sent while one is already pending merge with it, so 500
    // sends may give any number of lines from 1 to 500.
    EXPECT_GE(received, 1);
    EXPECT_LE(received, 500);
    EXPECT_EQ(lines(c.out()).back(), "--- Child Finished Waiting --> exiting...");
    signal(SIGUSR1, SIG_DFL);
}

TEST(Load, InterruptStormsNeverChangeTheGreetings)
{
    Processes ps;
    for (int i = 0; i < 16; ++i)
        ps.push_back(std::make_unique<Process>(Options{.argv = {"interrupt-hello"}, .sink = i % 2 ? Sink::File : Sink::Terminal}));
    for (auto &p : ps)
        ASSERT_TRUE(wait_handler(p->pid(), SIGINT));
    // Rounds of interrupts to every instance until each has ended.
    std::vector<int> sent(ps.size(), 0);
    auto deadline = Clock::now() + 20s;
    // Each round clears the flag and any live process sets it again, so the loop ends after a full
    // pass that finds none, or at the deadline.
    for (bool running = true; running && Clock::now() < deadline;) {
        running = false;
        for (size_t i = 0; i < ps.size(); ++i) {
            if (ps[i]->wait_exit(0ms))
                continue;
            running = true;
            // Both counters advance together, so after three rounds sent[i] is 60, the most
            // answers that instance could print.
            for (int k = 0; k < 20; ++k, ++sent[i])
                ps[i]->send(SIGINT);
        }
        std::this_thread::sleep_for(5ms);
    }
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ps[i]->finish(), Exit::with_code(0));
        std::string out = ps[i]->out();
        EXPECT_EQ(count(out, " hello \n"), 5);
        int ouch = count(out, "OUCH !\n");
        EXPECT_GE(ouch, 1);
        EXPECT_LE(ouch, sent[i]);
        // Nothing but whole greeting and answer lines.
        for (auto &line : lines(out))
            EXPECT_TRUE(line == " hello " || line == "OUCH !") << escape(line);
    }
}

TEST(Load, ConcurrentRedirectedTreesEachWriteTheirLines)
{
    Processes ps;
    for (int i = 0; i < 16; ++i)
        ps.push_back(std::make_unique<Process>(Options{.argv = {"laugh-tree"}, .sink = i % 2 ? Sink::File : Sink::Pipe}));
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ps[i]->finish(), Exit::with_code(0));
        std::string out = ps[i]->out();
        // A block is 4 + 3 + 3 + 7 = 17 bytes, so the total must be 136. With eight whole blocks
        // counted below, no room is left for a stray or torn line.
        EXPECT_EQ(out.size(), 8u * std::string("hee\nha\nho\nQuorl \n").size());
        EXPECT_EQ(count(out, "hee\nha\nho\nQuorl \n"), 8) << "eight whole blocks";
    }
}
