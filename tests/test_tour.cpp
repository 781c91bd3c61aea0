// The guided tour: its command line, demonstrations by name, each demonstration
// under a terminal, the stops of --step, the build it makes on a fresh copy, and
// no process left behind when it is interrupted.
#include "proctest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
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

// The output without colour and screen codes, whatever TERM the tests run under.
std::string plain(const std::string &out)
{
    static const std::regex codes("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(out, codes, "");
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

std::string heading(size_t number, size_t of, const std::string &name)
{
    char counter[32];
    std::snprintf(counter, sizeof counter, "[%zu/%zu] ", number, of);
    return counter + name + "\n";
}

// What the tour printed under the heading of `name`, up to the next heading.
std::string section(const std::string &out, const std::string &name)
{
    static const std::regex this_heading("\\[[0-9]+/[0-9]+\\] "), next_heading("\n\\[[0-9]+/[0-9]+\\] ");
    std::smatch m;
    std::string rest = out;
    while (std::regex_search(rest, m, this_heading)) {
        rest = rest.substr(static_cast<size_t>(m.position(0) + m.length(0)));
        if (rest.rfind(name + "\n", 0) == 0)
            break;
    }
    if (rest.rfind(name + "\n", 0) != 0)
        return "";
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

// Whether lifeline is built and can trace here, so that the tour shows its pictures.
bool lifeline_traces()
{
    if (!fs::exists(program("lifeline")))
        return false;
    Process p(Options{.argv = {"lifeline", "true"}});
    return p.finish() == Exit::with_code(0);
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
        EXPECT_EQ(shown.out().find("[1/"), std::string::npos) << "a demonstration ran";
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

    // Only these, in the order given, counted among themselves.
    auto hello = out.find(heading(1, 3, "hello-split")), once = out.find(heading(2, 3, "role-once")),
         runner = out.find(heading(3, 3, "run-command"));
    ASSERT_NE(hello, std::string::npos);
    ASSERT_NE(once, std::string::npos);
    ASSERT_NE(runner, std::string::npos);
    EXPECT_LT(hello, once);
    EXPECT_LT(once, runner);
    EXPECT_EQ(count(out, "/3] "), 3);
    EXPECT_EQ(out.find("not a terminal"), std::string::npos);
    EXPECT_NE(out.find("The tour is over: 3 demonstrations ran.\n"), std::string::npos);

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

namespace {

// One demonstration alone in a terminal: what the tour drives and shows beside
// the program's own output, in each of its runs.
struct Demo {
    std::string name;
    bool piped;     // a second run, into a pipe
    bool pictured;  // ending with lifeline's picture, where it can trace
    std::function<void(const std::string &section, const Process &tour)> shows;
};

void PrintTo(const Demo &d, std::ostream *os) { *os << d.name; }

const Demo kDemos[] = {
    {"rendezvous-parent", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(s, "+++ Parent: Child Exited Normally: 0\n"), 2);
         // Each process writes its buffer when it ends: the child's block first.
         std::string pipe = pipe_part(s);
         EXPECT_LT(pipe.find("--- Child Finished Waiting"), pipe.find("+++ Parent: My PID"));
     }},
    {"rendezvous-child", true, false,
     [](const std::string &s, const Process &tour) {
         EXPECT_EQ(number_after(live_part(s), "PPID: "), tour.pid());
         EXPECT_EQ(number_after(pipe_part(s), "PPID: "), tour.pid());
         // Typed at a shell it would end that shell: no command line offers it bare.
         for (auto &line : lines(s))
             if (line.rfind("$ ", 0) == 0)
                 ADD_FAILURE() << "offered as a command: " << line;
         EXPECT_NE(s.find("sh -c 'trap \"\" USR1; ./rendezvous-child; echo \"exit status $?\"'"), std::string::npos);
     }},
    {"date-child", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "I am the child process"), 1);
         EXPECT_EQ(count(pipe_part(s), "I am the child process"), 0) << "lost with the replaced program";
         EXPECT_EQ(count(pipe_part(s), "| Child terminated with exit code 0\n"), 1);
     }},
    {"run-command", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(number_after(s, "\nI am sh, process "), number_after(s, "started as process "));
     }},
    {"run-command-guarded", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("no-such-command"), std::string::npos);
         EXPECT_NE(s.find("run-command-guarded ended: exit status 1\n"), std::string::npos);
     }},
    {"show-marked", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("^Istarts with a tab"), std::string::npos);
     }},
    {"usr1-then-quit", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(live_part(s).find("<defunct>"), std::string::npos);
         EXPECT_EQ(count(pipe_part(s), "| CHILD: My DADDY has just Killed me!!!\n"), 1);
     }},
    {"interrupt-hello", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "OUCH !\n"), 2);
         EXPECT_EQ(count(pipe_part(s), "| OUCH !\n"), 2);
     }},
    {"pid-announce", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(pipe_part(s), "pipe +"), 2) << "nothing doubled";
     }},
    {"hello-split", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "Hello 1 \n"), 1);
         EXPECT_EQ(count(pipe_part(s), "| Hello 1 \n"), 2);
     }},
    {"laugh-tree", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "ho\n"), 8);
         EXPECT_EQ(count(pipe_part(s), "| hee  ha  ho  Quorl \n"), 8);
     }},
    {"role-ticker", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(pipe_part(s), "| This is the end! \n"), 2);
     }},
    {"role-once", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(pipe_part(s).find("40 bytes"), std::string::npos);
     }},
    {"dash-ticker", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "killed by SIGINT"), 1);
         EXPECT_EQ(count(pipe_part(s), "killed by SIGINT"), 1);
     }},
    {"mem-churn", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("%CPU"), std::string::npos);
     }},
};

class Demonstration : public ::testing::TestWithParam<Demo> {};

}  // namespace

TEST(Tour, DemonstrationsAreTheProgramsInBuildOrder)
{
    auto names = programs();
    ASSERT_EQ(names.size(), std::size(kDemos));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(kDemos[i].name, names[i]);
}

// The tour as a student starts it, with no names: every demonstration in build order, each
// counted out of all, and its closing line.
TEST(Tour, WholeTourRunsEveryDemonstrationInOrder)
{
    Process p(tour({}));
    auto e = p.finish(170s);
    double took = std::chrono::duration<double>(Clock::now() - p.started()).count();
    ASSERT_EQ(e, Exit::with_code(0)) << plain(p.out());
    EXPECT_LT(took, 150.0);
    std::string out = plain(p.out());
    const size_t all = std::size(kDemos);
    size_t last = 0;
    for (size_t i = 0; i < all; ++i) {
        SCOPED_TRACE(kDemos[i].name);
        auto at = out.find(heading(i + 1, all, kDemos[i].name));
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GE(at, last);
        last = at;
        EXPECT_EQ(!pipe_part(section(out, kDemos[i].name)).empty(), kDemos[i].piped);
    }
    EXPECT_NE(out.find("The tour is over: " + std::to_string(all) + " demonstrations ran."), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

TEST_P(Demonstration, RunsAloneInATerminal)
{
    const Demo &d = GetParam();
    Process p(tour({d.name}));
    ASSERT_EQ(p.finish(60s), Exit::with_code(0)) << plain(p.out());
    std::string out = plain(p.out());
    ASSERT_NE(out.find(heading(1, 1, d.name)), std::string::npos) << out;
    std::string s = section(out, d.name);
    d.shows(s, p);

    std::string pipe = pipe_part(s);
    EXPECT_EQ(!pipe.empty(), d.piped) << s;
    // The redirected run is shown as a command that can be typed as it stands.
    if (d.piped && d.name != "rendezvous-child") {
        static const std::regex typed("\n\\$ [^\n]*" + d.name + " \\| cat\n");
        EXPECT_TRUE(std::regex_search(pipe, typed)) << pipe;
    }
    // lifeline's picture, or once the reason why there is none.
    const std::string picture = "-- What lifeline saw of that run";
    if (!d.pictured)
        EXPECT_EQ(count(s, picture), 0);
    else if (lifeline_traces())
        EXPECT_EQ(count(pipe, picture), 1) << pipe;
    else
        EXPECT_EQ(count(s, "going on without its pictures\n"), 1) << s;
    EXPECT_NE(out.find("The tour is over: 1 demonstration ran.\n"), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Tour, Demonstration, ::testing::ValuesIn(kDemos),
                         [](const ::testing::TestParamInfo<Demo> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

namespace {

struct Interruption {
    std::string name;
    std::string until;  // output of the program, mid-demonstration
};

void PrintTo(const Interruption &c, std::ostream *os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<Interruption> {};

// Keys for the tour's standard input: a terminal of its own beside the one it
// writes to, as the tests' pseudo-terminal has no side to type at.
class Keys {
public:
    Keys()
    {
        struct winsize ws = {24, 80, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        path_ = ttyname(slave_);
    }
    ~Keys()
    {
        close(master_);
        close(slave_);
    }
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
    const std::string &path() const { return path_; }
    void type(const std::string &keys) const { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// The tour with --step, reading its keys from `keys`; its output to a terminal of 24 lines.
Options stepping(const Keys &keys, std::vector<std::string> args)
{
    Options o = tour({});
    o.argv.insert(o.argv.begin() + 1, "--step");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" <\"$KEYS\""});
    o.argv[3] = o.path;
    o.path = "/bin/sh";
    o.env["KEYS"] = keys.path();
    o.env["TERM"] = "xterm";
    return o;
}

}  // namespace

TEST_P(Interrupted, LeavesNoProcessBehind)
{
    const Interruption &c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Tour, Interrupted,
                         ::testing::Values(
                             Interruption{"usr1-then-quit", "CHILD: I have received a SIGUSR1\n"},  // a spinning child
                             Interruption{"interrupt-hello", "OUCH !\n"},  // answers SIGINT itself
                             Interruption{"dash-ticker", "pipe +1"},       // the pipe and its reader
                             Interruption{"mem-churn", "PID STAT %CPU"}),  // never ends on its own
                         [](const ::testing::TestParamInfo<Interruption> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

TEST(Tour, StepNeedsATerminalToReadKeysFrom)
{
    // Output to a terminal or not, a pipe or /dev/null as input is refused.
    for (Sink sink : {Sink::Terminal, Sink::Pipe}) {
        Options o = tour({"--step", "pid-announce"}, sink);
        o.input = "\n\n\n";
        Process p(o);
        EXPECT_EQ(p.finish(), Exit::with_code(2));
        std::string said = sink == Sink::Terminal ? p.out() : p.err();
        EXPECT_NE(said.find("--step waits for keys from a terminal"), std::string::npos) << escape(said);
        EXPECT_EQ(said.find("[1/1]"), std::string::npos) << "a demonstration ran";
    }
}

TEST(Tour, StepStopsBetweenStagesAndRunsOneAgain)
{
    Keys keys;
    Process p(stepping(keys, {"pid-announce", "hello-split"}));
    const std::string stop = "Enter: next, q: quit, r: run again";
    const std::string child = "I am the child process";
    int stops = 0;
    // Each key is typed once the tour stands at its next stop.
    auto at_stop = [&] { return p.wait_for(stop, 20s, Stream::Out, ++stops); };

    ASSERT_TRUE(at_stop());
    EXPECT_EQ(p.out().find("[1/2]"), std::string::npos) << "it did not wait before the first";
    keys.type("\n");
    ASSERT_TRUE(at_stop());
    EXPECT_EQ(count(p.out(), child), 1);
    EXPECT_EQ(count(p.out(), kPipe), 0) << "it did not wait before the redirected run";
    keys.type("r");
    ASSERT_TRUE(at_stop());
    EXPECT_EQ(count(p.out(), child), 2) << "the live run was not run again";
    keys.type("x");  // no answer: asked again, nothing run
    ASSERT_TRUE(at_stop());
    EXPECT_EQ(count(p.out(), child), 2);
    keys.type("\n");
    ASSERT_TRUE(at_stop());
    EXPECT_EQ(count(p.out(), kPipe), 1);
    keys.type("\n");
    ASSERT_TRUE(at_stop());
    EXPECT_EQ(count(p.out(), "Hello 1 \n"), 1);
    keys.type("q");
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(count(p.out(), kPipe), 1) << "it went on after q";
    EXPECT_NE(plain(p.out()).find("The tour stops here"), std::string::npos);
    EXPECT_TRUE(nothing_left());

    // On a screen of 24 lines, what follows each explanation scrolls in a region
    // beneath it: from the line after the explanation's last to the screen's end.
    static const std::regex stage("\x1b\\[H\x1b\\[2J([^\x1b]|\x1b\\[[0-9;]*m)*?\x1b\\[([0-9]+);24r");
    std::string out = p.out();
    int regions = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), stage), end; it != end; ++it, ++regions) {
        std::string shown = plain(it->str());
        EXPECT_EQ(std::stoi((*it)[2].str()), count(shown, "\n") + 1) << escape(it->str());
        EXPECT_NE(shown.find("] "), std::string::npos) << "no heading at the top";
    }
    EXPECT_EQ(regions, 2);
}

TEST(Tour, StepLetsNoRedirectedLineScrollAwayUnseen)
{
    // The three splits: eight rows from the pipe, then lifeline's long picture.
    Keys keys;
    Process p(stepping(keys, {"laugh-tree"}));
    const std::string stop = "Enter: ";  // next, or more of a long stage
    for (int stops = 1; p.wait_for(stop, 20s, Stream::Out, stops); ++stops)
        keys.type("\n");
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << plain(p.out());

    std::string out = p.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\x1b\\[([0-9]+);24r"))) << escape(out);
    const int region = 24 - std::stoi(m[1].str()) + 1;
    auto from = out.find(kPipe);
    ASSERT_NE(from, std::string::npos);
    // Between two stops the region scrolls by one line a newline; the stop takes its last.
    int pages = 0;
    for (auto at = out.find(stop, from); at != std::string::npos; from = at, at = out.find(stop, at + 1), ++pages) {
        std::string page = out.substr(from, at - from);
        EXPECT_LE(count(page, "\n"), region - 1) << plain(page);
    }
    EXPECT_EQ(count(plain(out.substr(0, out.find("Enter: more"))), "| hee  ha  ho  Quorl \n"), 8)
        << "the pipe's rows were not all shown before the first page break";
    if (lifeline_traces()) {
        EXPECT_GE(pages, 3) << "the picture was not paged";
    }
    EXPECT_TRUE(nothing_left());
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
