#include "trace/front_process.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace lifeline {

namespace {

constexpr int kOwnFailure = 125;

void say(const std::string &line)
{
    std::string text = "lifeline: " + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to tell.
    }
}

// Whether child ended; its status kept in status.
bool reap(pid_t child, int &status, bool block)
{
    for (;;) {
        pid_t got = waitpid(child, &status, block ? 0 : WNOHANG);
        if (got == child)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Stops the front with sig, as the job stopped: its default action, let through for
// a moment, stops it before the unblocking call returns.
void stop_with(int sig)
{
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, &old);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    sigprocmask(SIG_BLOCK, &one, nullptr);
    sigaction(sig, &old, nullptr);
}

// Ends the way the command ended: killed by sig, without a core file of lifeline's
// own. Where the signal cannot end it (the first process of a PID namespace), 128 + sig.
[[noreturn]] void die_by(int sig)
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // a core_pattern pipe ignores the limit
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + sig);
}

void relay(const Job &job, pid_t tracer, const siginfo_t &si)
{
    while (send(job.relays, &si, sizeof si, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    sigval v{};
    sigqueue(tracer, relay_signal(), v);
}

}  // namespace

int relay_signal() { return SIGRTMIN; }

void run_front(pid_t command, pid_t tracer, const Job &job)
{
    sigset_t all;
    sigfillset(&all);
    int command_status = 0, tracer_status = 0;
    bool command_ended = false;
    unsigned taken_back = 0;  // the last stop request the tracer took back
    for (;;) {
        siginfo_t si{};
        int sig = sigwaitinfo(&all, &si);
        if (sig < 0)
            continue;
        bool from_tracer = si.si_code == SI_QUEUE && si.si_pid == tracer;
        if (sig == SIGCHLD) {
            command_ended = command_ended || reap(command, command_status, false);
            if (reap(tracer, tracer_status, false))
                break;
        } else if (sig == relay_signal() && from_tracer) {
            // SIGCONT is taken before any queued signal, so a request may come after its taking back.
            int v = si.si_value.sival_int;
            if (static_cast<int>(request_number(v) - taken_back) > 0)
                stop_with(requested_signal(v));
        } else if (sig == SIGCONT && from_tracer) {
            taken_back = request_number(si.si_value.sival_int);
        } else {
            relay(job, tracer, si);
        }
    }
    // The tracer ended only after the command, or killed it (with PTRACE_O_EXITKILL) by ending.
    if (!command_ended)
        reap(command, command_status, true);

    // The terminal back to lifeline's group, which the caller gave it to.
    if (job.tty >= 0 && job.command_group != job.own_group && tcgetpgrp(job.tty) == job.command_group)
        tcsetpgrp(job.tty, job.own_group);

    if (WIFSIGNALED(tracer_status)) {
        say(std::string("the tracer was killed by ") + strsignal(WTERMSIG(tracer_status)));
        _exit(kOwnFailure);
    }
    if (WEXITSTATUS(tracer_status) == kOwnFailure)
        _exit(kOwnFailure);
    if (WIFSIGNALED(command_status))
        die_by(WTERMSIG(command_status));
    _exit(WEXITSTATUS(command_status));
}

}  // namespace lifeline
