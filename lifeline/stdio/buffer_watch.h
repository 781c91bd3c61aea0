// What the traced processes' stdout and stderr buffers hold, told on the events the
// tracer makes anyway: the bytes a split copies, an exec throws away, an end loses,
// and which writes empty a stream's buffer. Read at stops that happen in any case;
// with `watch`, hardware watchpoints on the streams add a Buffer event each time text
// enters one. Built on the stdio buffer view (stdio_view.h).
#pragma once

#include "record/clock.h"
#include "record/event.h"
#include "record/event_log.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace lifeline {

class BufferWatch {
public:
    BufferWatch(EventLog &log, Clock &clock, std::size_t data_bytes, bool watch);
    ~BufferWatch();
    BufferWatch(const BufferWatch &) = delete;
    BufferWatch &operator=(const BufferWatch &) = delete;

    // Any stop of a known thread but a watchpoint's or a signal's delivery: the text
    // entries it made are complete now and are recorded; a new thread gets its watchpoints.
    void stopped(pid_t pid, pid_t tid)
    {
        if (watch_)
            settle(pid, tid, true);
    }
    // A signal-delivery stop, which may come between any two instructions: between
    // putc's store of the pointer and of its character, say. A text entry made so far
    // is complete, but its bytes are read only at the thread's next stop of another
    // kind (a handler runs before the interrupted store is made).
    void signal_delivery(pid_t pid, pid_t tid)
    {
        if (watch_)
            settle(pid, tid, false);
    }
    // A fork event of thread tid of process pid: fills e.buffered for a child with its
    // own copy of the memory (not a thread, nor a child that shares it until its exec).
    void forked(pid_t pid, pid_t tid, pid_t child, ForkKind kind, bool shares_memory, Event &e);
    // The entry stop of an exec call, and its success, at the exec event: e.buffered
    // is what the old program held, e.stdio whether the new one has the view.
    void exec_entry(pid_t pid, pid_t tid);
    void exec_done(pid_t pid, pid_t tid, pid_t former, bool traced_call, Event &e);
    // The entry stop of a write: the stream whose buffer it empties, or nullptr. Where
    // it reads the streams, it reads in the same call the first `want` bytes written,
    // into `written` (as many as were readable).
    const char *write_entry(pid_t pid, pid_t tid, int fd, std::uint64_t addr, std::uint64_t count, std::size_t want,
                            std::optional<std::string> &written);
    // A thread's exit stop, and the end of the process: e.buffered is what it lost.
    void exit_stop(pid_t pid, pid_t tid);
    void thread_gone(pid_t tid);
    void process_ended(pid_t pid, Event &e);
    // A SIGTRAP signal-delivery stop: true when it was a watchpoint's, to be resumed
    // without the signal (with `step`, by a single step over the store still to come);
    // false for a trap that belongs to the program.
    bool trapped(pid_t pid, pid_t tid, bool &step)
    {
        step = false;
        return watch_ && trap(pid, tid, step);
    }

    // Whether a watchpoint was wanted on a machine that offers none.
    bool lacked_watchpoints() const;

    struct State;

private:
    void settle(pid_t pid, pid_t tid, bool entry_complete);
    bool trap(pid_t pid, pid_t tid, bool &step);

    bool watch_;
    std::unique_ptr<State> state_;
};

}  // namespace lifeline
