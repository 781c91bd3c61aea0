// The state of a thread's traced call, from its seccomp stop to its end: whether
// it blocks, and what a signal or a stop does to a blocking call that the kernel
// may restart. Plain data and transitions, so that it is testable without ptrace.
#pragma once

#include "calls/call_state.h"
#include "calls/calls.h"
#include "record/event.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lifeline {

// What a call returns at its exit stop when a signal came while it was suspended;
// the kernel then restarts it or, after a handler, turns it into EINTR.
inline constexpr long long kErestartsys = 512;
inline constexpr long long kErestartnointr = 513;
inline constexpr long long kErestartnohand = 514;
inline constexpr long long kErestartRestartblock = 516;

inline bool is_restart(long long ret)
{
    return ret == -kErestartsys || ret == -kErestartnointr || ret == -kErestartnohand ||
           ret == -kErestartRestartblock;
}

// A call of the blocking kind that returned sooner than this, and not for a
// signal, did not suspend its process.
inline constexpr Micros kBlockThreshold = 1000;

enum class Phase {
    Idle,         // in no traced call, or in a handler's call while a suspended one waits for its restart
    InCall,       // in a call that does not block, or in a form that returns at once
    MayBlock,     // in a call of the blocking kind, not yet known to block
    Blocked,      // known to block: its open row is out
    ReturnedForSignal,       // returned for a signal: the kernel restarts it, or it ends with EINTR
    InHandler,    // parked, with the signal's handler running inside the call, which goes on after
};

// What the block state tells the event sink.
struct BlockEvents {
    virtual void opened(const CallState &c) = 0;  // a Block known, still going
    virtual void closed(const CallState &c, Micros end, bool interrupted) = 0;
    // A suspended wait or write will not be restarted: the program's call returned EINTR.
    virtual void eintr(const CallState &c, Micros at) = 0;

protected:
    ~BlockEvents() = default;
};

// How a seccomp stop relates to the thread's call.
enum class Arrival {
    Fresh,      // a new call
    Continues,  // the suspended call, restarted by the kernel: the same call goes on
    Ignored,    // restart_syscall of a call of no interest
};

// The block state of a thread. Calls of the blocking kind and writes are
// suspended (parked) when they return for a signal: a restart continues them,
// and only a handler's decision makes them fail with EINTR. A group-stop is a
// span of the suspended call, which goes on after it. A write is of the blocking
// kind too (MayBlock), and blocks once its thread is seen asleep in it (asleep) or
// a signal suspends it.
class CallTrack {
public:
    Phase phase() const { return phase_; }
    bool in_call() const { return phase_ == Phase::InCall || phase_ == Phase::MayBlock || phase_ == Phase::Blocked; }
    // Of the blocking kind, in a form that may block.
    bool candidate() const { return phase_ == Phase::MayBlock || phase_ == Phase::Blocked; }
    CallState &call() { return call_; }
    const CallState &call() const { return call_; }

    // A seccomp stop of a table call with these arguments.
    Arrival enter(Call call, const std::uint64_t (&args)[6], BlockEvents &out);
    // phase is InCall, MayBlock or Blocked (its open row goes out now).
    void begin(CallState &&c, Phase phase, BlockEvents &out);
    // A stop of a call the tracer has no interest in, or the exit of one that was not begun.
    void leave();
    // The exit stop of a Block-group or write call; `long_enough` is asked only when it decides.
    // False when the call did not end (the kernel restarts it, or a signal ends it).
    bool returned(long long ret, Micros now, Micros error_at, const std::function<bool()> &long_enough,
                  BlockEvents &out);
    // A signal is delivered to the thread.
    void signal(bool handler, bool restarts, BlockEvents &out);
    // The thread entered a group-stop, or was continued from one.
    void group_stop(Micros now);
    void continued(Micros now);
    // The thread is gone, or the trace is over: what is open ends here. A suspended
    // call never returned to the program: it ends interrupted, without EINTR.
    void end(Micros now, BlockEvents &out);
    // A write in progress, its thread seen asleep in it: it blocks (its open row goes out).
    void asleep(BlockEvents &out);
    // Live output: a MayBlock call past the threshold is a Block. Returns when it is due, or -1.
    Micros decide(Micros now, BlockEvents &out);
    // The earliest time at which this thread may still add a row, or -1.
    Micros pending_since() const;

private:
    // What a suspended call returned, and what it goes on as.
    struct Suspended {
        long long ret = 0;
        Micros returned = 0;  // its end if it ends here
        Micros error_at = 0;  // its EINTR, if it comes to that
        Phase resume = Phase::Blocked;
    };
    struct Outer {
        CallState call;
        Suspended at;
    };

    CallState *suspended_call();
    void unpark(BlockEvents &out);
    void close(Micros end, bool interrupted, BlockEvents &out);
    static void end_suspended(CallState &c, Micros end, BlockEvents &out);

    Phase phase_ = Phase::Idle;
    CallState call_;
    Suspended returned_for_signal_;  // of call_, while ReturnedForSignal or InHandler
    // A call whose handler makes calls of its own; it goes on at its restart.
    std::optional<Outer> outer_;
};

}  // namespace lifeline
