#include "trace/start.h"

#include "base/error.h"
#include "trace/front_process.h"

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace lifeline {

// Written by the command's process when it cannot start; shared across fork and
// gone from the child with its exec.
struct Start::Report {
    enum Stage : int { Running = 0, Filter = 1, Exec = 2 };
    volatile int stage;
    volatile int error;
};

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool read_all(int fd, void *buf, std::size_t n)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool is_pipe(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether another process shares the group that pid leads, as the members of a
// pipeline do. Looked for only when a standard stream is a pipe; a member that
// joins the group after lifeline has started is missed.
bool in_pipeline(pid_t pid)
{
    if (!is_pipe(STDIN_FILENO) && !is_pipe(STDOUT_FILENO))
        return false;
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (dirent *d = readdir(proc)) {
        char *end = nullptr;
        long other = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || other <= 0 || other == pid)
            continue;
        if (getpgid(static_cast<pid_t>(other)) == pid) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

Start::Start(const std::vector<std::string> &command, const Filter &filter)
{
    // What the command must inherit, taken before lifeline changes anything.
    sigset_t original_mask;
    sigprocmask(SIG_SETMASK, nullptr, &original_mask);
    std::bitset<NSIG> ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa{};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            ignored[static_cast<std::size_t>(sig)] = true;
    }

    void *page = mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw TraceError("cannot start the command: " + errno_text(errno));
    page_.report = new (page) Report{Report::Running, 0};

    // go: the tracer lets the command exec; ready: the command, holding still, tells the tracer its number.
    int go[2], ready[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        throw TraceError("cannot start the command: " + errno_text(errno));
    Fd go_read(go[0]);
    go_write_.reset(go[1]);
    if (pipe2(ready, O_CLOEXEC) != 0)
        throw TraceError("cannot start the command: " + errno_text(errno));
    Fd ready_read(ready[0]), ready_write(ready[1]);
    // Records kept whole, and a send to an ended tracer fails without a SIGPIPE for the front to take.
    int relays[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, relays) != 0)
        throw TraceError("cannot start the command: " + errno_text(errno));
    Fd relay_read(relays[0]), relay_write(relays[1]);

    // A shell's job leads its group, and holds the terminal when it runs in the foreground;
    // but one member of a pipeline stays in the pipeline's group, which holds the terminal.
    job_.front = getpid();
    job_.own_group = getpgrp();
    const bool lead = job_.own_group == job_.front && !in_pipeline(job_.front);
    tty_.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const bool foreground = tty_ && tcgetpgrp(tty_.get()) == job_.own_group;
    job_.tty = tty_.get();

    // Every signal stays blocked, taken by the front to be passed on, and in the tracer by
    // the loop's helper (wake_thread.h). SIGCHLD must not be ignored, or tracees would be reaped unseen.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The command first, so that it is the front's first child; it learns the tracer's number through go.
    pid_t child = fork();
    if (child < 0)
        throw TraceError("cannot start the command: fork: " + errno_text(errno));
    if (child == 0) {
        if (lead)
            setpgid(0, 0);
        // Allowed from the background, as SIGTTOU is blocked with everything else.
        if (lead && foreground)
            tcsetpgrp(tty_.get(), getpid());
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP)
                continue;
            struct sigaction sa{};
            sa.sa_handler = ignored[static_cast<std::size_t>(sig)] ? SIG_IGN : SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        go_write_.reset();
        ready_read.reset();
        relay_read.reset();
        relay_write.reset();
        pid_t tracer = 0;
        if (!read_all(go_read.get(), &tracer, sizeof tracer))
            _exit(125);
        // Where a security module lets only ancestors trace, the tracer (a sibling) is let in until it has.
        prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
        pid_t self = getpid();
        if (write(ready_write.get(), &self, sizeof self) != static_cast<ssize_t>(sizeof self))
            _exit(125);
        char c = 0;
        while (read(go_read.get(), &c, 1) < 0 && errno == EINTR) {
        }
        if (c != 'g')
            _exit(125);
        prctl(PR_SET_PTRACER, 0, 0, 0, 0);
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        int rc = filter.load();
        if (rc < 0) {
            page_.report->error = -rc;
            page_.report->stage = Report::Filter;
            _exit(125);
        }
        execvp(argv[0], argv.data());
        page_.report->error = errno;
        page_.report->stage = Report::Exec;
        _exit(errno == ENOENT ? 127 : 126);
    }
    // Both sides, so that the group exists whichever runs first.
    if (lead)
        setpgid(child, child);
    job_.command_group = lead ? child : job_.own_group;

    pid_t tracer = fork();
    if (tracer < 0) {
        int err = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw TraceError("cannot start the command: fork: " + errno_text(err));
    }
    if (tracer == 0) {
        // Out of reach of what is sent to lifeline's group, and gone with the front.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != job_.front)
            _exit(125);
        go_read.reset();
        ready_write.reset();
        relay_write.reset();
        relays_ = std::move(relay_read);
        job_.relays = relays_.get();
        pid_t ready_child = 0;
        if (!read_all(ready_read.get(), &ready_child, sizeof ready_child) || ready_child != child)
            throw TraceError("cannot start the command");
        long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                       PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
        if (ptrace(PTRACE_SEIZE, child, 0, options) != 0) {
            int err = errno;
            kill(child, SIGKILL);  // the front collects it
            throw TraceError("cannot trace here: " + errno_text(err));
        }
        child_ = child;
        return;
    }

    bool told = write(go_write_.get(), &tracer, sizeof tracer) == static_cast<ssize_t>(sizeof tracer);
    go_read.reset();
    go_write_.reset();
    ready_read.reset();
    ready_write.reset();
    relay_read.reset();
    job_.relays = relay_write.get();
    if (!told)
        kill(child, SIGKILL);
    run_front(child, tracer, job_);
}

Start::Page::~Page()
{
    if (report)
        munmap(report, sizeof(Report));
}

void Start::go()
{
    if (write(go_write_.get(), "g", 1) != 1) {
        kill(child_, SIGKILL);
        throw TraceError("cannot start the command: " + errno_text(errno));
    }
    go_write_.reset();
}

void Start::check() const
{
    if (page_.report->stage == Report::Filter)
        throw TraceError("cannot trace here: seccomp: " + errno_text(page_.report->error));
}

int Start::exec_error() const { return page_.report->stage == Report::Exec ? page_.report->error : 0; }

}  // namespace lifeline
