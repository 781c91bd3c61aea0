// lifeline's processes as they truly are: the parent that collects a child, a new
// process for a number that comes back, numbers from inside a PID namespace in
// lifeline's own, what an undumpable process keeps from it, and a file system
// served by a traced process, which lifeline must never wait on.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;
using json = nlohmann::json;

namespace {

const char *const kNoTracing = "this system does not let a process trace its child under a seccomp filter";
const char *const kUnshare = "/usr/bin/unshare";

// Whether a process may filter its calls and be traced by its parent here.
bool tracing_possible()
{
    static const bool possible = [] {
        pid_t child = fork();
        if (child < 0)
            return false;
        if (child == 0) {
            sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            sock_fprog prog = {1, &allow};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                _exit(1);
            raise(SIGSTOP);
            _exit(0);
        }
        int st = 0;
        while (waitpid(child, &st, WUNTRACED) < 0 && errno == EINTR) {
        }
        bool ok = WIFSTOPPED(st) && ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
        kill(child, SIGKILL);
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        return ok;
    }();
    return possible;
}

// lifeline's arguments that put every output into `dir`, then the command.
std::vector<std::string> lifeline_argv(const TempDir &dir, const std::vector<std::string> &command)
{
    std::vector<std::string> argv = {program("lifeline"),  "--json", dir.path() + "/run.jsonl",
                                     "-o",                 dir.path() + "/picture",
                                     "--trace",            dir.path() + "/run.trace.json",
                                     "--svg",              dir.path() + "/run.svg",
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// unshare's options for a PID namespace of its own, with its /proc when `proc`:
// a user namespace too when not root. Empty when no such namespace can be made here.
std::vector<std::string> pid_namespace(bool proc)
{
    std::vector<std::string> options = {"--pid", "--fork"};
    if (geteuid() != 0)
        options.insert(options.begin(), {"--user", "--map-root-user"});
    if (proc)
        options.push_back("--mount-proc");
    if (access(kUnshare, X_OK) != 0)
        return {};
    std::vector<std::string> probe = {kUnshare};
    probe.insert(probe.end(), options.begin(), options.end());
    probe.push_back("true");
    Process p(Options{.argv = probe});
    return p.finish() == Exit::with_code(0) ? options : std::vector<std::string>{};
}

const char *const kNoNamespace = "no PID namespace can be made here (unshare missing, or namespaces not allowed)";

std::vector<json> read_events(const std::string &path)
{
    std::vector<json> events;
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    std::string line;
    while (std::getline(in, line)) {
        json e = json::parse(line, nullptr, false);
        EXPECT_TRUE(e.is_object() && e.contains("pid") && e.contains("event")) << line;
        if (e.is_object())
            events.push_back(std::move(e));
    }
    return events;
}

std::vector<json> of(const std::vector<json> &events, std::string_view kind, pid_t pid = 0)
{
    std::vector<json> r;
    for (const json &e : events)
        if (e.value("event", "") == kind && (pid == 0 || e.value("pid", 0) == pid))
            r.push_back(e);
    return r;
}

// The processes that pid made, in order.
std::vector<pid_t> children(const std::vector<json> &events, pid_t pid)
{
    std::vector<pid_t> r;
    for (const json &e : of(events, "fork", pid))
        if (e.value("ok", false) && e.value("kind", "") != "thread")
            r.push_back(e.at("child").get<pid_t>());
    return r;
}

// The picture's summary row, wherever a legend puts it.
std::string summary(const std::string &picture)
{
    for (const std::string &row : lines(picture))
        if (row.find(" process, ") != std::string::npos || row.find(" processes, ") != std::string::npos)
            return row;
    return {};
}

// The picture's rows that end with `words`.
std::vector<std::string> rows_ending(const std::string &picture, const std::string &words)
{
    std::vector<std::string> r;
    for (const std::string &row : lines(picture))
        if (row.ends_with(words))
            r.push_back(row);
    return r;
}

}  // namespace

// The grandchild is made by its creator with CLONE_PARENT, so it is the command's
// child: it stays a zombie after its creator ends, until the command collects it.
TEST(LifelineProcesses, AChildMadeWithCloneParentIsItsRealParentsToCollect)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Options o{.argv = lifeline_argv(dir, {PROCESS_LIVES, "clone-parent"})};
    o.env["LC_ALL"] = "C";
    Process p(o);
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();

    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    ASSERT_FALSE(events.empty());
    const pid_t root = events.front().at("pid").get<pid_t>();
    ASSERT_EQ(children(events, root).size(), 1u);
    const pid_t creator = children(events, root).front();
    std::vector<json> made = of(events, "fork", creator);
    ASSERT_EQ(made.size(), 1u);
    const pid_t grandchild = made[0].at("child").get<pid_t>();
    EXPECT_EQ(made[0].value("parent", 0), root) << made[0];
    EXPECT_EQ(of(events, "fork", root)[0].value("parent", 0), root);

    // Its zombie span is the command's to end.
    json trace = json::parse(read_file(dir.path() + "/run.trace.json"));
    int zombies = 0;
    for (const json &e : trace["traceEvents"]) {
        if (e.value("cat", "") == "zombie" && e.value("pid", 0) == grandchild) {
            ++zombies;
            EXPECT_EQ(e["args"].value("parent", 0), root) << e;
        }
    }
    EXPECT_EQ(zombies, 1);
    // The command's wait closes the zombie's lane, still open after its creator ended.
    const std::string picture = read_file(dir.path() + "/picture");
    std::vector<std::string> collected =
        rows_ending(picture, " " + std::to_string(root) + " wait collected " + std::to_string(grandchild) + ": exit 7");
    ASSERT_EQ(collected.size(), 1u) << picture;
    const std::string lanes = collected[0].substr(0, collected[0].find_first_of("0123456789"));
    EXPECT_NE(lanes.find('\''), std::string::npos) << picture;
}

// In a PID namespace whose /proc lifeline sees, the command sets the namespace's
// last number back, so its second child gets the first one's number.
TEST(LifelineProcesses, ANumberThatComesBackIsANewProcessInEveryOutput)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    std::vector<std::string> ns = pid_namespace(true);
    if (ns.empty())
        GTEST_SKIP() << kNoNamespace;
    TempDir dir;
    std::vector<std::string> argv = {kUnshare};
    argv.insert(argv.end(), ns.begin(), ns.end());
    for (const std::string &a : lifeline_argv(dir, {PROCESS_LIVES, "comes-back"}))
        argv.push_back(a);
    Options o{.argv = argv};
    o.env["LC_ALL"] = "C";
    Process p(o);
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();

    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    ASSERT_FALSE(events.empty());
    const pid_t root = events.front().at("pid").get<pid_t>();
    std::vector<json> forks = of(events, "fork", root);
    ASSERT_EQ(forks.size(), 2u);
    const pid_t child = forks[0].at("child").get<pid_t>();
    ASSERT_EQ(forks[1].at("child").get<pid_t>(), child);
    EXPECT_FALSE(forks[0].contains("child_life"));
    EXPECT_EQ(forks[1].value("child_life", 0), 1);
    // Each life's exit and collection are told apart.
    std::vector<json> exits = of(events, "exit", child), waits = of(events, "wait", root);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0].value("code", -1), 3);
    EXPECT_FALSE(exits[0].contains("life"));
    EXPECT_EQ(exits[1].value("code", -1), 4);
    EXPECT_EQ(exits[1].value("life", 0), 1);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[1].value("child_life", 0), 1);

    const std::string row = summary(read_file(dir.path() + "/picture"));
    EXPECT_TRUE(row.starts_with("3 processes, ")) << row;
    // A track and a lane each.
    json trace = json::parse(read_file(dir.path() + "/run.trace.json"));
    std::set<long long> tracks;
    for (const json &e : trace["traceEvents"])
        if (e.value("name", "") == "process_name" &&
            e["args"].value("name", "").starts_with(std::to_string(child) + " "))
            tracks.insert(e.at("pid").get<long long>());
    EXPECT_EQ(tracks.size(), 2u);
    EXPECT_EQ(count(read_file(dir.path() + "/run.svg"), "<text class=\"pid\""), 3);
}

// Without a namespace: the command makes children one after another until the
// system's numbers have gone round to its first child's. Every process is counted,
// and the number that came back has two processes in every output.
TEST(LifelineProcesses, SlowNumbersThatGoRoundAreNewProcesses)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    long most = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> most;
    if (most <= 0 || most > 65536)
        GTEST_SKIP() << "process numbers go round only after " << most << " processes here";
    TempDir dir;
    Process p(Options{.argv = lifeline_argv(dir, {PROCESS_LIVES, "goes-round"})});
    ASSERT_EQ(p.finish(170s), Exit::with_code(0)) << p.transcript();
    const long made = std::stol(p.out());
    const std::string processes = std::to_string(made + 1) + " processes, ";

    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    ASSERT_FALSE(events.empty());
    const pid_t root = events.front().at("pid").get<pid_t>();
    std::vector<pid_t> kids = children(events, root);
    ASSERT_EQ(static_cast<long>(kids.size()), made);
    const pid_t first = kids.front();
    ASSERT_EQ(kids.back(), first);
    std::vector<json> exits = of(events, "exit", first);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1].value("life", 0), 1);
    EXPECT_EQ(of(events, "exit").size(), static_cast<size_t>(made + 1));

    const std::string row = summary(read_file(dir.path() + "/picture"));
    EXPECT_TRUE(row.starts_with(processes)) << row;
    const std::string trace = read_file(dir.path() + "/run.trace.json");
    EXPECT_EQ(count(trace, "\"name\":\"process_name\""), made + 1);
    EXPECT_EQ(count(trace, "\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(first) + ","), 1);
    EXPECT_EQ(count(read_file(dir.path() + "/run.svg"), "<text class=\"pid\""), made + 1);
}

// The shell is the first process of a PID namespace of its own: its wait and the
// signals it gets name its children by the namespace's numbers, which lifeline
// turns into its own.
TEST(LifelineProcesses, NumbersInsideAPidNamespaceAreLifelinesOwn)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    std::vector<std::string> ns = pid_namespace(false);
    if (ns.empty())
        GTEST_SKIP() << kNoNamespace;
    TempDir dir;
    std::vector<std::string> command = {kUnshare};
    command.insert(command.end(), ns.begin(), ns.end());
    // A subshell signals the shell, then a background sleep is waited for.
    for (const char *a : {"sh", "-c", "trap : USR1; (kill -USR1 $$); sleep 0.1 & wait"})
        command.push_back(a);
    Process p(Options{.argv = lifeline_argv(dir, command)});
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();

    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    ASSERT_FALSE(events.empty());
    const pid_t root = events.front().at("pid").get<pid_t>();
    ASSERT_EQ(children(events, root).size(), 1u);
    const pid_t shell = children(events, root).front();
    std::vector<pid_t> made = children(events, shell);
    ASSERT_EQ(made.size(), 2u);
    std::set<pid_t> kids(made.begin(), made.end());
    std::set<pid_t> collected, senders;
    for (const json &w : of(events, "wait", shell))
        if (w.contains("child"))
            collected.insert(w["child"].get<pid_t>());
    for (const json &s : of(events, "signal", shell))
        if (!s["from"].is_null())
            senders.insert(s["from"].get<pid_t>());
    EXPECT_EQ(collected, kids);
    EXPECT_EQ(senders, kids) << "SIGUSR1 from the subshell, SIGCHLD from both";
}

// Traced without privileges, a process that made itself undumpable keeps its memory
// and descriptors from lifeline: those parts are unknown, and lifeline says so once.
// Its exec makes it dumpable again.
TEST(LifelineProcesses, WhatAnUndumpableProcessHidesIsUnknownAndSaidOnce)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs a user without the privilege to read any process";
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    Options o{.argv = lifeline_argv(dir, {PROCESS_LIVES, "undumpable"}), .uid = user};
    Process p(o);
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();
    EXPECT_EQ(p.out(), "hidden\nshown\n");
    std::vector<std::string> said = lines(p.err());
    std::erase(said, "");
    ASSERT_EQ(said.size(), 1u) << p.err();
    EXPECT_TRUE(said[0].starts_with("lifeline: process ") && said[0].find("not dumpable") != std::string::npos)
        << said[0];

    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    std::vector<json> writes = of(events, "write"), execs = of(events, "exec");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value("bytes", 0), 7);
    EXPECT_TRUE(writes[0]["to"].is_null()) << writes[0];
    EXPECT_TRUE(writes[0]["data"].is_null()) << writes[0];
    EXPECT_EQ(writes[1].value("data", ""), "shown\n");
    EXPECT_FALSE(writes[1]["to"].is_null());
    ASSERT_EQ(execs.size(), 2u);
    EXPECT_TRUE(execs[1]["path"].is_null() && execs[1]["argv"].is_null()) << execs[1];
    EXPECT_TRUE(execs[1].value("ok", false));
    EXPECT_EQ(count(read_file(dir.path() + "/picture"), "(not readable)"), 2);
    EXPECT_GE(count(read_file(dir.path() + "/run.svg"), "(not readable)"), 2);
    const std::string trace = read_file(dir.path() + "/run.trace.json");
    EXPECT_EQ(count(trace, "\"text\":null"), 1);
    EXPECT_EQ(count(trace, "\"path\":null,\"argv\":null"), 1);
}

// The server of a FUSE file system is traced and answers every request with a
// traced write, so it is stopped while lifeline handles that write. Its client
// writes to the file and reads its standard input from it: lifeline classifies
// the descriptor and asks whether input is there without asking the server.
TEST(LifelineProcesses, AFileSystemServedByATraceeIsNeverWaitedOn)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    const std::string mountpoint = dir.path() + "/mnt";
    ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
    {
        Process untraced(Options{.argv = {FUSE_FILE, mountpoint}});
        std::optional<Exit> e = untraced.finish();
        if (e == Exit::with_code(2))
            GTEST_SKIP() << "cannot mount a FUSE file system here (needs /dev/fuse and the privilege to mount)";
        ASSERT_EQ(e, Exit::with_code(0)) << untraced.transcript();
    }
    Process p(Options{.argv = lifeline_argv(dir, {FUSE_FILE, mountpoint})});
    ASSERT_EQ(p.finish(30s), Exit::with_code(0)) << "lifeline waited on its own tracee\n" << p.transcript();
    EXPECT_EQ(p.out(), "one\ntwo\n");
    std::vector<json> events = read_events(dir.path() + "/run.jsonl");
    int to_file = 0;
    for (const json &w : of(events, "write"))
        to_file += w.value("to", "") == "file" && (w.value("data", "") == "one\n" || w.value("data", "") == "two\n");
    EXPECT_EQ(to_file, 2);
}
