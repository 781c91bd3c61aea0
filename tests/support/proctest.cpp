/*
 * Starts programs as child processes for tests and records what they write, when it arrives and
 * how they end. A Process prepares arguments, environment and descriptors, forks, and leaves the
 * read ends to a thread running reader(), which appends output under mu_ and wakes waiters through
 * cv_; the exit status is collected by the calling thread in wait_exit. The destructor kills the
 * group, reaps what is left and joins the thread before it closes the descriptors. The set groups,
 * guarded by groups_mu, tells the check after each test which trees still belong to a Process.
 * Further helpers read process state from /proc, and main makes this process a subreaper, on which
 * the reaping of orphans depends.
 */
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace proctest {

namespace {

// Every process tree the harness starts gets its own group; the leftover check looks for them.
std::mutex groups_mu;
// Holds each group number, equal to its leader's pid, from just after the fork until the
// destructor is done with the tree. An empty set therefore means that no started Process is alive.
std::set<pid_t> groups;

// Descriptor that every started process inherits, writing end of a pipe: its end
// of file means every process of the tree has ended, whoever waited for them.
constexpr int kLifeFd = 63;

// Ends the whole test binary, not just the running test. It prints errno, so it must directly
// follow the call that failed.
void die(const char *what)
{
    std::perror(what);
    std::abort();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Signals every process now in group `pgrp`; false when there is none. Each is held by a
// pidfd before its group is read again, so a process that ends meanwhile, its number then
// free for another, is the only one the signal can reach.
bool signal_members(pid_t pgrp, int sig)
{
    bool found = false;
    for (auto &p : processes()) {
        if (p.pgrp != pgrp)
            continue;
        int fd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
        // ESRCH means the process ended since the listing. After another failure, such as a kernel
        // without this call, fd stays negative and the signal goes by number below.
        if (fd < 0 && errno == ESRCH)
            continue;
        auto now = proc_info(p.pid);
        if (now && now->pgrp == pgrp) {
            // Without pidfds, by number: the group, read again just now, still holds it.
            if (fd >= 0)
                syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
            else
                kill(p.pid, sig);
            // An ended but unreaped process counts too, because /proc still lists it with its
            // group. The destructor's loop thus goes on until such members are reaped or its time
            // is up.
            found = true;
        }
        if (fd >= 0)
            close(fd);
    }
    return found;
}

// Orphans of a tree whose processes left its group for one of their own (a job a
// program under test started, say) are no started process's: whoever reaps looks for them.
std::vector<pid_t> strays()
{
    std::vector<pid_t> r;
    std::lock_guard<std::mutex> lock(groups_mu);
    // Takes direct children in an unregistered group: with only 400 in groups, a child in group
    // 500 is a stray. Leaders of live Process objects are in registered groups, so their status is
    // left for wait_exit.
    for (auto &p : processes())
        if (p.ppid == getpid() && !groups.count(p.pgrp))
            r.push_back(p.pid);
    return r;
}

// Reaps the strays that have ended; signals the others with sig unless 0. False when none is left.
bool reap_strays(int sig, std::map<pid_t, Exit> *exits);

}  // namespace

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, which proc_info reads as a process that
    // is gone. The stream is read to its end because files in /proc do not report their size.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bin_dir() { return PROCTEST_BIN_DIR; }
std::string source_dir() { return PROCTEST_SOURCE_DIR; }
std::string program(std::string_view name) { return bin_dir() + "/" + std::string(name); }

bool faults_available()
{
#ifdef PROCTEST_SANITIZED
    return false;  // the sanitizers' own interceptors shadow a preloaded library
#else
    return true;
#endif
}

bool sanitized() { return !faults_available(); }

bool tracing_possible()
{
    // The trial runs once, at the first call, and its answer is kept for the life of the process.
    static const bool possible = [] {
        pid_t child = fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // A filter of one instruction that lets each system call through: the trial is whether
            // a filter may be installed, and the child must still be able to stop itself
            // afterwards.
            sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            sock_fprog prog = {1, &allow};
            // Without privileges a filter is accepted only after no-new-privileges is set, so the
            // order matters. On refusal the child exits, and the parent sees an exit instead of a
            // stop.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                _exit(1);
            raise(SIGSTOP);
            _exit(0);
        }
        int st = 0;
        // WUNTRACED lets the wait return when the child stops; without it the parent would wait
        // for an exit that the stopped child never reaches.
        while (waitpid(child, &st, WUNTRACED) < 0 && errno == EINTR) {
        }
        bool ok = WIFSTOPPED(st) && ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
        // SIGKILL ends a stopped process too, and the wait below reaps it, so the trial leaves no
        // child for the leftover check to find.
        kill(child, SIGKILL);
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        return ok;
    }();
    return possible;
}

namespace {

constexpr uid_t kNobody = 65534;

// As root: 0 when user nobody can reach the built programs, 2 when privileges cannot be
// dropped to it, 3 when it cannot enter the folder that holds them, 1 when no process
// could be made.
int try_nobody()
{
    const std::string bin = bin_dir();
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        // Groups and group id go first: once setuid has given up root, the process may no longer
        // change them.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        // access judges by the real user id, which setuid called as root has changed too. X_OK on
        // a folder asks whether it may be entered.
        _exit(access(bin.c_str(), X_OK) == 0 ? 0 : 3);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace

std::optional<uid_t> unprivileged_user()
{
    // The uid option has an effect only as root, so any other user simply stays who they are.
    if (geteuid() != 0)
        return geteuid();
    if (try_nobody() == 0)
        return kNobody;
    return std::nullopt;
}

// An empty string means a user is available; otherwise the text is the reason to show. As root,
// each call forks a new trial.
std::string no_unprivileged_user()
{
    if (geteuid() != 0)
        return "";
    switch (try_nobody()) {
    case 0: return "";
    case 3:
        return "as root the tests drop to user nobody, who cannot enter " + bin_dir() +
               " (a folder on its way is closed to others)";
    case 2: return "as root the tests drop to user nobody, and privileges cannot be dropped here";
    default: return "no process could be made to try user nobody";
    }
}

std::string escape(std::string_view bytes)
{
    std::string r;
    // Unsigned, so that a byte from 0x80 up does not turn negative and print as more than two hex
    // digits. UTF-8 text is shown byte by byte: the two bytes of é become \xc3\xa9.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': r += "\\n"; break;
        case '\r': r += "\\r"; break;
        case '\t': r += "\\t"; break;
        case '\\': r += "\\\\"; break;
        case '"': r += "\\\""; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                r += buf;
            } else {
                r += static_cast<char>(c);
            }
        }
    }
    return r;
}

namespace {

// Fields that do not apply are zero: exit code 3 gives exited, code 3, signal 0, while death by
// SIGKILL gives not exited, code 0, signal 9. A code of 0 therefore means success only together
// with exited.
Exit decode(int st)
{
    Exit e;
    e.exited = WIFEXITED(st);
    e.code = e.exited ? WEXITSTATUS(st) : 0;
    e.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    e.core = WIFSIGNALED(st) && WCOREDUMP(st);
    return e;
}

}  // namespace

namespace {

bool reap_strays(int sig, std::map<pid_t, Exit> *exits)
{
    bool left = false;
    for (pid_t pid : strays()) {
        int st = 0;
        // Each stray is a direct child, so it can be waited for. WNOHANG returns 0 for one that
        // still runs, which then falls through to the signal.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            if (exits)
                (*exits)[pid] = decode(st);
            continue;
        }
        // A stray counts as left even when it is signalled right here; a later call has to reap
        // it.
        left = true;
        if (sig != 0)
            kill(pid, sig);
    }
    return left;
}

}  // namespace

// Gives texts such as "exit 3" or "signal 6 (Aborted) core".
std::string describe(const Exit &e)
{
    if (e.exited)
        return "exit " + std::to_string(e.code);
    return "signal " + std::to_string(e.signal) + " (" + strsignal(e.signal) + ")" + (e.core ? " core" : "");
}

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the
// description instead of raw bytes.
void PrintTo(const Exit &e, std::ostream *os) { *os << describe(e); }

Process::Process(std::initializer_list<std::string> argv, Sink sink)
    : Process(Options{.argv = argv, .sink = sink})
{
}

// Failures before the split end the test binary through die. Failures after it appear as the
// child's exit code: 125 when the user cannot be changed, 126 when the folder cannot be entered,
// 127 when execve fails.
Process::Process(Options options) : options_(std::move(options))
{
    // argv[0] is read just below, so an empty list becomes a single empty argument.
    if (options_.argv.empty())
        options_.argv.push_back("");
    std::string path = options_.path;
    // A name without a slash is looked up in the folder of the built programs, not in PATH. A path
    // given in the options leaves argv[0] free to differ from the file that runs.
    if (path.empty())
        path = options_.argv[0].find('/') != std::string::npos ? options_.argv[0] : program(options_.argv[0]);

    // Environment: the test's own with the requested changes.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        // Splits at the first equals sign, so A=b=c gives A the value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
#ifdef PROCTEST_SANITIZED
    // mem-churn asks for sizes that cannot be met; date-child's block is discarded by exec, never freed.
    env.try_emplace("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0");
    // try_emplace keeps a value that the test's own environment already holds.
    env.try_emplace("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1");
#endif
    if (!options_.faults.empty() || !options_.trace.empty()) {
        env["LD_PRELOAD"] = PROCTEST_FAULT_LIB;
        // Set even when empty, so that a list inherited from the test's environment cannot act in
        // a run that wants only a trace. An empty list matches no rule.
        env["PROCTEST_FAULTS"] = options_.faults;
        if (!options_.trace.empty())
            env["PROCTEST_TRACE"] = options_.trace;
    }
    // Applied last, so these changes win over everything set above; an entry without a value
    // removes the variable.
    for (auto &[k, v] : options_.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }

    // Everything the child needs is built before the split: after it, only
    // async-signal-safe calls are allowed (the reader threads of other processes exist).
    std::vector<std::string> env_strings;
    for (auto &[k, v] : env)
        env_strings.push_back(k + "=" + v);
    // These vectors point into env_strings and options_.argv. Neither may grow from here on, since
    // moving its strings would leave the pointers dangling.
    std::vector<char *> envp, argvp;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto &s : options_.argv)
        argvp.push_back(s.data());
    argvp.push_back(nullptr);

    int child_out = -1, child_err = -1, child_in = -1, input_w = -1;
    if (options_.sink == Sink::Terminal) {
        int master, slave;
        struct winsize ws = {24, 80, 0, 0};
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            die("openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Bytes arrive as written: no newline translation, no echo.
        struct termios t;
        tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        // Without ISIG, a control character such as 0x03 reaches the program as plain input and
        // raises no signal.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
        tcsetattr(slave, TCSANOW, &t);
        out_fd_ = master;
        // One terminal serves as input, output and error output. There is no separate descriptor
        // for errors, so everything is recorded as Stream::Out.
        child_out = child_err = child_in = slave;
    } else if (options_.sink == Sink::Pipe) {
        int o[2], e[2];
        // Close-on-exec keeps these ends out of other programs started meanwhile; a write end
        // inherited there would hold back the end of file.
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            die("pipe2");
        out_fd_ = o[0];
        err_fd_ = e[0];
        child_out = o[1];
        child_err = e[1];
    } else {
        char tmpl[] = "/tmp/proctest.XXXXXX";
        if (!mkdtemp(tmpl))
            die("mkdtemp");
        dir_ = tmpl;
        out_path_ = dir_ + "/stdout";
        err_path_ = dir_ + "/stderr";
        // Opened before the split, with this process's rights: a child that drops to another user
        // could not enter the folder, which mkdtemp makes for its owner alone.
        child_out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        child_err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A second open has a file offset of its own, so reading does not move the place where the
        // program writes.
        out_fd_ = open(out_path_.c_str(), O_RDONLY | O_CLOEXEC);
        err_fd_ = open(err_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (child_out < 0 || child_err < 0 || out_fd_ < 0 || err_fd_ < 0)
            die("open");
    }
    if (options_.input) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            die("pipe2");
        // Replaces the terminal as standard input when both are asked for; output still goes to
        // the terminal.
        child_in = in[0];
        input_w = in[1];
    } else if (child_in < 0) {
        // Gives an immediate end of file, so a program that reads its input does not wait on the
        // test's own.
        child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int life[2];
    if (pipe2(life, O_CLOEXEC) != 0)
        die("pipe2");
    life_fd_ = life[0];

    const char *cwd = options_.cwd.empty() ? nullptr : options_.cwd.c_str();
    // Only root can switch users; for anyone else the requested uid is ignored and the program
    // runs as the caller.
    const bool drop = options_.uid && geteuid() == 0;
    const uid_t uid = options_.uid.value_or(0);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : options_.block)
        sigaddset(&blocked, s);

    // Taken before the fork, so arrival times include the start of the program and cannot be
    // negative.
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0)
        die("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        // Fresh dispositions and mask, as a program started from a shell gets them.
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                signal(s, SIG_DFL);
        // An ignored signal stays ignored across execve. This must follow the reset above, which
        // would undo it.
        for (int s : options_.ignore)
            signal(s, SIG_IGN);
        // Replaces the whole mask, so a signal blocked in the test's thread is not passed on
        // unless options_.block names it.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand. Otherwise the copy that dup2 makes comes without the flag.
        if (life[1] == kLifeFd)
            fcntl(kLifeFd, F_SETFD, 0);
        else
            dup2(life[1], kLifeFd);
        dup2(child_in, 0);
        dup2(child_out, 1);
        dup2(child_err, 2);
        // Comes after the descriptors are in place, so the message below reaches the recorded
        // error output, and before chdir and execve, so folder and program are reached with the
        // new user's rights.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0)) {
            const char msg[] = "proctest: cannot change user\n";
            ssize_t ignored = write(2, msg, sizeof msg - 1);
            (void)ignored;
            // _exit, not exit: the child holds a copy of the test's stdio buffers and exit
            // handlers, which must not run a second time.
            _exit(125);
        }
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        execve(path.c_str(), argvp.data(), envp.data());
        const char msg[] = "proctest: cannot execute the program\n";
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid_, pid_);  // both sides, so the group exists whichever runs first
    {
        std::lock_guard<std::mutex> lock(groups_mu);
        groups.insert(pid_);
    }
    // This process's copy of the write end must go, or the pipe would never reach its end; the
    // same holds for the output ends closed below.
    close(life[1]);
    // With a terminal, input and output are one descriptor, which is closed once, below.
    if (child_in >= 0 && child_in != child_out)
        close(child_in);
    if (options_.sink == Sink::Terminal) {
        close(child_out);
    } else {
        close(child_out);
        close(child_err);
    }
    if (input_w >= 0) {
        const std::string &data = *options_.input;
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(input_w, data.data() + done, data.size() - done);
            // A program that ended without reading makes the write fail with EPIPE, since main
            // ignores SIGPIPE. The rest of the input is then dropped.
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The program meets end of file only once this end is closed.
        close(input_w);
    }
    // Started last, because the thread uses the descriptors and options set above. It holds this,
    // so the object must stay at its address.
    thread_ = std::thread([this] { reader(); });
}

// Each piece goes into the timed chunks and the joined text under one lock, so arrival() and out()
// cannot disagree about what has come.
void Process::append(Stream s, const char *data, size_t n)
{
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back(Chunk{s, Clock::now(), std::string(data, n)});
    (s == Stream::Out ? out_ : err_).append(data, n);
    cv_.notify_all();
}

void Process::reader()
{
    char buf[65536];
    bool out_open = true, err_open = err_fd_ >= 0, life_open = true;
    // A regular file polls as readable even at its end, so files are read on a timer instead.
    // Their open flags stay true, and the end of the life pipe finishes the loop.
    const bool file = options_.sink == Sink::File;
    auto drain = [&](int fd, Stream s, bool &open) {
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                append(s, buf, static_cast<size_t>(n));
                if (!file)
                    return;  // one chunk per readiness keeps arrival times honest
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (!file)  // end of a pipe, or EIO once the terminal has no writer left
                open = false;
            return;
        }
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                return;
        }
        std::vector<pollfd> fds;
        if (!file && out_open)
            fds.push_back({out_fd_, POLLIN, 0});
        if (!file && err_open)
            fds.push_back({err_fd_, POLLIN, 0});
        if (life_open)
            fds.push_back({life_fd_, POLLIN, 0});
        if (fds.empty())
            break;
        // The 20 ms bound how long a stop_ set by the destructor goes unnoticed; for a file, the 2
        // ms are the rhythm of reading.
        int r = poll(fds.data(), fds.size(), file ? 2 : 20);
        if (r < 0 && errno != EINTR)
            break;
        if (file) {
            drain(out_fd_, Stream::Out, out_open);
            drain(err_fd_, Stream::Err, err_open);
        }
        for (auto &p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == life_fd_) {
                char c;
                // A byte that some process writes to this descriptor is thrown away; a result of 0
                // or less marks the tree as ended.
                if (read(life_fd_, &c, 1) <= 0)
                    life_open = false;
            } else if (p.fd == out_fd_) {
                drain(out_fd_, Stream::Out, out_open);
            } else if (p.fd == err_fd_) {
                drain(err_fd_, Stream::Err, err_open);
            }
        }
        if (!life_open && file) {
            // Reads once more, because the last process may have written between the reading above
            // and its end.
            drain(out_fd_, Stream::Out, out_open);
            drain(err_fd_, Stream::Err, err_open);
            break;
        }
        // A terminal or pipe whose writers are all gone is fully read once every process has ended.
        if (!life_open && !out_open && !err_open)
            break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set on every way out except stop_, a failed poll included, so that waiters do not sit out
    // their full timeout.
    eof_ = true;
    cv_.notify_all();
}

Process::~Process()
{
    // The whole tree goes, also when an assertion failed half-way.
    if (pid_ > 0) {
        if (!exit_) {
            // The state is taken before the kill, while the processes still show where they hang.
            if (::testing::Test::HasFailure())
                left_running_ = tree_state(pid_);
            // The leader is not yet collected, so its number cannot have passed to another process
            // and the group is still the tree's.
            kill(-pid_, SIGKILL);
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        // Orphans of the tree are reparented to this process (a subreaper): reap them too.
        eventually([&] {
            int st;
            // Reaps those members that are children of this process. Others become so once their
            // parent has died, hence the repeated rounds.
            while (waitpid(-pid_, &st, WNOHANG) > 0) {
            }
            bool strays_left = reap_strays(SIGKILL, nullptr);
            // signal_members stands first, so it also runs in rounds where strays are left.
            return !signal_members(pid_, SIGKILL) && !strays_left;
        }, 10s);
        // Taken only after the loop, since strays() locks groups_mu itself. Erasing the group any
        // earlier would turn its members into strays.
        std::lock_guard<std::mutex> lock(groups_mu);
        groups.erase(pid_);
    }
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Gives the reader time to take in the last output. If a process outside the group still
        // holds a descriptor, stop_ ends the thread anyway.
        cv_.wait_for(lock, 2s, [&] { return eof_; });
        stop_ = true;
    }
    // Must precede the closing below, or the thread could poll a number already reused for
    // something else.
    if (thread_.joinable())
        thread_.join();
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "%s", transcript().c_str());
    for (int fd : {out_fd_, err_fd_, life_fd_})
        if (fd >= 0)
            close(fd);
    if (!dir_.empty()) {
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
        rmdir(dir_.c_str());
    }
}

// A copy made under the lock, since the reader may be appending. It is complete only once the end
// of the output has been seen.
std::string Process::out() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Process::err() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

int time_scale()
{
    static const int scale = [] {
        const char *v = std::getenv("PROCTEST_TIME_SCALE");
        int n = v ? std::atoi(v) : 1;
        // Text that is no number, as well as values outside 1 to 1000, gives 1: "30" stays 30, "0"
        // and "fast" become 1.
        return n >= 1 && n <= 1000 ? n : 1;
    }();
    return scale;
}

std::vector<Chunk> Process::chunks() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return chunks_;
}

// Waits until text has come n times or the output has ended. The second count, under the same
// lock, tells the two apart: with n at 2 and one occurrence before the end, the answer is false
// without waiting longer.
bool Process::wait_for(std::string_view text, std::chrono::milliseconds timeout, Stream s, int n)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, scaled(timeout), [&] {
        return count(s == Stream::Out ? out_ : err_, text) >= n || eof_;
    }) && count(s == Stream::Out ? out_ : err_, text) >= n;
}

std::optional<double> Process::arrival(std::string_view text, int nth, Stream s) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // Pieces are joined before counting, so a text split between two is found and gets the time of
    // the later one: "he" at 0.1 s and "llo" at 0.4 s put "hello" at 0.4.
    std::string seen;
    for (auto &c : chunks_) {
        if (c.stream != s)
            continue;
        seen += c.data;
        if (count(seen, text) >= nth)
            return seconds(c.at - started_);
    }
    return std::nullopt;
}

// The wait covers the whole group, so it also takes the leader's status if wait_exit has not
// collected it before. When time runs out, the map holds fewer than n entries.
std::map<pid_t, Exit> Process::orphan_exits(size_t n, std::chrono::milliseconds timeout)
{
    std::map<pid_t, Exit> r;
    eventually([&] {
        int st = 0;
        pid_t got;
        while (r.size() < n && (got = waitpid(-pid_, &st, WNOHANG)) > 0)
            r[got] = decode(st);
        if (r.size() < n)
            reap_strays(0, &r);
        return r.size() >= n;
    }, timeout);
    return r;
}

// Once the leader is collected, its number (and with it the group's) may be another process's.
void Process::send(int sig) const
{
    if (!exit_)
        kill(pid_, sig);
}

void Process::send_group(int sig) const
{
    // An uncollected leader keeps the group number in use; afterwards the members are looked up
    // and checked one by one.
    if (!exit_)
        kill(-pid_, sig);
    else
        signal_members(pid_, sig);
}

// Gives up this process's read end, so that the program's next write to a pipe meets SIGPIPE or
// EPIPE.
void Process::close_output()
{
    // Swapped for /dev/null in one step, so the reader thread never polls a reused descriptor; it sees end of file.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup3(null, out_fd_, O_CLOEXEC) < 0)
        die("close_output");
    close(null);
}

// A status can be collected only once, so it is kept in exit_ for later calls. Returns nothing on
// timeout, or when the status was already collected elsewhere; even a timeout of zero makes one
// attempt.
std::optional<Exit> Process::wait_exit(std::chrono::milliseconds timeout)
{
    if (exit_)
        return exit_;
    auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exit_ = decode(st);
            std::lock_guard<std::mutex> lock(mu_);
            cv_.notify_all();
            return exit_;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

bool Process::wait_eof(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, scaled(timeout), [&] { return eof_; });
}

// Both waits get the full timeout, so this can take twice as long. A descendant that outlives the
// program holds back the end of output and makes the result empty, although wait_exit would still
// return the kept status.
std::optional<Exit> Process::finish(std::chrono::milliseconds timeout)
{
    auto e = wait_exit(timeout);
    if (!wait_eof(timeout))
        return std::nullopt;
    return e;
}

std::string Process::transcript() const
{
    std::ostringstream os;
    os << "---- transcript of";
    for (auto &a : options_.argv)
        os << " \"" << escape(a) << "\"";
    os << " (pid " << pid_ << ", "
       << (options_.sink == Sink::Terminal ? "terminal" : options_.sink == Sink::Pipe ? "pipe" : "file") << ")\n";
    std::lock_guard<std::mutex> lock(mu_);
    char stamp[32];
    for (auto &c : chunks_) {
        // 1.5 seconds after the start prints as +1.500s, padded so that the lines align.
        std::snprintf(stamp, sizeof stamp, "%+8.3fs ", seconds(c.at - started_));
        os << stamp << (c.stream == Stream::Out ? "out" : "err") << " \"" << escape(c.data) << "\"\n";
    }
    os << "---- " << (exit_ ? describe(*exit_) : std::string("no exit status collected")) << (eof_ ? "" : ", output not at its end")
       << "\n";
    if (!left_running_.empty())
        os << "---- still running when it was killed (pid/thread, state, where it waits, groups, name):\n" << left_running_;
    return os.str();
}

std::optional<ProcInfo> proc_info(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may itself hold spaces or parentheses, so the last
    // closing one ends it: "7 (a) b) S 1" has the name "a) b".
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    ProcInfo p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
        f.push_back(w);
    // The highest index used below is 12, so fewer than 13 fields cannot be read.
    if (f.size() < 13)
        return std::nullopt;
    // Fields after the name, from field 3: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    p.state = f[0][0];
    p.ppid = std::stoi(f[1]);
    p.pgrp = std::stoi(f[2]);
    // User and system time are counted in clock ticks: at 100 per second, 150 and 50 ticks make 2
    // seconds.
    p.cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return p;
}

std::vector<ProcInfo> processes()
{
    std::vector<ProcInfo> r;
    DIR *d = opendir("/proc");
    if (!d)
        return r;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self".
        if (*end || pid <= 0)
            continue;
        // A process that ended since its entry was read is left out. One that ended but is not yet
        // reaped is still listed, with state Z.
        if (auto p = proc_info(static_cast<pid_t>(pid)))
            r.push_back(*p);
    }
    closedir(d);
    return r;
}

// Every thread of the tree under root, as it stands: whether it runs, waits (and in
// which kernel function) or is stopped, so that a hang tells a stop nobody took from
// a slow run.
std::string tree_state(pid_t root)
{
    std::vector<ProcInfo> all = processes();
    // Grows while it is walked, so the children found are searched for children in turn. The loop
    // goes by index because push_back may move the elements.
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (auto &p : all)
            if (p.ppid == tree[i])
                tree.push_back(p.pid);
    std::ostringstream os;
    for (pid_t pid : tree) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR *tasks = opendir(dir.c_str());
        if (!tasks)
            continue;
        std::vector<std::string> tids;
        while (dirent *d = readdir(tasks))
            if (d->d_name[0] != '.')
                tids.push_back(d->d_name);
        closedir(tasks);
        std::sort(tids.begin(), tids.end());
        for (auto &tid : tids) {
            std::string stat = read_file(dir + "/" + tid + "/stat");
            auto close = stat.rfind(')');
            auto open = stat.find('(');
            // A thread that ended meanwhile gives an empty text and is skipped.
            if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
                continue;
            // After the name: state ppid pgrp session tty tpgid.
            std::istringstream rest(stat.substr(close + 2));
            std::string state, ppid, pgrp, session, tty, tpgid;
            rest >> state >> ppid >> pgrp >> session >> tty >> tpgid;
            std::string wchan = read_file(dir + "/" + tid + "/wchan");
            os << "  " << pid << "/" << tid << " " << state << " " << (wchan.empty() ? "-" : wchan) << " group " << pgrp
               << " terminal's " << tpgid << " " << stat.substr(open + 1, close - open - 1) << "\n";
        }
    }
    return os.str();
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> r;
    for (auto &p : processes())
        if (p.ppid == pid)
            r.push_back(p.pid);
    // Ascending order makes wait_child return the lowest number among the children.
    std::sort(r.begin(), r.end());
    return r;
}

char state_of(pid_t pid)
{
    auto p = proc_info(pid);
    // Zero stands for a process that no longer exists.
    return p ? p->state : 0;
}

double cpu_seconds(pid_t pid)
{
    auto p = proc_info(pid);
    return p ? p->cpu : 0;
}

// The status file gives each mask in hexadecimal, with signal n at bit n - 1: a mask of 200 has
// bit 9 set, which is signal 10. The field name must include its colon, so that only the number is
// left to parse.
static bool sig_mask_has(pid_t pid, const char *field, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return (std::stoull(line.substr(std::strlen(field)), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

bool catches(pid_t pid, int sig) { return sig_mask_has(pid, "SigCgt:", sig); }
bool ignores(pid_t pid, int sig) { return sig_mask_has(pid, "SigIgn:", sig); }

bool wait_state(pid_t pid, char state, std::chrono::milliseconds timeout)
{
    return eventually([&] { return state_of(pid) == state; }, timeout);
}

// Lets a test hold back its signal until the handler is installed; sent earlier, it would meet the
// default action.
bool wait_handler(pid_t pid, int sig, std::chrono::milliseconds timeout)
{
    return eventually([&] { return catches(pid, sig); }, timeout);
}

std::optional<pid_t> wait_child(pid_t parent, std::chrono::milliseconds timeout)
{
    std::optional<pid_t> found;
    eventually([&] {
        auto c = children_of(parent);
        if (c.empty())
            return false;
        found = c.front();
        return true;
    }, timeout);
    return found;
}

std::vector<std::string> traced(const std::string &path, pid_t pid)
{
    std::ifstream in(path);
    std::vector<std::string> calls;
    // The space keeps pid 12 from matching lines of pid 123.
    const std::string mine = std::to_string(pid) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(mine, 0) == 0)
            calls.push_back(line.substr(mine.size()));
    return calls;
}

// Raises the shell's soft limit on core size to its hard limit, then has the shell abort itself.
const char *const kAbortWithCore = "ulimit -c \"$(ulimit -H -c)\"; kill -s ABRT $$";

bool core_dumps_land_in_cwd()
{
    const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    rlimit core{};
    // A pattern that starts with a bar hands the dump to a program, one with a slash puts it in
    // another folder, and a hard limit of 0 cannot be raised without privileges.
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
        getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max == 0)
        return false;
    // A size limit or a filter may still keep the dump from being written: try one.
    TempDir dir;
    // Declared after dir, so the process is gone before its folder is removed.
    Process p(Options{.argv = {dir.script("dump", kAbortWithCore)}, .cwd = dir.path()});
    auto e = p.finish(10s);
    return e && e->core;
}

// A final newline opens no further line: "a\n" gives one entry, while "a\n\nb" gives three, the
// middle one empty.
std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> r;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            r.emplace_back(text.substr(start));
            break;
        }
        r.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return r;
}

int count(std::string_view text, std::string_view needle)
{
    // An empty needle is found again at the same place each time, and the loop below would never
    // end.
    if (needle.empty())
        return 0;
    int n = 0;
    // Goes on behind each match, so matches do not overlap: "aa" occurs once in "aaa".
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/proctest-dir.XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH removes the contents before their folder, and FTW_PHYS removes a symbolic link
    // itself instead of following it.
    nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(std::string_view name, std::string_view content, int mode) const
{
    std::string p = path_ + "/" + std::string(name);
    {
        // The inner block closes the stream before the path is returned: a script still open for
        // writing could not be executed.
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    // Set explicitly, since the mode of a newly created file is cut down by the umask.
    chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
}

std::string TempDir::script(std::string_view name, std::string_view body) const
{
    return file(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

namespace {

// Fails a test binary that leaves a process of a started tree behind.
class NoLeftovers : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        // A failure is reported only when groups is empty, so what counts then are direct children
        // of this process, including orphans handed to it as subreaper.
        std::vector<pid_t> left;
        {
            std::lock_guard<std::mutex> lock(groups_mu);
            for (auto &p : processes())
                if (groups.count(p.pgrp) || p.ppid == getpid())
                    left.push_back(p.pid);
        }
        // Processes still owned by a live Process object belong to a test that is still running them.
        if (!left.empty() && groups.empty()) {
            for (pid_t p : left)
                kill(p, SIGKILL);
            ADD_FAILURE() << left.size() << " process(es) left behind, first pid " << left.front();
        }
    }
};

}  // namespace

std::size_t columns(std::string_view line)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A colour code takes no column: everything from the escape up to its closing m is
        // skipped.
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm')
                ++i;
            continue;
        }
        // UTF-8 continuation bytes, whose top bits are 10, are not counted, so é with its two
        // bytes is one column.
        if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80)
            ++n;
    }
    return n;
}

// What follows the first `n` columns of a line without colour codes.
static std::string after_columns(const std::string &line, size_t n)
{
    size_t i = 0;
    for (size_t seen = 0; i < line.size() && seen < n; ++seen) {
        // Steps over a first byte and then its continuation bytes, so no character is cut in two.
        // A line shorter than n columns gives an empty string.
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80)
            ++i;
    }
    return line.substr(i);
}

// Sorts the non-empty lines into rows, one summary and the legend, which is whatever follows the
// summary. lines keeps each printed row line as it stands, while rows joins the continuations to
// their row.
Picture picture_of(const std::string &text)
{
    static const std::regex summary(R"([0-9]+ process(es)?, .*)");
    // Matches up to a number with six decimals and an integer, or a pair such as 12/13, with the
    // spaces behind it. The end of the match is where the row's text begins.
    static const std::regex head(R"(^.*?[0-9]+\.[0-9]{6} +[0-9]+(/[0-9]+)? +)");
    Picture p;
    bool after = false;
    size_t text_column = 0;  // of the latest row
    for (const std::string &line : lines(text)) {
        if (line.empty())
            continue;
        std::smatch m;
        if (!after && std::regex_match(line, summary)) {
            p.summary = line;
            after = true;
        } else if (after) {
            p.legend.push_back(line);
        } else if (std::regex_search(line, m, head)) {
            p.lines.push_back(line);
            p.rows.push_back(line);
            text_column = columns(m[0].str());
        } else {
            // A continuation: the row's words go on under its text.
            p.lines.push_back(line);
            // A continuation ahead of the first row stays in lines but has no row to join.
            if (!p.rows.empty())
                p.rows.back() += after_columns(line, text_column);
        }
    }
    return p;
}


}  // namespace proctest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Orphans of the programs under test are reparented here, so they can be reaped and counted.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Otherwise, writing input to a program that has already ended would kill the test binary.
    // Started programs get the default action back after the split.
    signal(SIGPIPE, SIG_IGN);
    ::testing::UnitTest::GetInstance()->listeners().Append(new proctest::NoLeftovers);
    return RUN_ALL_TESTS();
}
