// The loop: waits for tracee stops and hands each to the unit whose job it is: a
// call's stops (call_stops.h), the processes' lives (process_lives.h), signals and
// job stops (signal_stops.h); between waits it passes on what job control has due
// (job_control.h), looks at writes and calls that may block, and lets the live rows
// out. Start-up is start.h, the helper thread that wakes the wait wake_thread.h.
#include "trace/tracer.h"

#include "calls/blocked_writes.h"
#include "calls/call_events.h"
#include "calls/descriptor_cache.h"
#include "calls/process_table.h"
#include "calls/stop_status.h"
#include "record/clock.h"
#include "record/event_log.h"
#include "stdio/buffer_watch.h"
#include "trace/call_stops.h"
#include "trace/filter.h"
#include "trace/job_control.h"
#include "trace/process_lives.h"
#include "trace/signal_stops.h"
#include "trace/start.h"
#include "trace/stop_counter.h"
#include "trace/wake_thread.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace lifeline {

namespace {

class StopLoop {
public:
    explicit StopLoop(const TraceOptions &options) : opt_(options), log_(options.keep_events, options.keep_bytes, options.live, options.recorded) {}
    StopLoop(const StopLoop &) = delete;
    StopLoop &operator=(const StopLoop &) = delete;
    TraceResult run();

private:
    void handle(pid_t tid, int status);
    Micros decide_due();
    void flush_live();

    const TraceOptions &opt_;
    Clock clock_;
    EventLog log_;
    ProcessTable table_;
    CallEvents call_events_{log_, table_, clock_, opt_.data_bytes};
    BufferWatch buffers_{log_, clock_, opt_.data_bytes, opt_.stdio};
    JobControl jobs_;
    DescriptorCache descriptors_;
    BlockedWrites writes_;
    // What the stops are handed to, holding references to the state above.
    CallStops calls_{opt_, log_, clock_, call_events_, buffers_, descriptors_, writes_};
    ProcessLives lives_{log_, table_, clock_, call_events_, buffers_, jobs_, descriptors_,
                        [this](pid_t tid, int status) { handle(tid, status); }};
    SignalStops signals_{log_, table_, clock_, buffers_, jobs_, lives_};
    StopCounter counter_;
    bool no_children_ = false;
};

void StopLoop::flush_live()
{
    // Rows wait while a call in progress may still add one before them.
    Micros mark = LLONG_MAX;
    for (const auto &[tid, t] : table_.threads()) {
        Micros since = t.calls.pending_since();
        if (since >= 0)
            mark = std::min(mark, since);
    }
    log_.flush(mark);
}

// Live only: a call of the blocking kind still going after the threshold is a
// Block; returns when the next one is due, or -1.
Micros StopLoop::decide_due()
{
    Micros now = clock_.now();
    Micros next = -1;
    for (auto &[tid, t] : table_.threads()) {
        BlockRows rows(log_, t);
        Micros due = t.calls.decide(now, rows);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    return next;
}

void StopLoop::handle(pid_t tid, int status)
{
    Thread *found = table_.thread(tid);
    if (!found) {
        table_.defer(tid, status);
        return;
    }
    Thread &t = *found;
    Stop stop = classify(status);
    // At an exec stop the old program's memory is gone: exec_event tells the view.
    if (stop.kind != StopKind::Ended && stop.kind != StopKind::Signal && stop.kind != StopKind::Exec)
        buffers_.stopped(t.pid, t.tid);
    switch (stop.kind) {
    case StopKind::Ended:
        lives_.died(tid, status);
        break;
    case StopKind::SyscallExit:
        calls_.syscall_stop(t);
        break;
    case StopKind::Seccomp:
        calls_.seccomp_stop(t);
        break;
    case StopKind::Fork:
        lives_.fork_event(t, stop.event);
        break;
    case StopKind::Exec:
        lives_.exec_event(t);
        break;
    case StopKind::GroupStop:
        signals_.group_stop(t, stop.sig);
        break;
    case StopKind::Wake:
        signals_.wake(t);
        break;
    case StopKind::Signal:
        signals_.signal_stop(t, stop.sig);
        break;
    case StopKind::Exiting:
        calls_.exiting(t);
        break;
    case StopKind::Other:
        resume(t.tid, t.calls.in_call());
        break;
    case StopKind::None:
        break;
    }
}

TraceResult StopLoop::run()
{
    Filter filter;
    Start start(opt_.command, filter);
    lives_.add_root(start.pid());
    jobs_.begin(start.job(), lives_.root());
    clock_.start();
    start.go();

    // One blocking wait a stop; the helper thread takes the front's relays and wakes
    // the wait when they come or something falls due.
    WakeThread wake(start.job().front, start.job().relays);
    for (;;) {
        if (table_.no_threads() && table_.deferring())
            lives_.adopt_stranded();
        if (table_.no_threads() || no_children_)
            break;
        if (wake.posted()) {
            bool front_stopped = false;
            // Each at the moment it came, however many the loop takes at once.
            Micros now = clock_.now(), mono = Clock::monotonic();
            for (const WakeThread::Relay &r : wake.take(front_stopped))
                jobs_.received(r.info, table_, now - (mono - r.at));
            if (front_stopped)
                jobs_.front_stopped(table_, clock_.now());
        }
        Micros now = clock_.recent();
        int timeout = jobs_.act(table_, now, INT_MAX);
        Micros due = timeout == INT_MAX ? -1 : now + Micros{timeout} * 1000;
        if (Micros next = writes_.check(now, table_, log_); next >= 0 && (due < 0 || next < due))
            due = next;
        if (log_.live()) {
            Micros next = decide_due();
            flush_live();
            if (next >= 0 && (due < 0 || next < due))
                due = next;
        }
        wake.due(due < 0 ? -1 : clock_.monotonic_at(due));
        int status = 0;
        clock_.forget();
        pid_t tid = wake.wait(status);
        if (tid > 0 && opt_.count_stops) {
            long long before = log_.given();
            handle(tid, status);
            counter_.count(tid, status, log_.given() != before);
        } else if (tid > 0) {
            handle(tid, status);
        }
        else if (errno == ECHILD)
            no_children_ = true;
    }

    if (buffers_.lacked_watchpoints() && opt_.warn)
        opt_.warn("this machine offers no hardware watchpoints: --stdio shows no text entering the buffers");

    // A SIGCONT first would let the caller's shell see the job go on, which it never did.
    const bool kill_front = jobs_.release_front(!lives_.root_status().exited && lives_.root_status().signal == SIGKILL);

    // Nothing is left to report what is still open.
    Micros now = clock_.stamp();
    lives_.end_all(now);
    log_.flush(LLONG_MAX);

    start.check();

    TraceResult result;
    result.run.command = opt_.command;
    result.run.root = lives_.root();
    result.run.status = lives_.root_status();
    result.run.duration = lives_.duration();
    result.run.events = log_.take();
    result.run.dropped = log_.dropped();
    result.exec_error = start.exec_error();
    result.kill_front = kill_front ? start.job().front : 0;
    result.stops = counter_.stops();
    result.idle_stops = counter_.idle_stops();
    return result;
}

}  // namespace

TraceResult trace(const TraceOptions &options)
{
    StopLoop loop(options);
    return loop.run();
}

}  // namespace lifeline