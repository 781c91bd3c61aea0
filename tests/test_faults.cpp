// What the system refuses and what a user may type. Faults: a split, a start or a block
// of memory refused, a program search that finds nothing or nothing runnable, a wait that
// returns the wrong child. Bad input to the programs that take arguments: huge argument
// lists, long and odd names, a directory, a fifo, an unreadable file. Each time the exact
// report or the started program's own words and the right status: no crash, no hang.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

using namespace proctest;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// A literal's every byte, zero bytes included.
template <size_t N>
std::string bytes(const char (&s)[N])
{
    return std::string(s, N - 1);
}

// `want` with placeholders: {pid} the started process's ID, {child} one other process ID
// (the same wherever it appears), {line} any text up to the end of its line.
bool matches(const std::string &got, const std::string &want, pid_t pid)
{
    std::string re;
    bool child = false;
    for (size_t i = 0; i < want.size();) {
        if (want.compare(i, 5, "{pid}") == 0) {
            re += std::to_string(pid);
            i += 5;
        } else if (want.compare(i, 7, "{child}") == 0) {
            re += child ? "\\1" : "([0-9]+)";
            child = true;
            i += 7;
        } else if (want.compare(i, 6, "{line}") == 0) {
            re += "[^\\n]+";
            i += 6;
        } else {
            if (want[i] != '\0' && std::strchr("\\^$.|?*+()[]{}", want[i]))
                re += '\\';
            re += want[i++];
        }
    }
    std::smatch m;
    return std::regex_match(got, m, std::regex(re)) && (!child || m[1].str() != std::to_string(pid));
}

struct Ran {
    std::string out, err;
    std::optional<Exit> exit;
    pid_t pid = -1;
};

Ran run(Options o)
{
    Process p(std::move(o));
    auto e = p.finish(30s);
    return {p.out(), p.err(), e, p.pid()};
}

void expect_ran(const Ran &got, const std::string &out, const std::string &err, const Exit &exit)
{
    EXPECT_EQ(got.exit, exit);
    EXPECT_TRUE(matches(got.out, out, got.pid)) << "stdout \"" << escape(got.out) << "\"\n  want \"" << escape(out) << "\"";
    EXPECT_TRUE(matches(got.err, err, got.pid)) << "stderr \"" << escape(got.err) << "\"\n  want \"" << escape(err) << "\"";
}

// What the machine's own cat prints for one operand with show-marked's options.
Options cat_reference(const std::string &operand)
{
    return Options{.argv = {"/bin/sh", "-c", "exec cat -T -n -E -- \"$1\"", "sh", operand}};
}

const std::string kRunners[] = {"run-command", "run-command-guarded"};

}  // namespace

// Every failure path that no other test reaches, one row each.
TEST(Faults, EveryRefusalGivesItsExactReportAndStatus)
{
    TempDir empty, fake, noexec, impostor, quiet, shown;
    fake.script("date", "echo \"date in $$, $# arguments\"");
    fake.script("tool", "echo \"tool in $$\"; exit 3");
    for (const char *name : {"date", "cat", "tool"})
        noexec.file(name, "#!/bin/sh\necho never\n", 0644);
    // Executable but no program: no search and no shell may step in.
    impostor.file("rendezvous-child", "echo impostor\n", 0755);
    // The real child, whose lines would race the parent's to the pipe, kept quiet.
    quiet.script("rendezvous-child", "exec \"" + program("rendezvous-child") + "\" >/dev/null");
    const std::string file = shown.file("tabs", "a\tb\nc\n");
    const Ran cat = run(cat_reference(file));
    ASSERT_EQ(cat.exit, Exit::with_code(0));
    ASSERT_NE(cat.out.find("a^Ib$"), std::string::npos) << escape(cat.out);

    const std::string unready = "+++ Parent: My PID: {pid}\n"
                                "+++ Parent: Waiting for my child to set its signal handler...\n"
                                "+++ Parent: Child Exited Normally: 1\n";
    const std::string sent = "+++ Parent: My PID: {pid}\n"
                             "+++ Parent: Waiting for my child to set its signal handler...\n"
                             "+++ Parent: My child has set its signal handler...\n"
                             "+++ Parent: Sleeping\n"
                             "+++ Parent: Finished Sleeping. Sending Signal USR1 to my child...\n";
    // Through a pipe: the child's lines at its end with 5, the parent's at its end.
    const std::string date_failed = "date\nI am the child process {child} and will be replaced by 'date'\n"
                                    "Hello I am in parent process {pid} with child {child}\n"
                                    "Child terminated with exit code 5\n";
    const std::string date_ran = "Hello I am in parent process {pid} with child {child}\n"
                                 "Child terminated with exit code 0\n";
    const Env no_path = {{"PATH", std::nullopt}}, empty_path = {{"PATH", ""}};

    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::string faults;
        Env env;
        std::string cwd;
        std::string out, err;
        Exit exit;
    };
    std::vector<Case> cases = {
        {"rendezvous-parent: the child's start refused", {"rendezvous-parent"}, "exec=ENOMEM", {}, bin_dir(),
         unready, "exec: Cannot allocate memory\n", Exit::with_code(1)},
        {"rendezvous-parent: rendezvous-child is no program", {"rendezvous-parent"}, "", {}, impostor.path(),
         unready, "exec: Exec format error\n", Exit::with_code(1)},
        // The shell's finished child is inherited and waits to be collected first. Nothing
        // failed, so the report's text is whatever the error number last held.
        {"rendezvous-parent: wait returns another child",
         {"/bin/sh", "-c", "true & exec \"$0\"", program("rendezvous-parent")}, "", {}, quiet.path(), sent,
         "wait: {line}\n", Exit::with_code(1)},

        {"date-child: date's start refused", {"date-child"}, "exec=ENOMEM", {}, "", date_failed, "",
         Exit::with_code(0)},
        // An empty PATH names the current directory alone.
        {"date-child: empty PATH, no date here", {"date-child"}, "", empty_path, empty.path(), date_failed, "",
         Exit::with_code(0)},
        {"date-child: empty PATH, a date here", {"date-child"}, "", empty_path, fake.path(),
         "date in {child}, 0 arguments\n" + date_ran, "", Exit::with_code(0)},
        // Without PATH the C library searches its default path, which holds the system's date.
        {"date-child: PATH unset", {"date-child"}, "", no_path, "", "{line}\n" + date_ran, "", Exit::with_code(0)},
        {"date-child: date not executable", {"date-child"}, "", {{"PATH", noexec.path()}}, "", date_failed, "",
         Exit::with_code(0)},

        {"show-marked: cat's start refused", {"show-marked", file}, "exec=ENOMEM", {}, "", "",
         "exec failure.. : Cannot allocate memory\n", Exit::with_code(1)},
        {"show-marked: empty PATH, no cat here", {"show-marked", file}, "", empty_path, empty.path(), "",
         "exec failure.. : No such file or directory\n", Exit::with_code(1)},
        {"show-marked: PATH unset", {"show-marked", file}, "", no_path, "", cat.out, "", Exit::with_code(0)},
        {"show-marked: cat not executable", {"show-marked", file}, "", {{"PATH", noexec.path()}}, "", "",
         "exec failure.. : Permission denied\n", Exit::with_code(1)},
    };
    for (const std::string &runner : kRunners) {
        std::vector<Case> more = {
            {runner + ": the command's start refused", {runner, "true"}, "exec=ENOMEM", {}, "", "",
             "exec failure : Cannot allocate memory\n", Exit::with_code(1)},
            {runner + ": empty PATH, no command here", {runner, "tool"}, "", empty_path, empty.path(), "",
             "exec failure : No such file or directory\n", Exit::with_code(1)},
            {runner + ": empty PATH, the command here", {runner, "tool"}, "", empty_path, fake.path(),
             "tool in {pid}\n", "", Exit::with_code(3)},
            {runner + ": PATH unset", {runner, "sh", "-c", "echo found; exit 4"}, "", no_path, "", "found\n", "",
             Exit::with_code(4)},
            // The search goes past a file it may not run, and says so only at its end.
            {runner + ": the command on PATH not executable", {runner, "tool"}, "", {{"PATH", noexec.path()}}, "",
             "", "exec failure : Permission denied\n", Exit::with_code(1)},
        };
        cases.insert(cases.end(), more.begin(), more.end());
    }

    int skipped = 0;
    for (auto &c : cases) {
        if (!c.faults.empty() && !faults_available()) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE(c.name);
        expect_ran(run(Options{.argv = c.argv, .cwd = c.cwd, .env = c.env, .faults = c.faults}), c.out, c.err,
                   c.exit);
    }
    if (skipped)
        std::printf("%d fault-injection rows skipped: no preloaded library under the sanitizers\n", skipped);
}

namespace {

// The kernel's limit on a start's arguments and environment: a quarter of the stack limit,
// at most three quarters of the default 8 MiB stack, at least 128 KiB.
size_t argument_limit()
{
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    const size_t cap = 6u << 20, floor = 128u << 10;
    size_t quarter = stack.rlim_cur == RLIM_INFINITY ? cap : static_cast<size_t>(stack.rlim_cur / 4);
    return std::max(std::min(quarter, cap), floor);
}

// Arguments of 1 KiB each that bring a start of `file` with `argv` and the test's own
// environment to about `room` bytes below the limit: every string counts with its end
// and a pointer, the file's name too.
std::vector<std::string> filling(const std::string &file, const std::vector<std::string> &argv, size_t room)
{
    auto cost = [](size_t len) { return len + 1 + sizeof(char *); };
    size_t used = cost(file.size());
    for (auto &a : argv)
        used += cost(a.size());
    for (char **e = environ; *e; ++e)
        used += cost(std::strlen(*e));
    const std::string one(1023, 'x');
    std::vector<std::string> more;
    for (const size_t limit = argument_limit(); used + cost(one.size()) + room <= limit; used += cost(one.size()))
        more.push_back(one);
    return more;
}

// Left below the limit: what the harness adds to the environment (the sanitizers' options)
// takes far less, a long command path far more.
constexpr size_t kRoom = 2048;

// Writes `data` to a fifo once a reader has opened it; false if none comes in time.
bool feed(const std::string &fifo, const std::string &data)
{
    int fd = -1;
    if (!eventually([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 15s))
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok;
}

const std::string kLongName(NAME_MAX, 'n'), kTooLongName(NAME_MAX + 1, 'n');

// A name longer than PATH_MAX, every component short: /tmp/./././.../x
std::string over_path_max()
{
    std::string p = "/tmp";
    while (p.size() <= PATH_MAX)
        p += "/.";
    return p + "/x";
}

}  // namespace

// Both runners pass hostile names and arguments through unchanged, or report exactly why not.
TEST(BadInput, RunnersPassOddArgumentsThroughOrReport)
{
    TempDir odd, deep;
    const std::vector<std::string> names = {"my tool", "-x", "two\nlines", "\xff\xfe", kLongName};
    for (size_t i = 0; i < names.size(); ++i)
        odd.script(names[i], "echo \"ran " + std::to_string(i) + ": $*\"");
    const std::string fifo = odd.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    chmod(fifo.c_str(), 0755);
    // A command whose long path, added on its start, takes an argument list over the limit.
    std::string level(250, 'd'), rel;
    while (deep.path().size() + rel.size() + level.size() + 8 < PATH_MAX) {
        rel += (rel.empty() ? "" : "/") + level;
        ASSERT_EQ(mkdir((deep.path() + "/" + rel).c_str(), 0755), 0);
    }
    const std::string far = deep.script(rel + "/t", "echo never");
    ASSERT_GT(far.size(), kRoom + 1024);

    const std::string show = "cat /proc/$$/cmdline";
    const std::string too_long = "exec failure : File name too long\n";
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the runner's name
        std::string out, err;
        Exit exit;
    };
    std::vector<Case> cases = {
        {"arguments with blanks, a newline, dashes, non-UTF-8 bytes, an empty one",
         {"sh", "-c", show, "-n", "a b", "c\nd", "\xff\xfe", "", "--"},
         bytes("sh\0-c\0") + show + bytes("\0-n\0a b\0c\nd\0\xff\xfe\0\0--\0"), "",
         Exit::with_code(0)},
        {"a name of NAME_MAX bytes", {kLongName, "x"}, "ran 4: x\n", "", Exit::with_code(0)},
        {"a name over NAME_MAX bytes", {kTooLongName}, "", too_long, Exit::with_code(1)},
        {"a path with a component over NAME_MAX bytes", {"/tmp/" + kTooLongName}, "", too_long, Exit::with_code(1)},
        {"a path over PATH_MAX bytes", {over_path_max()}, "", too_long, Exit::with_code(1)},
        {"a fifo", {fifo}, "", "exec failure : Permission denied\n", Exit::with_code(1)},
    };
    for (size_t i = 0; i + 1 < names.size(); ++i)
        cases.push_back({"a name: " + escape(names[i]), {names[i], "a b"}, "ran " + std::to_string(i) + ": a b\n", "",
                         Exit::with_code(0)});

    for (const std::string &runner : kRunners) {
        for (auto &c : cases) {
            SCOPED_TRACE(runner + ": " + c.name);
            Options o{.argv = {runner}, .env = {{"PATH", odd.path() + ":/usr/bin:/bin"}}};
            o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
            expect_ran(run(o), c.out, c.err, c.exit);
        }
        // The same long list twice: the command gets all of it, or, once the command's own
        // path has pushed the list over the limit, the exact report.
        for (bool over : {false, true}) {
            SCOPED_TRACE(runner + (over ? ": an argument list over the limit" : ": an argument list near the limit"));
            std::vector<std::string> argv = {runner};
            if (over)
                argv.push_back(far);
            else
                argv.insert(argv.end(), {"sh", "-c", "echo $#", "sh"});
            auto more = filling(program(runner), argv, kRoom);
            argv.insert(argv.end(), more.begin(), more.end());
            Ran got = run(Options{.argv = argv});
            if (over)
                expect_ran(got, "", "exec failure : Argument list too long\n", Exit::with_code(1));
            else
                expect_ran(got, std::to_string(more.size()) + "\n", "", Exit::with_code(0));
        }
    }
}

// show-marked hands every name to cat unchanged: what it prints is what the machine's own cat
// prints for that name, whether the file is shown or refused.
TEST(BadInput, ShowMarkedPrintsWhatCatPrintsForOddNames)
{
    TempDir dir;
    dir.file("a b", "x\ty\n");
    dir.file("two\nlines", "n\tl\n");
    dir.file("\xff\xfe", "u\tv\n");
    dir.file(kLongName, "m\tx\n");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string first = dir.file("first", "f\tone\n");

    struct Case {
        std::string name;
        std::string operand;
        std::string marker;  // in cat's own output: the case is the one meant
        Exit exit;           // cat's own status
        std::optional<std::string> fed = std::nullopt;  // written to the fifo
        std::vector<std::string> more = {};              // arguments after the operand
    };
    std::vector<Case> cases = {
        {"a name with blanks", "a b", "x^Iy$", Exit::with_code(0)},
        {"a name with a newline", "two\nlines", "n^Il$", Exit::with_code(0)},
        {"a name in non-UTF-8 bytes", "\xff\xfe", "u^Iv$", Exit::with_code(0)},
        {"a missing name with a newline and non-UTF-8 bytes", "no\n\xff", "No such file or directory",
         Exit::with_code(1)},
        {"a name of NAME_MAX bytes", kLongName, "m^Ix$", Exit::with_code(0)},
        {"a name over NAME_MAX bytes", kTooLongName, "File name too long", Exit::with_code(1)},
        {"a path over PATH_MAX bytes", over_path_max(), "File name too long", Exit::with_code(1)},
        {"a directory", dir.path(), "Is a directory", Exit::with_code(1)},
        {"a fifo", "fifo", "p^Iq$", Exit::with_code(0), "p\tq\n"},
    };
    // Only the first file is shown, however many follow it.
    std::vector<std::string> head = {"show-marked", first};
    cases.push_back({"an argument list near the limit", first, "f^Ione$", Exit::with_code(0), std::nullopt,
                     filling(program("show-marked"), head, kRoom)});

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = [&](Options o) {
            o.cwd = dir.path();
            Process p(std::move(o));
            if (c.fed) {
                EXPECT_TRUE(feed(fifo, *c.fed)) << "the fifo was never opened";
            }
            auto e = p.finish(30s);
            return Ran{p.out(), p.err(), e, p.pid()};
        };
        Ran want = ran(cat_reference(c.operand));
        ASSERT_EQ(want.exit, c.exit);
        ASSERT_NE((want.out + want.err).find(c.marker), std::string::npos) << escape(want.out + want.err);
        Options o{.argv = {"show-marked", c.operand}};
        o.argv.insert(o.argv.end(), c.more.begin(), c.more.end());
        Ran got = ran(o);
        EXPECT_EQ(got.exit, want.exit);
        EXPECT_EQ(escape(got.out), escape(want.out));
        EXPECT_EQ(escape(got.err), escape(want.err));
    }
}

// Files that their user may not read, as a user for whom permissions apply: cat's own refusal
// through show-marked, the shell's own through a runner. Each as when started directly.
TEST(BadInput, UnreadableFilesAreRefusedByTheStartedProgram)
{
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "no user for whom file permissions apply";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string secret = dir.file("secret", "hidden\n", 0200);
    // Executable but readable by nobody, the owner included: the caller may be that user.
    const std::string script = dir.file("script", "#!/bin/sh\necho never\n", 0111);

    struct Case {
        std::string name;
        std::vector<std::string> argv, direct;
    } cases[] = {
        {"show-marked: a file without read permission", {"show-marked", secret},
         cat_reference(secret).argv},
        {"run-command: a script without read permission", {"run-command", script}, {script}},
        {"run-command-guarded: a script without read permission", {"run-command-guarded", script}, {script}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ran want = run(Options{.argv = c.direct, .uid = user});
        ASSERT_TRUE(want.exit && want.exit != Exit::with_code(0)) << (want.exit ? describe(*want.exit) : "no end");
        ASSERT_NE(want.err.find("Permission denied"), std::string::npos) << escape(want.err);
        Ran got = run(Options{.argv = c.argv, .uid = user});
        EXPECT_EQ(got.exit, want.exit);
        EXPECT_EQ(escape(got.out), escape(want.out));
        EXPECT_EQ(escape(got.err), escape(want.err));
    }
}
