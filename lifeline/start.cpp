/*
 * Forks the command and holds it at a pipe read until it is traced, so that no instruction of the
 * command itself runs unseen. The constructor saves the inherited signal state, sets lifeline's
 * own, forks and seizes the child; go() then writes the byte that lets the child load the filter
 * and exec. A failure in the child comes back through a shared page, which check() and
 * exec_error() read, so they tell something only once the child has exec'd or ended.
 */
#include "start.h"

#include "tracer.h"

#include <bitset>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lifeline {

// Written by the command's process when it cannot start; shared across fork and
// gone from the child with its exec.
struct Start::Report {
    // Running also remains after a successful exec, since the child then has no mapping left to
    // write to.
    enum Stage : int { Running = 0, Filter = 1, Exec = 2 };
    volatile int stage;
    volatile int error;
};

namespace {

std::string errno_text(int err) { return std::strerror(err); }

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
    // page_ owns the mapping from here, so a throw further down still unmaps it.
    page_.report = new (page) Report{Report::Running, 0};

    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        throw TraceError("cannot start the command: " + errno_text(errno));
    Fd go_read(go[0]);
    go_write_.reset(go[1]);

    // Ctrl-C and Ctrl-\ are the command's; every other signal stays blocked and
    // is taken with sigtimedwait. SIGCHLD must not be ignored, or tracees would be reaped unseen.
    struct sigaction ign{}, dfl{};
    ign.sa_handler = SIG_IGN;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &ign, nullptr);
    sigaction(SIGQUIT, &ign, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigfillset(&all_);
    sigprocmask(SIG_SETMASK, &all_, nullptr);

    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        throw TraceError("cannot start the command: fork: " + errno_text(errno));
    if (child == 0) {
        // Dispositions are restored while everything is still blocked, so a signal arriving early
        // meets the command's own setting once the mask is lifted.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP)
                continue;
            struct sigaction sa{};
            sa.sa_handler = ignored[static_cast<std::size_t>(sig)] ? SIG_IGN : SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        // With its own copy of the write end open, the child would never see end of file if
        // lifeline went away before go(); c then stays 0 and it exits.
        go_write_.reset();
        char c = 0;
        while (read(go_read.get(), &c, 1) < 0 && errno == EINTR) {
        }
        if (c != 'g')
            _exit(125);
        // Loaded only after the go byte, when PTRACE_O_TRACESECCOMP is already set: a call the
        // filter hands to a tracer fails with ENOSYS if there is none.
        int rc = filter.load();
        if (rc < 0) {
            // The error goes in before the stage that announces it.
            page_.report->error = -rc;
            page_.report->stage = Report::Filter;
            _exit(125);
        }
        execvp(argv[0], argv.data());
        page_.report->error = errno;
        page_.report->stage = Report::Exec;
        // The shell's convention: 127 for a command not found, 126 for one that cannot be run.
        _exit(errno == ENOENT ? 127 : 126);
    }

    go_read.reset();
    long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
    if (ptrace(PTRACE_SEIZE, child, 0, options) != 0) {
        // Saved because kill and waitpid may overwrite errno.
        int err = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw TraceError("cannot trace here: " + errno_text(err));
    }
    child_ = child;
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
        waitpid(child_, nullptr, 0);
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
