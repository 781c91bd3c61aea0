#include "trace/signal_stops.h"

#include "calls/call_events.h"
#include "calls/stop_status.h"
#include "calls/tracee.h"

#include <csignal>
#include <cstddef>
#include <sys/ptrace.h>
#include <utility>

namespace lifeline {

void SignalStops::group_stop(Thread &t, int sig)
{
    t.calls.group_stop(clock_.stamp());
    jobs_.stopped(t.pid, sig);
    listen(t.tid);
}

// The first stop of a new tracee, or the wake-up of a listening one.
void SignalStops::wake(Thread &t)
{
    jobs_.woke(t.pid);
    t.calls.continued(clock_.stamp());
    lives_.woke(t);
    resume(t.tid, t.calls.in_call());
}

void SignalStops::signal_stop(Thread &t, int sig)
{
    // A trap of the buffer watch's own is no signal of the program's.
    if (bool step = false; sig == SIGTRAP && buffers_.trapped(t.pid, t.tid, step)) {
        if (step)
            ptrace(PTRACE_SINGLESTEP, t.tid, 0, 0);
        else
            resume(t.tid, t.calls.in_call());
        return;
    }
    buffers_.signal_delivery(t.pid, t.tid);
    siginfo_t si{};
    bool info = ptrace(PTRACE_GETSIGINFO, t.tid, 0, &si) == 0;
    ProcStatus st = read_status(t.tid);
    Event e = event_of(Event::Kind::Signal, t, clock_.stamp());
    e.signal = sig;
    e.action = has_signal(st.caught, sig)    ? Action::Handler
               : has_signal(st.ignored, sig) ? Action::Ignore
                                             : Action::Default;
    // One lifeline passed on is told, and drawn with, the sender the front was told of.
    pid_t sender = 0;
    if (info && jobs_.arrived(t.pid, sig, si, table_, e.t, sender)) {
        ptrace(PTRACE_SETSIGINFO, t.tid, 0, &si);
        if (sender != 0)
            e.from = sender;
    } else if (info && (si.si_code == SI_USER || si.si_code == SI_TKILL || si.si_code == SI_QUEUE || sig == SIGCHLD)) {
        // The sender's number is as the receiver's namespace sees it.
        e.from = table_.own_number(t.pid, si.si_pid);
    }
    Action action = e.action;
    log_.record(std::move(e));

    Process *p = table_.process(t.pid);
    bool restarts = p && sig >= 1 && sig <= 64 && p->restarts[static_cast<std::size_t>(sig)];
    BlockRows rows(log_, t);
    t.calls.signal(action == Action::Handler, restarts, rows);
    // No verdict on lifeline's own stop signal here: a handler may yet stop the
    // command by raising the signal again.
    deliver(t.tid, sig);
}

}  // namespace lifeline
