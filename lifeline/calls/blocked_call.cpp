/*
 * Follows one thread's traced call through a small state machine and reports to BlockEvents when
 * it is known to block, when it ends and when it fails with EINTR. A call comes in through enter,
 * then begin, and goes out through returned. If it returned for a signal, it stays in call_ until
 * signal, the next enter or end settles its fate. One further call can wait in outer_ while a
 * signal handler makes calls of its own. Times are passed in by the caller, so nothing here reads
 * a clock.
 */
#include "calls/blocked_call.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace lifeline {

namespace {

// The kernel restarts a call with its own arguments, or as restart_syscall.
bool same_call(const CallState &c, long long ret, Call call, const std::uint64_t (&args)[6])
{
    // restart_syscall does not carry the original arguments, so the earlier return value is all
    // there is to match on.
    if (call == Call::RestartSyscall)
        return ret == -kErestartRestartblock;
    return call == c.call && std::equal(std::begin(args), std::end(args), std::begin(c.entry.args));
}

void close_stops(CallState &c, Micros now)
{
    if (!c.stopped.empty() && c.stopped.back().to < 0)
        c.stopped.back().to = now;
}

bool stopped_now(const CallState &c) { return !c.stopped.empty() && c.stopped.back().to < 0; }

}  // namespace

Arrival CallTrack::enter(Call call, const std::uint64_t (&args)[6], BlockEvents &out)
{
    if (phase_ == Phase::ReturnedForSignal || phase_ == Phase::InHandler) {
        if (same_call(call_, returned_for_signal_.ret, call, args)) {
            phase_ = returned_for_signal_.resume;
            return Arrival::Continues;
        }
        // After the move the phase is Idle, so the handler's call can be begun in call_ without
        // losing the interrupted one. The test of outer_ below repeats the comparison that just
        // failed, and the call comes out Fresh.
        if (phase_ == Phase::InHandler && !outer_) {
            // The handler's own call: the interrupted one waits for its restart.
            outer_ = Outer{std::move(call_), returned_for_signal_};
            phase_ = Phase::Idle;
        } else if (phase_ == Phase::InHandler) {
            close(returned_for_signal_.returned, true, out);  // handlers within handlers: followed no deeper
        } else {
            // A different call arrived with no handler seen to restart the old one, so the old one
            // is over and failed with EINTR.
            unpark(out);
        }
    }
    if (outer_ && same_call(outer_->call, outer_->at.ret, call, args)) {
        call_ = std::move(outer_->call);
        returned_for_signal_ = outer_->at;
        outer_.reset();
        phase_ = returned_for_signal_.resume;
        return Arrival::Continues;
    }
    if (call == Call::RestartSyscall)
        return Arrival::Ignored;
    return Arrival::Fresh;
}

void CallTrack::begin(CallState &&c, Phase phase, BlockEvents &out)
{
    call_ = std::move(c);
    phase_ = phase;
    if (phase_ == Phase::Blocked)
        out.opened(call_);
}

void CallTrack::leave()
{
    // A suspended call is not in_call(), so an uninteresting call made meanwhile leaves it waiting
    // for its restart.
    if (in_call())
        phase_ = Phase::Idle;
}

bool CallTrack::returned(long long ret, Micros now, Micros error_at, const std::function<bool()> &long_enough,
                         BlockEvents &out)
{
    if (is_restart(ret)) {
        if (candidate() || (phase_ == Phase::InCall && group_of(call_.call) == Group::Write)) {
            // Being suspended by a signal counts as blocking, so the open row goes out now.
            // Resuming as Blocked then keeps it from going out twice.
            if (phase_ == Phase::MayBlock)
                out.opened(call_);
            returned_for_signal_ = Suspended{ret, now, error_at, candidate() ? Phase::Blocked : Phase::InCall};
            // The kernel restarts ERESTARTNOINTR even after a handler, so this one need not wait
            // for signal to decide.
            phase_ = ret == -kErestartnointr ? Phase::InHandler : Phase::ReturnedForSignal;
        } else {
            phase_ = Phase::Idle;
        }
        return false;
    }
    if (candidate()) {
        bool interrupted = ret == -EINTR;
        // The order matters: long_enough is called just for a MayBlock call that did not return
        // EINTR.
        if (phase_ == Phase::Blocked || interrupted || long_enough())
            close(now, interrupted, out);
    }
    phase_ = Phase::Idle;
    return true;
}

void CallTrack::signal(bool handler, bool restarts, BlockEvents &out)
{
    if (phase_ != Phase::ReturnedForSignal || !handler)
        return;
    // Of the restart codes that can reach this point, ERESTARTSYS alone is restarted after a
    // handler, and then just with SA_RESTART.
    if (returned_for_signal_.ret == -kErestartsys && restarts) {
        phase_ = Phase::InHandler;
        // The handler may change what the call goes on to write: read it at the end.
        call_.written.reset();
    } else {
        unpark(out);
    }
}

CallState *CallTrack::suspended_call()
{
    if (phase_ == Phase::ReturnedForSignal || phase_ == Phase::InHandler)
        return &call_;
    return outer_ ? &outer_->call : nullptr;
}

void CallTrack::group_stop(Micros now)
{
    CallState *c = suspended_call();
    // An end of -1 marks a span still open, and a repeated stop report does not start a second
    // one.
    if (c && !stopped_now(*c))
        c->stopped.push_back(Span{now, -1});
}

void CallTrack::continued(Micros now)
{
    CallState *c = suspended_call();
    if (!c || !stopped_now(*c))
        return;
    close_stops(*c, now);
    // Whatever ends it now, ends it after the stop.
    if (c == &call_)
        returned_for_signal_.returned = returned_for_signal_.error_at = std::max(returned_for_signal_.returned, now);
}

void CallTrack::end(Micros now, BlockEvents &out)
{
    if (candidate()) {
        close(now, true, out);
    } else if (phase_ == Phase::ReturnedForSignal || phase_ == Phase::InHandler) {
        // A handler running inside the call kept it going until now.
        bool later = phase_ == Phase::InHandler || stopped_now(call_);
        // Closing the span makes stopped_now false, so `later` has to be worked out first.
        close_stops(call_, now);
        close(later ? now : returned_for_signal_.returned, true, out);
    }
    if (outer_) {
        close_stops(outer_->call, now);
        end_suspended(outer_->call, now, out);
        outer_.reset();
    }
    phase_ = Phase::Idle;
}

void CallTrack::asleep(BlockEvents &out)
{
    if (phase_ != Phase::MayBlock || group_of(call_.call) != Group::Write)
        return;
    phase_ = Phase::Blocked;
    out.opened(call_);
}

Micros CallTrack::decide(Micros now, BlockEvents &out)
{
    // A write blocks only when seen asleep in it (asleep), however long it takes.
    if (phase_ != Phase::MayBlock || group_of(call_.call) == Group::Write)
        return -1;
    // With a start of 5000 the call is due at 6000: asked at 5400 this returns 6000, and asked at
    // 6000 it opens the row and returns -1.
    Micros due = call_.start + kBlockThreshold;
    if (due > now)
        return due;
    phase_ = Phase::Blocked;
    out.opened(call_);
    return -1;
}

Micros CallTrack::pending_since() const
{
    // Rows of these calls are stamped with the call's start, even when they are recorded later.
    if (phase_ == Phase::MayBlock || (phase_ == Phase::InCall && group_of(call_.call) == Group::Send))
        return call_.start;
    if (phase_ == Phase::ReturnedForSignal && !stopped_now(call_))
        return returned_for_signal_.returned;
    return -1;
}

void CallTrack::end_suspended(CallState &c, Micros end, BlockEvents &out)
{
    if (group_of(c.call) == Group::Block)
        out.closed(c, end, true);
}

void CallTrack::close(Micros end, bool interrupted, BlockEvents &out)
{
    // A write blocked when it was seen asleep, or a signal suspended it while it might.
    const bool write = group_of(call_.call) == Group::Write;
    // Read before phase_ is reset below, since the phase decides whether a write blocked.
    const bool suspended = phase_ == Phase::ReturnedForSignal || phase_ == Phase::InHandler;
    const bool blocked = group_of(call_.call) == Group::Block ||
                         (write && (phase_ == Phase::Blocked || (suspended && returned_for_signal_.resume == Phase::Blocked)));
    if (phase_ == Phase::MayBlock && !write)
        out.opened(call_);
    phase_ = Phase::Idle;
    if (blocked)
        out.closed(call_, end, interrupted);
}

void CallTrack::unpark(BlockEvents &out)
{
    // close leaves call_ in place, so it can still be reported here. The block ends when the call
    // returned, while the error carries its own time.
    close(returned_for_signal_.returned, true, out);
    // Of the rest, the Block row says it.
    if (is_wait(call_.call) || group_of(call_.call) == Group::Write)
        out.eintr(call_, returned_for_signal_.error_at);
}

}  // namespace lifeline
