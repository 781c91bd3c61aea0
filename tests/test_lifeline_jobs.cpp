// lifeline under a job-control shell: the shell must see the job as it would see the
// command untraced. Each case runs `bash -m -c SCRIPT` as the leader of a session whose
// controlling terminal is the harness's, once with $L empty and once with $L running the
// command under lifeline; the terminal's keys are signals to its foreground group.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;

namespace {

bool have(const char *path) { return access(path, X_OK) == 0; }

// Fields of /proc/PID/stat that job control is made of.
struct Ids {
    pid_t pgrp = 0, session = 0, tpgid = 0;
};

std::optional<Ids> ids_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, tty = 0;
    Ids ids;
    if (!(rest >> state >> ppid >> ids.pgrp >> ids.session >> tty >> ids.tpgid))
        return std::nullopt;
    return ids;
}

// Every process of the shell's session goes at scope end, also after a failed assertion.
struct SessionGone {
    pid_t sid = 0;
    ~SessionGone()
    {
        if (sid <= 0)
            return;
        eventually([&] {
            bool left = false;
            for (auto &p : processes()) {
                auto ids = ids_of(p.pid);
                if (ids && ids->session == sid && p.state != 'Z') {
                    kill(p.pid, SIGKILL);
                    left = true;
                }
            }
            return !left;
        }, 10s);
    }
};

enum class To { Foreground, Job, Command };

// After the nth `after` on the terminal, sig to the terminal's foreground group (a key),
// to the shell's job (its kill %1), or to the command's process alone, from outside
// the shell and lifeline.
struct Step {
    std::string after;
    int sig;
    To to = To::Foreground;
    int nth = 1;
};

struct Case {
    const char *name;
    std::string script;
    std::vector<Step> steps;
    bool job_control = true;
};

struct Seen {
    std::string out;
    std::optional<Exit> exit;
};

Seen run_in_shell(const Case &c, bool traced)
{
    TempDir dir;
    Options o{.argv = {"setsid", "-w", "-c", "bash", c.job_control ? "-mc" : "-c", c.script},
              .path = "/usr/bin/setsid",
              .sink = Sink::Terminal};
    o.env["L"] = traced ? program("lifeline") + " -o /dev/null --" : "";
    o.env["DIR"] = dir.path();
    Process p(o);
    SessionGone gone;
    std::optional<pid_t> shell;
    for (auto &s : c.steps) {
        if (!p.wait_for(s.after, 15s, Stream::Out, s.nth)) {
            ADD_FAILURE() << "no " << escape(s.after) << " to act on";
            break;
        }
        if (!shell && (shell = wait_child(p.pid())))
            gone.sid = *shell;
        if (!shell)
            break;
        pid_t target = 0;
        if (s.to == To::Foreground) {
            auto ids = ids_of(*shell);
            target = ids ? ids->tpgid : 0;
        } else if (s.to == To::Job) {
            auto job = children_of(*shell);
            auto ids = job.empty() ? std::nullopt : ids_of(job.front());
            target = ids ? ids->pgrp : 0;
        } else if (auto job = children_of(*shell); !job.empty()) {
            target = job.front();
            // lifeline's children: the command and lifeline's tracing process.
            if (auto info = proc_info(target); info && info->comm == "lifeline")
                for (pid_t c : children_of(target))
                    if (auto child = proc_info(c); child && child->comm != "lifeline")
                        target = c;
        }
        EXPECT_GT(target, 1);
        if (target > 1)
            kill(s.to == To::Command ? target : -target, s.sig);
    }
    Seen seen;
    seen.exit = p.finish();
    seen.out = p.out();
    return seen;
}

// The lines in order, with the shell's process numbers taken out.
std::vector<std::string> sorted_lines(const std::string &text)
{
    static const std::regex number(" *[0-9]+");
    std::vector<std::string> l;
    for (auto &line : lines(text))
        l.push_back(std::regex_replace(line, number, " N"));
    std::sort(l.begin(), l.end());
    return l;
}

// A command that reports how it stands: whether it leads its group, and whether its
// group holds the terminal.
const char *const kWhere =
    R"($L sh -c 'set -- $(cut -d" " -f5,8 /proc/$$/stat); [ "$1" = $$ ] && echo leads its group; [ "$2" = "$1" ] && echo holds the terminal; true'; echo "after $?")";

void expect_as_untraced(const std::vector<Case> &cases)
{
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen untraced = run_in_shell(c, false);
        Seen traced = run_in_shell(c, true);
        EXPECT_TRUE(untraced.exit) << escape(untraced.out);
        EXPECT_TRUE(traced.exit) << escape(traced.out);
        EXPECT_EQ(traced.exit, untraced.exit);
        // The same lines; a daemon's may come earlier, as lifeline waits for it.
        EXPECT_EQ(sorted_lines(traced.out), sorted_lines(untraced.out))
            << "untraced: " << escape(untraced.out) << "\ntraced: " << escape(traced.out);
    }
}

bool shell_tools()
{
    return have("/usr/bin/setsid") && have("/usr/bin/bash") && have("/usr/bin/perl") && have("/usr/bin/timeout") &&
           have("/usr/bin/ps") && have("/usr/bin/kill");
}

}  // namespace

TEST(LifelineJobs, TheShellSeesTheEndAndTheGroupAsUntraced)
{
    if (!tracing_possible())
        GTEST_SKIP() << "this system does not let a process trace its child";
    if (!shell_tools())
        GTEST_SKIP() << "needs setsid, bash, perl, timeout, ps and kill";
    expect_as_untraced({
        {"killed by a signal", R"($L sh -c 'kill -TERM $$'; echo "after $?")", {}},
        {"Ctrl-C ends the shell's loop",
         R"(for i in 1 2; do $L sh -c 'echo ready; exec sleep 5'; echo "round $i"; done; echo done)",
         {{"ready", SIGINT}}},
        {"leads its group and holds the terminal", kWhere, {}},
        {"without job control, in the shell's group", kWhere, {}, false},
        {"Ctrl-C reaches a command that makes its own group",
         R"($L timeout 10 sh -c 'echo ready; exec sleep 6'; echo "after $?")", {{"ready", SIGINT}}},
        // The daemon says it has left before the job is sent anything.
        {"a hangup for the job spares a daemon that left the session",
         R"($L sh -c 'setsid sh -c "echo left; sleep 1; echo daemon lives" & exec sleep 10'; echo "after $?")",
         {{"left", SIGHUP, To::Job}}},
        {"a kill for the job spares a daemon that left the session",
         R"($L sh -c 'setsid sh -c "echo left; sleep 1; echo daemon lives" & exec sleep 10'; echo "after $?")",
         {{"left", SIGTERM, To::Job}}},
    });
}

TEST(LifelineJobs, TheShellSeesStopsAsUntraced)
{
    if (!tracing_possible())
        GTEST_SKIP() << "this system does not let a process trace its child";
    if (!shell_tools())
        GTEST_SKIP() << "needs setsid, bash, perl, timeout, ps and kill";
    expect_as_untraced({
        {"a command that stops itself",
         R"($L sh -c 'kill -STOP $$; echo resumed'; echo "after $?"; jobs; fg; echo "end $?")", {}},
        {"a command that suspends itself",
         R"($L sh -c 'kill -TSTP $$; echo resumed'; echo "after $?"; jobs; fg; echo "end $?")", {}},
        {"Ctrl-Z, and a handler that stops it after a second and a half",
         R"($L perl -e '$| = 1; $SIG{TSTP} = sub { select(undef, undef, undef, 1.5); kill STOP => $$; print "resumed\n"; exit 0 }; print "ready\n"; sleep 1 while 1'; echo "after $?"; fg; echo "end $?")",
         {{"ready", SIGTSTP}}},
        // The shell's kill %1 would race its own next step against the job's end, so
        // the job is sent its SIGTERM from outside and then its SIGCONT by fg.
        {"a stopped job sent SIGTERM, then continued",
         R"($L sh -c 'kill -TSTP $$; echo resumed'; echo "after $?"; g=$(jobs -p %1 2>/dev/null)
/usr/bin/kill -TERM -- -$g; fg; echo "end $?")",
         {}},
        // The shell goes on once it sees its job running again, or gone.
        {"stopped and continued from outside",
         R"!($L sh -c 'echo ready; until [ -e "$DIR/go" ]; do sleep 0.05; done; echo resumed'; echo "after $?"
until [ -z "$(jobs -s)" ]; do sleep 0.05; done; echo "runs again"; touch "$DIR/go"; wait; echo end)!",
         {{"ready", SIGSTOP, To::Command}, {"after", SIGCONT, To::Command}}},
        {"stopped and then killed from outside",
         R"!($L sh -c 'echo ready; exec sleep 10'; echo "after $?"
until [ -z "$(jobs -s)" ]; do sleep 0.05; done; wait; echo end)!",
         {{"ready", SIGSTOP, To::Command}, {"after", SIGKILL, To::Command}}},
        {"kill -STOP %1, which lifeline cannot take",
         R"($L sh -c 'echo ready; exec sleep 2'; echo "after $?"
until ps -o stat=,comm= -s $$ | grep -q "^[Tt].*sleep"; do sleep 0.05; done; echo "the job stands"; fg; echo "end $?")",
         {{"ready", SIGSTOP, To::Job}}},
    });
}

// Untraced, the shell is done when the command ends; lifeline waits for the child it
// left. A Ctrl-Z meanwhile must not hang the terminal for good: the child, in a group
// its parent left orphaned, does not stop (the kernel's rule), and ignores Ctrl-C as a
// background job of sh; lifeline ends when it does.
TEST(LifelineJobs, AfterTheCommandEndedAKeyDoesNotHoldTheChildItLeft)
{
    if (!tracing_possible())
        GTEST_SKIP() << "this system does not let a process trace its child";
    if (!have("/usr/bin/setsid") || !have("/usr/bin/bash"))
        GTEST_SKIP() << "needs setsid and bash";
    TempDir dir;
    // The child left behind outlives the keys sent to its job, however slow the machine.
    const std::string left = "sleep " + std::to_string(3 * time_scale());
    Options o{.argv = {"setsid", "-w", "-c", "bash", "-mc", "$L sh -c '" + left + R"( & echo ready'; echo "after $?")"},
              .path = "/usr/bin/setsid",
              .sink = Sink::Terminal};
    o.env["L"] = program("lifeline") + " -o /dev/null --json " + dir.path() + "/run.jsonl --";
    Process p(o);
    ASSERT_TRUE(p.wait_for("ready"));
    auto shell = wait_child(p.pid());
    ASSERT_TRUE(shell);
    SessionGone gone{*shell};
    // Once lifeline has collected the command, only its tracing process is its child.
    auto lifeline = wait_child(*shell);
    ASSERT_TRUE(lifeline);
    ASSERT_TRUE(eventually([&] { return children_of(*lifeline).size() == 1; }));
    auto ids = ids_of(*shell);
    ASSERT_TRUE(ids);
    kill(-ids->tpgid, SIGTSTP);
    kill(-ids->tpgid, SIGINT);
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_NE(p.out().find("after 0\n"), std::string::npos) << escape(p.out());
    const std::string trace = read_file(dir.path() + "/run.jsonl");
    EXPECT_EQ(count(trace, R"("signal":"SIGTSTP")"), 1) << trace;
    EXPECT_EQ(count(trace, R"("event":"exit","code":0)"), 2) << trace;
}

// While the stopped job holds lifeline stopped, a traced process outside the job (a
// ticker in a group of its own) goes on as it would untraced.
TEST(LifelineJobs, WhileTheJobIsStoppedTheRestRunsOn)
{
    if (!tracing_possible())
        GTEST_SKIP() << "this system does not let a process trace its child";
    if (!have("/usr/bin/setsid") || !have("/usr/bin/bash") || !have("/usr/bin/perl"))
        GTEST_SKIP() << "needs setsid, bash and perl";
    TempDir dir;
    const std::string script = R"($L sh -c 'perl -e "setpgrp(0, 0); \$SIG{TSTP} = q(IGNORE); \$| = 1; until (-e qq(\$ENV{DIR}/go)) { print qq(tick\n); select(undef, undef, undef, 0.1) }" & echo ready; until [ -e "$DIR/go" ]; do sleep 0.05; done; echo resumed'
echo "after $?"
until [ -e "$DIR/go" ]; do sleep 0.05; done
fg
echo "end $?")";
    Options o{.argv = {"setsid", "-w", "-c", "bash", "-mc", script}, .path = "/usr/bin/setsid", .sink = Sink::Terminal};
    o.env["L"] = program("lifeline") + " -o /dev/null --";
    o.env["DIR"] = dir.path();
    Process p(o);
    auto shell = wait_child(p.pid());
    ASSERT_TRUE(shell);
    SessionGone gone{*shell};
    // The ticker has left the job's group once it ticks.
    ASSERT_TRUE(p.wait_for("tick"));
    auto ids = ids_of(*shell);
    ASSERT_TRUE(ids);
    kill(-ids->tpgid, SIGTSTP);
    // Generous: on two loaded cores the stop has been seen to take longer than the default.
    ASSERT_TRUE(p.wait_for("after 148", 60s));
    std::vector<pid_t> job;
    for (pid_t c : children_of(*shell))
        if (auto info = proc_info(c); info && info->comm == "lifeline")
            job.push_back(c);
    ASSERT_EQ(job.size(), 1u);
    ASSERT_TRUE(wait_state(job[0], 'T'));
    const int before = count(p.out(), "tick");
    EXPECT_TRUE(p.wait_for("tick", 15s, Stream::Out, before + 5)) << "the ticker stood still";
    EXPECT_EQ(state_of(job[0]), 'T') << "lifeline stays stopped meanwhile";
    std::ofstream(dir.path() + "/go").put('\n');
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_NE(p.out().find("resumed\nend 0\n"), std::string::npos) << escape(p.out());
}
