// The guided tour: its command line, demonstrations by name, the whole tour under
// a terminal, the build it makes on a fresh copy, and no process left behind
// when it is interrupted.
#include "proctest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;
namespace fs = std::filesystem;

namespace {

const std::string kPipe = "-- The same into a pipe";

Options tour(std::vector<std::string> args, Sink sink = Sink::Terminal)
{
    std::vector<std::string> argv = {"tour", "--bin", bin_dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Options{.argv = argv, .path = source_dir() + "/tour", .sink = sink};
}

// The output without colour codes, whatever TERM the tests run under.
std::string plain(const std::string &out)
{
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(out, colour, "");
}

// The programs in the order the build lists them.
std::vector<std::string> programs()
{
    std::ifstream in(source_dir() + "/CMakeLists.txt");
    std::string line;
    std::vector<std::string> names;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("set(PROCESS_LAB_PROGRAMS") != std::string::npos)
            inside = true;
        else if (inside && line.find(')') != std::string::npos)
            break;
        else if (inside && line.find('/') != std::string::npos)
            names.push_back(line.substr(line.find('/') + 1));
    }
    return names;
}

std::string heading(size_t number, const std::string &name)
{
    char counter[32];
    std::snprintf(counter, sizeof counter, "[%zu/15] ", number);
    return counter + name + "\n";
}

// What the tour printed under the heading of `name`, up to the next heading.
std::string section(const std::string &out, const std::string &name)
{
    static const std::regex next_heading("\n\\[[0-9]+/15\\] ");
    auto at = out.find("/15] " + name + "\n");
    if (at == std::string::npos)
        return "";
    std::smatch m;
    std::string rest = out.substr(at + 5);
    if (std::regex_search(rest, m, next_heading))
        rest = rest.substr(0, static_cast<size_t>(m.position(0)));
    return rest;
}

// The live runs of a section, and what the tour showed from the pipe.
std::string live_part(const std::string &s) { return s.substr(0, s.find(kPipe)); }
std::string pipe_part(const std::string &s)
{
    auto at = s.find(kPipe);
    return at == std::string::npos ? "" : s.substr(at);
}

int number_after(const std::string &text, const std::string &prefix)
{
    auto at = text.find(prefix);
    int n = -1;
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + prefix.size(), "%d", &n);
    return n;
}

// Orphans of the tour come to this process, the harness being a subreaper:
// collects those that have ended and names those still running.
std::vector<pid_t> strays()
{
    std::vector<pid_t> running;
    for (pid_t c : children_of(getpid())) {
        int st;
        if (state_of(c) == 'Z')
            waitpid(c, &st, WNOHANG);
        else if (state_of(c) != 0)
            running.push_back(c);
    }
    return running;
}

// Within `grace`: what the tour ended may take a moment to go, but a program
// left running would end only on its own, seconds later or never.
bool nothing_left(std::chrono::milliseconds grace = 2s)
{
    if (eventually([] { return strays().empty(); }, grace))
        return true;
    for (pid_t pid : strays())
        if (auto info = proc_info(pid))
            ADD_FAILURE() << "left behind: " << pid << " " << info->comm;
    return false;
}

}  // namespace

TEST(Tour, ListNamesEveryProgramInBuildOrder)
{
    Process p(tour({"--list"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    auto expected = programs();
    ASSERT_EQ(expected.size(), 15u);
    auto got = lines(plain(p.out()));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].substr(0, got[i].find(' ')), expected[i]) << got[i];
}

TEST(Tour, RefusesWhatItDoesNotKnow)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"no-such-demo"}, "no-such-demo"},
        {{"hello-split", "no-such-demo"}, "no-such-demo"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"--bin"}, "--bin needs a directory"},
        {{"--bin", "/nonexistent/bin", "hello-split"}, "/nonexistent/bin"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.says);
        // In a pipe the message is seen to be on standard error, alone.
        Process piped(tour(c.args, Sink::Pipe));
        EXPECT_EQ(piped.finish(), Exit::with_code(2));
        EXPECT_NE(piped.err().find(c.says), std::string::npos) << escape(piped.err());
        EXPECT_EQ(piped.out(), "");
        Process shown(tour(c.args));
        EXPECT_EQ(shown.finish(), Exit::with_code(2));
        EXPECT_NE(shown.out().find(c.says), std::string::npos);
        EXPECT_EQ(shown.out().find("/15] "), std::string::npos) << "a demonstration ran";
    }
}

TEST(Tour, NamedDemonstrationsRunAloneFromAnyDirectory)
{
    TempDir elsewhere;
    Options o = tour({"hello-split", "role-once", "run-command"});
    o.cwd = elsewhere.path();
    Process p(o);
    ASSERT_EQ(p.finish(60s), Exit::with_code(0));
    std::string out = plain(p.out());

    // Only these, in the order given, numbered as in the whole tour.
    auto hello = out.find(heading(10, "hello-split")), once = out.find(heading(13, "role-once")),
         runner = out.find(heading(4, "run-command"));
    ASSERT_NE(hello, std::string::npos);
    ASSERT_NE(once, std::string::npos);
    ASSERT_NE(runner, std::string::npos);
    EXPECT_LT(hello, once);
    EXPECT_LT(once, runner);
    EXPECT_EQ(count(out, "/15] "), 3);
    EXPECT_EQ(out.find("not a terminal"), std::string::npos);

    // The terminal shows the greeting once, the pipe twice.
    std::string split = section(out, "hello-split");
    EXPECT_EQ(count(live_part(split), "Hello 1 \n"), 1) << split;
    EXPECT_EQ(count(pipe_part(split), "| Hello 1 \n"), 2) << split;

    // Every byte from the pipe, the zeros spelt out.
    std::string bytes = pipe_part(section(out, "role-once"));
    EXPECT_NE(bytes.find("In Child Process \\n\\0\\0\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("In Parent Process \\n\\0\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("40 bytes"), std::string::npos) << bytes;

    // The command's own process ID is the one the runner was started as.
    std::string run = section(out, "run-command");
    int printed = number_after(run, "\nI am sh, process "), started = number_after(run, "started as process ");
    EXPECT_GT(printed, 0) << run;
    EXPECT_EQ(printed, started) << run;
    EXPECT_EQ(pipe_part(run), "") << "run-command has no redirected case";
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, SaysSoWhenItsOutputIsNotATerminal)
{
    Process p(tour({"hello-split"}, Sink::Pipe));
    ASSERT_EQ(p.finish(30s), Exit::with_code(0));
    EXPECT_NE(p.out().find("not a terminal"), std::string::npos) << escape(p.out());
    // The live run writes into that pipe as well, so it too shows the greeting twice.
    std::string split = section(p.out(), "hello-split");
    EXPECT_EQ(count(live_part(split), "Hello 1 \n"), 2) << split;
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, WholeTourRunsEveryDemonstrationInAboutAMinute)
{
    Process p(tour({}));
    auto e = p.finish(115s);
    double took = std::chrono::duration<double>(Clock::now() - p.started()).count();
    ASSERT_EQ(e, Exit::with_code(0));
    EXPECT_LT(took, 100.0);
    std::string out = plain(p.out());

    auto names = programs();
    size_t last = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        auto at = out.find(heading(i + 1, names[i]));
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last);
        last = at;
    }
    // A second run into a pipe for every program whose output changes there.
    const std::set<std::string> unchanged = {"run-command", "run-command-guarded", "show-marked", "mem-churn"};
    for (auto &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(pipe_part(section(out, name)).empty(), unchanged.count(name) == 1);
    }
    // What the tour drives and shows beside the programs' own output.
    EXPECT_EQ(number_after(section(out, "rendezvous-child"), "PPID: "), p.pid());
    EXPECT_NE(section(out, "usr1-then-quit").find("<defunct>"), std::string::npos);
    EXPECT_EQ(count(section(out, "interrupt-hello"), "OUCH !\n"), 4);
    EXPECT_EQ(count(section(out, "dash-ticker"), "killed by SIGINT"), 2);
    EXPECT_NE(section(out, "mem-churn").find("%CPU"), std::string::npos);
    EXPECT_NE(section(out, "show-marked").find("^Istarts with a tab"), std::string::npos);
    EXPECT_NE(out.find("The tour is over: 15 demonstration(s) ran."), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, InterruptedLeavesNoProcessBehind)
{
    struct Case {
        std::string name;
        std::string until;  // output of the program, mid-demonstration
    };
    const Case cases[] = {
        {"usr1-then-quit", "CHILD: I have received a SIGUSR1\n"},  // a spinning child
        {"interrupt-hello", "OUCH !\n"},                             // answers SIGINT itself
        {"dash-ticker", "pipe +1"},                                  // the pipe and its reader
        {"mem-churn", "PID STAT %CPU"},                              // never ends on its own
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Options o = tour({c.name});
        o.env["TMPDIR"] = tmp.path();
        Process p(o);
        ASSERT_TRUE(p.wait_for(c.until, 30s));
        p.send_group(SIGINT);  // as Ctrl-C in a terminal
        EXPECT_EQ(p.wait_exit(10s), Exit::by_signal(SIGINT));
        EXPECT_TRUE(nothing_left());
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "the tour's scratch files are left";
    }
}

TEST(Tour, BuildsAFreshCopyAndRebuildsOnlyWhenASourceChanges)
{
    // A copy of the sources without any build, as a fresh clone has them.
    TempDir clone;
    for (auto it = fs::recursive_directory_iterator(source_dir()); it != fs::recursive_directory_iterator(); ++it) {
        std::string top = fs::relative(it->path(), source_dir()).begin()->string();
        if (top == ".git" || top.rfind("build", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        fs::path to = clone.path() / fs::relative(it->path(), source_dir());
        if (it->is_directory())
            fs::create_directories(to);
        else
            fs::copy_file(it->path(), to);
    }
    auto run = [&] {
        auto p = std::make_unique<Process>(
            Options{.argv = {"tour", "pid-announce"}, .path = clone.path() + "/tour", .sink = Sink::Pipe});
        EXPECT_EQ(p->finish(100s), Exit::with_code(0)) << p->err();
        return p;
    };
    const std::string building = "Building the programs";
    auto first = run();
    EXPECT_NE(first->out().find(building), std::string::npos);
    EXPECT_NE(first->out().find("I am the child process"), std::string::npos);
    EXPECT_TRUE(fs::exists(clone.path() + "/build/bin/mem-churn"));

    EXPECT_EQ(run()->out().find(building), std::string::npos) << "built again with nothing changed";

    auto source = clone.path() + "/creation/pid-announce.cpp";
    fs::last_write_time(source, fs::last_write_time(clone.path() + "/build/bin/pid-announce") + 10s);
    EXPECT_NE(run()->out().find(building), std::string::npos) << "a changed source was not built";
    EXPECT_TRUE(nothing_left());
}
