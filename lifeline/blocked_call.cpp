/*
 * Follows one thread's call through its phases and reports to BlockEvents when a Block opens and
 * closes. enter() sorts a seccomp stop, begin() stores the call, and returned() ends or parks it.
 * A parked call is settled by signal(), group_stop(), end() or the next enter(). A call still in
 * MayBlock when it is closed or parked is opened first, so closed() is not sent for a Block that
 * was never opened.
 */
#include "blocked_call.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace lifeline {

Entry CallTrack::enter(Call call, const std::uint64_t (&args)[6], BlockEvents &out)
{
    if (phase_ == Phase::Parked || phase_ == Phase::InHandler) {
        if (call == Call::RestartSyscall ||
            (call == call_.call && std::equal(std::begin(args), std::end(args), std::begin(call_.entry.args)))) {
            phase_ = Phase::Blocked;
            return Entry::Continues;
        }
        // Another call shows that the parked one did not go on: its Block closes as interrupted,
        // at the time it returned.
        unpark(true, out);
    }
    if (call == Call::RestartSyscall)
        return phase_ == Phase::Restartable ? Entry::Restarted : Entry::Ignored;
    if (phase_ == Phase::Restartable)
        phase_ = Phase::Idle;
    return Entry::Fresh;
}

CallState CallTrack::take()
{
    phase_ = Phase::Idle;
    return std::move(call_);
}

void CallTrack::begin(CallState c, Phase phase, BlockEvents &out)
{
    call_ = std::move(c);
    phase_ = phase;
    if (phase_ == Phase::Blocked)
        out.opened(call_);
}

void CallTrack::leave()
{
    if (in_call())
        phase_ = Phase::Idle;
}

bool CallTrack::returned(long long ret, Micros now, Micros error_at, const std::function<bool()> &long_enough,
                         BlockEvents &out)
{
    if (is_restart(ret)) {
        if (candidate()) {
            if (phase_ == Phase::MayBlock)
                out.opened(call_);
            ret_ = ret;
            returned_ = now;
            error_at_ = error_at;
            // -513 is restarted even after a handler without SA_RESTART, so it need not wait for
            // signal() to decide.
            phase_ = ret == -kErestartnointr ? Phase::InHandler : Phase::Parked;
        } else {
            phase_ = Phase::Idle;
        }
        return false;
    }
    if (candidate()) {
        bool interrupted = ret == -EINTR;
        if (phase_ == Phase::Blocked || interrupted || long_enough())
            close(now, interrupted, out);
    }
    phase_ = Phase::Idle;
    return true;
}

void CallTrack::signal(bool handler, bool restarts, BlockEvents &out)
{
    if (phase_ != Phase::Parked || !handler)
        return;
    // Of the calls still parked, only -512 heeds SA_RESTART; once a handler runs, -514 and -516
    // become EINTR regardless.
    if (ret_ == -kErestartsys && restarts)
        phase_ = Phase::InHandler;
    else
        unpark(true, out);
}

void CallTrack::group_stop(BlockEvents &out)
{
    // The Block ends here; after SIGCONT the call starts again.
    if (phase_ == Phase::Parked)
        unpark(false, out);
}

void CallTrack::end(Micros now, BlockEvents &out)
{
    if (candidate())
        close(now, true, out);
    else if (phase_ == Phase::Parked || phase_ == Phase::InHandler)
        unpark(true, out);
    phase_ = Phase::Idle;
}

Micros CallTrack::decide(Micros now, BlockEvents &out)
{
    if (phase_ != Phase::MayBlock)
        return -1;
    // Started at 5000, a call is due at 6000: asked at 5400 this returns 6000, asked at 6000 it
    // opens the Block.
    Micros due = call_.start + kBlockThreshold;
    if (due > now)
        return due;
    phase_ = Phase::Blocked;
    out.opened(call_);
    return -1;
}

Micros CallTrack::pending_since() const
{
    if (phase_ == Phase::MayBlock || (phase_ == Phase::InCall && group_of(call_.call) == Group::Send))
        return call_.start;
    if (phase_ == Phase::Parked)
        return returned_;
    return -1;
}

void CallTrack::close(Micros end, bool interrupted, BlockEvents &out)
{
    if (phase_ == Phase::MayBlock)
        out.opened(call_);
    phase_ = Phase::Idle;
    out.closed(call_, end, interrupted);
}

void CallTrack::unpark(bool interrupted, BlockEvents &out)
{
    // After a stop, -516 goes on through restart_syscall, which enter() then answers with
    // Restarted. The others come back under their own number, as Fresh calls.
    phase_ = !interrupted && ret_ == -kErestartRestartblock ? Phase::Restartable : Phase::Idle;
    out.closed(call_, returned_, interrupted);
    if (interrupted && is_wait(call_.call))
        out.wait_failed(call_, error_at_);
}

}  // namespace lifeline
