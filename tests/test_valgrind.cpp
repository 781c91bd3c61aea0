// Every program that ends by itself, under memcheck, its children and the programs it
// starts included: no invalid access, no use of uninitialised memory, and the program's
// normal output and status. Leaks are not counted: exec discards blocks that nobody frees.
#include "proctest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;

namespace {

std::optional<std::string> valgrind()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0;;) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string file = (dir.empty() ? "." : dir) + "/valgrind";
        if (access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string::npos)
            return std::nullopt;
        start = colon + 1;
    }
}

struct Case {
    std::string program;
    std::vector<std::string> args;
    Sink sink = Sink::Pipe;
    std::string cwd;
    int signal = 0;     // sent once `after` has arrived on the terminal
    std::string after;
    std::string ends;   // the output ends with this
    size_t others = 0;  // processes of the tree that no one in it waits for
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.program; }

const std::string kFixture = source_dir() + "/tests/fixtures/replace-tabs.txt";

std::vector<Case> cases()
{
    return {
        {"rendezvous-parent", {}, Sink::Pipe, bin_dir(), 0, "", "+++ Parent: Child Exited Normally: 0\n"},
        // Its readiness signal comes to this process, which ignores it.
        {"rendezvous-child", {}, Sink::Terminal, "", SIGUSR1, "--- Child Waiting for SIGUSR1\n",
         "--- Child Finished Waiting --> exiting...\n"},
        {"date-child", {}, Sink::Pipe, "", 0, "", "Child terminated with exit code 0\n"},
        {"run-command", {"sh", "-c", "echo ran"}, Sink::Pipe, "", 0, "", "ran\n"},
        {"run-command-guarded", {"sh", "-c", "echo ran"}, Sink::Pipe, "", 0, "", "ran\n"},
        {"show-marked", {kFixture}, Sink::Pipe, "", 0, "", "$\n"},
        {"usr1-then-quit", {}, Sink::Pipe, "", 0, "", "\nPARENT: sending SIGQUIT\n\n", 1},
        {"interrupt-hello", {}, Sink::Terminal, "", SIGINT, " hello \n", " hello \n"},
        {"pid-announce", {}, Sink::Pipe, "", 0, "", " \n", 1},
        {"hello-split", {}, Sink::Pipe, "", 0, "", "Hello 2 \n", 1},
        {"laugh-tree", {}, Sink::Pipe, "", 0, "", "Quorl \n", 7},
        {"role-ticker", {}, Sink::Pipe, "", 0, "", "This is the end! \n", 1},
        {"role-once", {}, Sink::Pipe, "", 0, "", std::string(1, '\0'), 1},
    };
}

// Exit statuses of the `n` processes of p's tree that end as orphans of this process (a subreaper).
std::vector<Exit> orphans(const Process &p, size_t n)
{
    std::vector<Exit> r;
    eventually([&] {
        int st = 0;
        pid_t got;
        while (r.size() < n && (got = waitpid(-p.pid(), &st, WNOHANG)) > 0)
            r.push_back(WIFEXITED(st) ? Exit::with_code(WEXITSTATUS(st)) : Exit::by_signal(WTERMSIG(st)));
        return r.size() >= n;
    }, 60s);
    return r;
}

class Valgrind : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Valgrind, RunsCleanUnderMemcheck)
{
    const Case &c = GetParam();
    if (!faults_available())  // false exactly when the build is sanitized
        GTEST_SKIP() << "memcheck cannot run a sanitized program";
    auto tool = valgrind();
    if (!tool)
        GTEST_SKIP() << "valgrind is not installed";
    signal(SIGUSR1, SIG_IGN);

    // Each memcheck error ends its process with 99, and is written to standard error.
    Options o{.argv = {"valgrind", "--tool=memcheck", "--trace-children=yes", "--error-exitcode=99",
                       "--track-origins=yes", "--leak-check=no", "-q", program(c.program)},
              .path = *tool,
              .cwd = c.cwd,
              .sink = c.sink};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    Process p(o);
    if (c.signal) {
        ASSERT_TRUE(p.wait_for(c.after, 60s));
        p.send(c.signal);
    }
    ASSERT_EQ(p.wait_exit(120s), Exit::with_code(0));
    for (auto &e : orphans(p, c.others))
        EXPECT_EQ(e, Exit::with_code(0));
    ASSERT_TRUE(p.wait_eof(60s));
    const std::string all = p.out() + p.err();
    EXPECT_EQ(all.find("=="), std::string::npos) << "memcheck spoke:\n" << all;
    EXPECT_TRUE(p.out().ends_with(c.ends)) << escape(p.out());
    if (c.signal == SIGINT) {
        EXPECT_EQ(count(p.out(), " hello \n"), 5) << escape(p.out());
        EXPECT_EQ(count(p.out(), "OUCH !\n"), 1) << escape(p.out());
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Valgrind, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.program;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
