// lifeline's record of calls that a signal, a stop or the end of their thread
// cuts short, and of children made to run untraced: each event is what the
// program's call did, and the command runs as it would without lifeline.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace proctest;
using json = nlohmann::json;

namespace {

#define NEEDS_TRACING()                                                                            \
    if (!tracing_possible())                                                                       \
    GTEST_SKIP() << "this system does not let a process trace its child under a seccomp filter"

// The command under lifeline, its JSON Lines and picture written into dir.
Options traced(const TempDir &dir, std::vector<std::string> command)
{
    std::vector<std::string> argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o", dir.path() + "/picture",
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return Options{.argv = argv};
}

// The run's events; the command's process is the first one seen.
struct Trace {
    std::vector<json> events;
    pid_t root() const { return events.empty() ? 0 : events.front().at("pid").get<pid_t>(); }
    std::vector<json> of(pid_t pid, const std::string &kind) const
    {
        std::vector<json> r;
        for (const json &e : events)
            if (e.at("pid") == pid && e.at("event") == kind)
                r.push_back(e);
        return r;
    }
    std::vector<json> blocks(pid_t pid, const std::string &call) const
    {
        std::vector<json> r;
        for (const json &e : of(pid, "block"))
            if (e.at("call") == call)
                r.push_back(e);
        return r;
    }
};

Trace read_trace(const TempDir &dir)
{
    Trace t;
    std::ifstream in(dir.path() + "/run.jsonl");
    std::string line;
    while (std::getline(in, line))
        t.events.push_back(json::parse(line));
    EXPECT_FALSE(t.events.empty());
    return t;
}

// The process made by pid's first fork event; 0 if none.
pid_t forked(const Trace &t, pid_t pid)
{
    for (const json &e : t.of(pid, "fork"))
        if (e.value("ok", false))
            return e.at("child").get<pid_t>();
    return 0;
}

std::string fixture(const char *name) { return std::string(FIXTURE_DIR) + "/" + name; }

// What the program makes without lifeline: its output and status.
std::pair<std::string, std::optional<Exit>> untraced(std::vector<std::string> command)
{
    Process p(Options{.argv = command});
    std::optional<Exit> status = p.finish();
    return {p.out(), status};
}

TEST(LifelineCallEvents, AChildMadeUntracedRunsAsWithoutLifelineAndIsTraced)
{
    NEEDS_TRACING();
    for (const char *call : {"clone", "clone3"}) {
        SCOPED_TRACE(call);
        std::vector<std::string> command = {fixture("clones-untraced"), call};
        auto [out, status] = untraced(command);
        ASSERT_EQ(status, Exit::with_code(3));
        ASSERT_EQ(out, "child: flags kept\nparent: flags kept\n");

        TempDir dir;
        Process p(traced(dir, command));
        EXPECT_EQ(p.finish(), status);
        EXPECT_EQ(p.out(), out);
        Trace t = read_trace(dir);
        pid_t child = forked(t, t.root());
        ASSERT_NE(child, 0);
        std::string written;
        for (const json &w : t.of(child, "write"))
            written += w.at("data").get<std::string>();
        EXPECT_EQ(written, "child: flags kept\n");
        auto exits = t.of(child, "exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].value("code", -1), 3);
    }
}

// Four threads write a megabyte at a time while the process ends or another of
// its threads execs: their writes cut short reached the output, and so they are in the record.
TEST(LifelineCallEvents, WritesCutOffByTheirThreadsEndAreAllRecorded)
{
    NEEDS_TRACING();
    for (const char *how : {"exit", "exec", "exec-by-thread"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        Process p(traced(dir, {fixture("writes-while-ending"), how}));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        Trace t = read_trace(dir);
        long long recorded = 0;
        int unknown = 0;
        for (const json &w : t.of(t.root(), "write")) {
            if (w.at("fd") != 1)
                continue;
            if (!w.value("result_known", true))
                ++unknown;
            else if (w.at("bytes").get<long long>() > 0)
                recorded += w.at("bytes").get<long long>();
        }
        // A thread that the ending kills may end before its exit stop, on a slow machine
        // (seen under the sanitizers): its write is there, its result said to be unknown.
        if (unknown == 0)
            EXPECT_EQ(recorded, static_cast<long long>(p.out().size()));
        else
            EXPECT_LE(recorded, static_cast<long long>(p.out().size()));
    }
}

// What the fixture's call returned to it, and what the record says of it.
TEST(LifelineCallEvents, ACallCutShortByASignalIsRecordedAsItReturned)
{
    NEEDS_TRACING();
    struct {
        const char *mode;
        std::string out;
        json writes;       // to the full pipe: bytes and error, or bytes and data
        json waits;       // the command's: ok, error or the child's status
        json interrupted;  // of each wait4 Block of the command
        int fd = 9;        // the full pipe's descriptor
    } cases[] = {
        {"write-eintr", "write: -1 EINTR\n", {{{"bytes", -1}, {"error", "EINTR"}}}, json::array(), json::array()},
        {"write-restart", "write: 7\n", {{{"bytes", 7}}}, json::array(), json::array()},
        // On standard error, whose stream is read at the write's start: the bytes
        // recorded are those the restarted write took, as the handler left them.
        {"write-changed", "write: 7\n", {{{"bytes", 7}, {"data", "changed"}}}, json::array(), json::array(), 2},
        {"wait-handler", "handled\nwaited: the child, exit 7\n", json::array(), {{{"status", {{"exit", 7}}}}},
         {false}},
        {"wait-killed", "", json::array(), json::array(), {true}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> command = {fixture("interrupted-calls"), c.mode};
        auto [out, status] = untraced(command);
        ASSERT_EQ(out, c.out);

        TempDir dir;
        Process p(traced(dir, command));
        std::optional<Exit> traced_status = p.finish();
        EXPECT_EQ(p.out(), out);
        if (status && status->exited) {
            EXPECT_EQ(traced_status, status);
        }
        Trace t = read_trace(dir);
        json writes = json::array(), waits = json::array(), interrupted = json::array();
        for (const json &w : t.of(t.root(), "write")) {
            if (w.at("fd") != c.fd)
                continue;
            json seen = {{"bytes", w.at("bytes")}};
            if (w.contains("error"))
                seen["error"] = w.at("error");
            if (c.fd != 9)
                seen["data"] = w.at("data");
            writes.push_back(seen);
        }
        for (json w : t.of(t.root(), "wait")) {
            for (const char *f : {"t", "pid", "event", "child"})
                w.erase(f);
            waits.push_back(w);
        }
        for (const json &b : t.blocks(t.root(), "wait4"))
            interrupted.push_back(b.at("interrupted"));
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(interrupted, c.interrupted);
    }
}

// A grandchild is stopped in its sleep and a child in its wait, each continued
// once its parent has seen it stopped: each call goes on as one Block with the stop in it.
TEST(LifelineCallEvents, AStoppedSleepOrWaitIsOneCallWithTheStopInIt)
{
    NEEDS_TRACING();
    std::vector<std::string> command = {fixture("interrupted-calls"), "stop-me"};
    auto [out, status] = untraced(command);
    ASSERT_EQ(out, "child: exit 5\n");
    TempDir dir;
    Process p(traced(dir, command));
    EXPECT_EQ(p.finish(), status);
    EXPECT_EQ(p.out(), out);

    Trace t = read_trace(dir);
    pid_t waiter = forked(t, t.root());
    pid_t sleeper = forked(t, waiter);
    ASSERT_NE(sleeper, 0);
    for (auto [pid, call] : {std::pair{sleeper, "clock_nanosleep"}, std::pair{waiter, "wait4"}}) {
        SCOPED_TRACE(call);
        std::vector<json> blocks;
        for (const json &b : t.blocks(pid, call))
            if (!b.contains("tid"))  // the main thread's
                blocks.push_back(b);
        ASSERT_EQ(blocks.size(), 1u);
        const json &b = blocks[0];
        EXPECT_FALSE(b.at("interrupted").get<bool>());
        ASSERT_EQ(b.at("stopped").size(), 1u);
        const json &stop = b.at("stopped")[0];
        EXPECT_LE(b.at("t").get<double>(), stop[0].get<double>());
        EXPECT_LE(stop[0].get<double>(), stop[1].get<double>());
        EXPECT_LE(stop[1].get<double>(), b.at("end").get<double>());
    }
    EXPECT_NE(read_file(dir.path() + "/picture").find(", stopped "), std::string::npos);
}

}  // namespace
