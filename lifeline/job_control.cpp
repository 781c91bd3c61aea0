#include "job_control.h"

#include "clock.h"
#include "tracee.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace lifeline {

namespace {

// A SIGTERM or SIGHUP for lifeline is passed on after this grace, and not to a
// traced process that received it meanwhile or shortly before: sent to the whole
// group, they all have it already.
constexpr Micros kForwardGrace = 20000;
constexpr Micros kForwardWindow = 100000;

// Stops lifeline with the signal that stopped the command, so that its parent sees
// the job stopped as it would without lifeline (a shell says "Stopped", not
// "Stopped (signal)"). The signal is blocked like every other; let through for a
// moment, its default action stops lifeline before the unblocking call returns.
void stop_with(int sig)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

void JobControl::received(int sig, pid_t sender, const ProcessTable &table, Micros now)
{
    // One the command sent (its kill 0) has reached whom it was sent to.
    if ((sig == SIGTERM || sig == SIGHUP) && !table.traced_sender(sender, now)) {
        forwards_.emplace_back(sig, now);
    } else if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        stop_sig_ = sig;
        stop_sig_at_ = Clock::monotonic();
    }
}

void JobControl::delivered(Process &p, int sig, Micros at)
{
    if (sig == SIGTERM)
        p.last_term = at;
    if (sig == SIGHUP)
        p.last_hup = at;
}

int JobControl::act(ProcessTable &table, Micros now, int timeout)
{
    for (auto f = forwards_.begin(); f != forwards_.end();) {
        if (f->second + kForwardGrace <= now) {
            pass_on(table, f->first, f->second);
            f = forwards_.erase(f);
        } else {
            timeout = std::min(timeout, static_cast<int>((f->second + kForwardGrace - now) / 1000 + 1));
            ++f;
        }
    }
    // A Ctrl-Z stopped the command: lifeline stops too, so the shell sees its job stopped.
    if (stop_sig_ != 0 && Clock::monotonic() - stop_sig_at_ > 1000000)
        stop_sig_ = 0;
    if (stop_sig_ != 0 && root_stopped_)
        stop_with(std::exchange(stop_sig_, 0));
    return timeout;
}

void JobControl::pass_on(ProcessTable &table, int sig, Micros received)
{
    for (auto &[pid, p] : table.processes()) {
        Micros last = sig == SIGTERM ? p.last_term : p.last_hup;
        if (last >= 0 && last + kForwardWindow >= received)
            continue;
        if (has_signal(read_status(pid).pending, sig))
            continue;
        kill(pid, sig);
    }
}

}  // namespace lifeline
