#include "trace/job_control.h"

#include "calls/tracee.h"
#include "trace/job.h"

#include <algorithm>
#include <termios.h>
#include <unistd.h>

namespace lifeline {

namespace {

// A relayed signal is passed on after this grace, and not to a traced process that
// received it meanwhile or shortly before: sent to a group they are in, they all
// have it already.
constexpr Micros kForwardGrace = 20000;
constexpr Micros kForwardWindow = 100000;

}  // namespace

void JobControl::begin(const Job &job, pid_t root)
{
    job_ = job;
    root_ = root;
}

void JobControl::received(int sig, const siginfo_t &info, const ProcessTable &table, Micros now)
{
    if (sig != relay_signal() || info.si_code != SI_QUEUE || info.si_pid != job_.front)
        return;
    int relayed = relayed_signal(info.si_value.sival_int);
    // One the command sent (its kill 0, say) has reached whom it was sent to.
    if (table.traced_sender(relayed_sender(info.si_value.sival_int), now))
        return;
    if (relayed == SIGCHLD)
        return;  // of the front's own children
    if (relayed == SIGCONT) {
        // The front goes on: the job gets the terminal back if the front's group has it, then its continue.
        job_stopped_ = false;
        if (job_.tty >= 0 && job_.command_group != job_.own_group && tcgetpgrp(job_.tty) == job_.own_group)
            tcsetpgrp(job_.tty, job_.command_group);
    }
    forwards_.emplace_back(relayed, now);
}

void JobControl::delivered(pid_t pid, int sig, Micros at) { members_[pid].got[sig] = at; }

void JobControl::stopped(pid_t pid, int sig)
{
    members_[pid].stop_sig = sig;
    changed_ = true;
}

void JobControl::woke(pid_t pid)
{
    auto m = members_.find(pid);
    if (m != members_.end())
        m->second.stop_sig = 0;
    changed_ = true;
}

void JobControl::ended(pid_t pid)
{
    members_.erase(pid);
    changed_ = true;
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
    check_stopped(table);
    return timeout;
}

void JobControl::front_stopped(ProcessTable &table, Micros now)
{
    // Stopped by a SIGSTOP of its own, which it cannot take to relay: the job's too.
    if (job_stopped_)
        return;
    job_stopped_ = true;
    pass_on(table, SIGSTOP, now);
}

// Where the signal would have gone untraced: to the job's group, which a setsid
// daemon or another job of a shell the command runs has left.
bool JobControl::in_job(pid_t pid) const { return getpgid(pid) == job_.command_group; }

void JobControl::pass_on(ProcessTable &table, int sig, Micros received)
{
    for (auto &[pid, p] : table.processes()) {
        if (!in_job(pid))
            continue;
        auto m = members_.find(pid);
        // A continue wakes the whole job, whether its reports came yet or not.
        if (m != members_.end() && sig == SIGCONT)
            m->second.stop_sig = 0;
        if (m != members_.end()) {
            auto got = m->second.got.find(sig);
            if (got != m->second.got.end() && got->second + kForwardWindow >= received)
                continue;
        }
        if (has_signal(read_status(pid).pending, sig))
            continue;
        kill(pid, sig);
    }
}

void JobControl::check_stopped(ProcessTable &table)
{
    if (!changed_ || job_stopped_)
        return;
    // Until a continue is passed on, the job is still the one stopped before.
    for (auto &f : forwards_)
        if (f.first == SIGCONT)
            return;
    changed_ = false;
    int sig = 0;
    for (auto &[pid, p] : table.processes()) {
        if (!in_job(pid))
            continue;
        auto m = members_.find(pid);
        if (m == members_.end() || m->second.stop_sig == 0)
            return;
        if (sig == 0 || pid == root_)
            sig = m->second.stop_sig;
    }
    if (sig == 0)
        return;
    job_stopped_ = true;
    sigval v{};
    v.sival_int = sig;
    sigqueue(job_.front, relay_signal(), v);
}

}  // namespace lifeline
