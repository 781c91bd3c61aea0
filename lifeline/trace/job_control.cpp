#include "trace/job_control.h"

#include "calls/tracee.h"
#include "trace/job.h"

#include <algorithm>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace lifeline {

namespace {

// A relayed signal is passed on after this grace, and not to a traced process that
// received the same one meanwhile or this shortly before.
constexpr Micros kForwardGrace = 20000;
constexpr Micros kForwardWindow = 100000;

bool names_sender(const siginfo_t &info)
{
    return info.si_code == SI_USER || info.si_code == SI_TKILL || info.si_code == SI_QUEUE;
}

}  // namespace

void JobControl::begin(const Job &job, pid_t root)
{
    job_ = job;
    root_ = root;
    if (getrandom(&key_, sizeof key_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key_))
        key_ ^= static_cast<std::uint64_t>(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(this);
}

void JobControl::received(const siginfo_t &info, const ProcessTable &table, Micros now)
{
    int sig = info.si_signo;
    // One the command sent (its kill 0, say) has reached whom it was sent to.
    if (names_sender(info) && table.traced_sender(info.si_pid, now))
        return;
    if (sig == SIGCHLD)
        return;  // of the front's own children
    if (sig == SIGCONT) {
        // The front goes on: the job gets the terminal back if the front's group has it, then its continue.
        job_stopped_ = false;
        if (job_.tty >= 0 && job_.command_group != job_.own_group && tcgetpgrp(job_.tty) == job_.own_group)
            tcsetpgrp(job_.tty, job_.command_group);
    }
    forwards_.push_back({info, now});
}

bool JobControl::arrived(pid_t pid, int sig, siginfo_t &info, ProcessTable &table, Micros at, pid_t &sender)
{
    if (info.si_code == SI_QUEUE) {
        auto number = reinterpret_cast<std::uintptr_t>(info.si_value.sival_ptr) ^ key_;
        auto it = passed_.find(number);
        if (it != passed_.end() && it->second.pid == pid && it->second.info.si_signo == sig) {
            info = it->second.info;
            passed_.erase(it);
            sender = names_sender(info) ? info.si_pid : 0;
            // A sender outside the process's namespace has no number there.
            const Process *p = table.process(pid);
            if (p && p->nspid.size() > 1)
                info.si_pid = 0;
            return true;
        }
    }
    members_[pid].direct.push_back({sig, info.si_code, info.si_pid, at});
    return false;
}

void JobControl::stopped(pid_t pid, int sig)
{
    members_[pid].stop_sig = sig;
    changed_ = true;
}

void JobControl::woke(pid_t pid)
{
    auto m = members_.find(pid);
    if (m != members_.end()) {
        if (m->second.stop_sig != 0 && job_stopped_ && in_job(pid))
            resumed_ = true;
        m->second.stop_sig = 0;
    }
    changed_ = true;
}

void JobControl::ended(pid_t pid)
{
    members_.erase(pid);
    std::erase_if(passed_, [&](const auto &p) { return p.second.pid == pid; });
    changed_ = true;
}

int JobControl::act(ProcessTable &table, Micros now, int timeout)
{
    for (auto f = forwards_.begin(); f != forwards_.end();) {
        if (f->received + kForwardGrace <= now) {
            pass_on(table, f->info, f->received);
            f = forwards_.erase(f);
        } else {
            timeout = std::min(timeout, static_cast<int>((f->received + kForwardGrace - now) / 1000 + 1));
            ++f;
        }
    }
    // What no relay can match any more.
    for (auto &[pid, m] : members_)
        std::erase_if(m.direct, [&](const Direct &d) { return d.at + kForwardWindow + kForwardGrace < now; });
    if (std::exchange(resumed_, false) && job_stopped_) {
        job_stopped_ = false;
        continue_front();
    }
    check_stopped(table);
    return timeout;
}

void JobControl::front_stopped(ProcessTable &table, Micros now)
{
    // Stopped by a SIGSTOP of its own, which it cannot take to relay: the job's too.
    // A stop it was asked for and then continued from is over by now.
    if (job_stopped_ || read_status(job_.front).state != 'T')
        return;
    job_stopped_ = true;
    siginfo_t info{};
    info.si_signo = SIGSTOP;
    info.si_code = SI_USER;  // from whom is not known
    info.si_uid = getuid();
    pass_on(table, info, now);
}

bool JobControl::release_front(bool killed_outright)
{
    const bool stopped = job_stopped_ || read_status(job_.front).state == 'T';
    job_stopped_ = false;
    if (stopped && killed_outright)
        return true;
    if (stopped)
        continue_front();
    return false;
}

void JobControl::continue_front()
{
    sigval v{};
    v.sival_int = stop_request(SIGCONT, requests_);
    sigqueue(job_.front, SIGCONT, v);
}

// Where the signal would have gone untraced: to the job's group, which a setsid
// daemon or another job of a shell the command runs has left.
bool JobControl::in_job(pid_t pid) const { return getpgid(pid) == job_.command_group; }

void JobControl::pass_on(ProcessTable &table, const siginfo_t &info, Micros received)
{
    const int sig = info.si_signo;
    // The front's own stop, whose sender it could not take.
    const bool any_sender = info.si_code == SI_USER && info.si_pid == 0;
    for (auto &[pid, p] : table.processes()) {
        if (!in_job(pid))
            continue;
        auto m = members_.find(pid);
        // A continue wakes the whole job, whether its reports came yet or not.
        if (m != members_.end() && sig == SIGCONT)
            m->second.stop_sig = 0;
        if (m != members_.end()) {
            auto &direct = m->second.direct;
            auto same = std::find_if(direct.begin(), direct.end(), [&](const Direct &d) {
                bool same_sender = any_sender || (d.code == info.si_code && (d.sender == info.si_pid || d.sender == 0));
                return d.sig == sig && same_sender && d.at + kForwardWindow >= received;
            });
            if (same != direct.end()) {
                direct.erase(same);
                continue;
            }
        }
        if (sig < SIGRTMIN && has_signal(read_status(pid).pending, sig))
            continue;
        std::uint64_t number = ++next_;
        sigval v{};
        v.sival_ptr = reinterpret_cast<void *>(static_cast<std::uintptr_t>(number ^ key_));
        if (sigqueue(pid, sig, v) == 0)
            passed_.emplace(number, Passed{pid, info});
    }
}

void JobControl::check_stopped(ProcessTable &table)
{
    if (changed_ && job_stopped_) {
        // A stopped job killed whole, while traced processes outside it go on: it
        // has ended, not stopped.
        bool left = false;
        for (auto &[pid, p] : table.processes())
            left = left || in_job(pid);
        if (!left) {
            job_stopped_ = false;
            continue_front();
        }
    }
    if (!changed_ || job_stopped_)
        return;
    // Until a continue is passed on, the job is still the one stopped before.
    for (auto &f : forwards_)
        if (f.info.si_signo == SIGCONT)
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
    v.sival_int = stop_request(sig, ++requests_);
    sigqueue(job_.front, relay_signal(), v);
}

}  // namespace lifeline
