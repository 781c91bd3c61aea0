// The state of a thread's traced call, from its seccomp stop to its end: whether
// it blocks, and what a signal or a stop does to a blocking call that the kernel
// may restart. Plain data and transitions, so that it is testable without ptrace.
#pragma once

#include "calls.h"
#include "event.h"
#include "registers.h"

#include <csignal>
#include <cstdint>
#include <functional>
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

// A traced call as read at its start.
struct CallState {
    Call call = Call::Other;
    SyscallStop entry;
    Micros start = 0;
    long long sleeps = -1;   // the thread's voluntary switches at the start
    bool done = false;       // exec or fork: already recorded at its ptrace event
    std::string path;        // exec
    std::vector<std::string> argv;
    std::uint64_t flags = 0;  // fork family
    std::uint64_t exit_signal = SIGCHLD;
    Sink sink = Sink::Other;  // write family
    const char *stream = nullptr;  // write: the stdio stream whose buffer it empties
    bool has_action = false;  // rt_sigaction
    KernelSigaction action;
};

enum class Phase {
    Idle,         // in no traced call
    InCall,       // in a call that does not block, or in a form that returns at once
    MayBlock,     // in a call of the blocking kind, not yet known to block
    Blocked,      // known to block: its open row is out
    Parked,       // returned for a signal: the kernel restarts it, or it ends
    InHandler,    // parked, with the signal's handler running inside the call, which goes on after
    Restartable,  // ended by a stop; a restart_syscall continues it
};

// What the block state tells the event sink.
struct BlockEvents {
    virtual void opened(const CallState &c) = 0;  // a Block known, still going
    virtual void closed(const CallState &c, Micros end, bool interrupted) = 0;
    virtual void wait_failed(const CallState &c, Micros at) = 0;  // a wait ended by a signal: EINTR

protected:
    ~BlockEvents() = default;
};

// How a seccomp stop relates to the thread's call.
enum class Entry {
    Fresh,      // a new call
    Continues,  // the parked call, restarted by the kernel: the same Block goes on
    Restarted,  // restart_syscall of the call a stop ended: take() it and begin it again
    Ignored,    // restart_syscall of a call of no interest
};

class CallTrack {
public:
    Phase phase() const { return phase_; }
    bool in_call() const { return phase_ == Phase::InCall || phase_ == Phase::MayBlock || phase_ == Phase::Blocked; }
    // Of the blocking kind, in a form that may block.
    bool candidate() const { return phase_ == Phase::MayBlock || phase_ == Phase::Blocked; }
    CallState &call() { return call_; }
    const CallState &call() const { return call_; }

    // A seccomp stop of a table call with these arguments.
    Entry enter(Call call, const std::uint64_t (&args)[6], BlockEvents &out);
    // The call a stop ended, for restart_syscall to begin again.
    CallState take();
    // phase is InCall, MayBlock or Blocked (its open row goes out now).
    void begin(CallState c, Phase phase, BlockEvents &out);
    // A stop of a call the tracer has no interest in, or the exit of one that was not begun.
    void leave();
    // The exit stop of a Block-group call; `long_enough` is asked only when it decides.
    // False when the call did not end (the kernel restarts it, or a signal ends it).
    bool returned(long long ret, Micros now, Micros error_at, const std::function<bool()> &long_enough,
                  BlockEvents &out);
    // A signal is delivered to the thread.
    void signal(bool handler, bool restarts, BlockEvents &out);
    // The thread entered a group-stop.
    void group_stop(BlockEvents &out);
    // The thread is gone, or the trace is over: what is open ends here.
    void end(Micros now, BlockEvents &out);
    // Live output: a MayBlock call past the threshold is a Block. Returns when it is due, or -1.
    Micros decide(Micros now, BlockEvents &out);
    // The earliest time at which this thread may still add a row, or -1.
    Micros pending_since() const;

private:
    void unpark(bool interrupted, BlockEvents &out);
    void close(Micros end, bool interrupted, BlockEvents &out);

    Phase phase_ = Phase::Idle;
    CallState call_;
    long long ret_ = 0;      // parked: what the call returned
    Micros returned_ = 0;    // parked: the Block's end if it does not go on
    Micros error_at_ = 0;    // parked: a wait call's EINTR
};

}  // namespace lifeline
