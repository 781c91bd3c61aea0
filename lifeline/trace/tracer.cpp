// The loop: waits for tracee stops and turns each into events, with the units
// around it doing the parts (start.h, filter.h, calls.h, registers.h, tracee.h,
// stop_status.h, blocked_call.h, call_events.h, process_table.h, job_control.h, wake_thread.h,
// event_log.h).
#include "trace/tracer.h"

#include "calls/blocked_call.h"
#include "calls/blocked_writes.h"
#include "calls/call_events.h"
#include "calls/calls.h"
#include "calls/descriptor_cache.h"
#include "calls/privileges.h"
#include "calls/process_table.h"
#include "calls/registers.h"
#include "calls/stop_status.h"
#include "calls/tracee.h"
#include "record/clock.h"
#include "record/event_log.h"
#include "stdio/buffer_watch.h"
#include "trace/filter.h"
#include "trace/job_control.h"
#include "trace/wake_thread.h"
#include "trace/start.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unordered_map>

namespace lifeline {

namespace {

const StatusReader kProcStatus = [](pid_t tid) { return read_status(tid); };

// A new process's numbers in the PID namespaces it is in, and which namespace is its own.
void numbers(pid_t pid, Process &p)
{
    p.nspid = read_status(pid).nspid;
    if (p.nspid.size() > 1)
        p.pidns = pid_namespace(pid);
}

class Tracer {
public:
    explicit Tracer(const TraceOptions &options) : opt_(options), log_(options.keep_events, options.keep_bytes, options.live, options.recorded) {}
    TraceResult run();

private:
    void handle(pid_t tid, int status);
    void count(pid_t tid, int status, bool recorded);
    void seccomp_stop(Thread &t);
    void begin(Thread &t, CallState c);
    void syscall_stop(Thread &t);
    void fork_event(Thread &t, int event);
    void exec_event(Thread &t);
    void group_stop(Thread &t, int sig);
    void wake(Thread &t);
    void signal_stop(Thread &t, int sig);
    void exiting(Thread &t);
    void died(pid_t tid, int status);
    void unreadable(pid_t pid);
    void end_thread(Thread &t, Micros now, bool by_exec = false);
    void adopt(pid_t tid, pid_t pid, const Process &fresh);
    void adopt_stranded();
    Micros decide_due();
    void flush_live();

    const TraceOptions &opt_;
    Clock clock_;
    pid_t root_ = 0;
    EventLog log_;
    ProcessTable table_;
    CallEvents call_events_{log_, table_, clock_, opt_.data_bytes};
    BufferWatch buffers_{log_, clock_, opt_.data_bytes, opt_.stdio};
    JobControl jobs_;
    DescriptorCache descriptors_;
    Ending root_status_;
    Micros duration_ = 0;
    bool no_children_ = false;
    // New children of a clone whose CLONE_UNTRACED was taken out, until their first stop.
    std::unordered_map<pid_t, CallState> untraced_children_;
    bool told_unreadable_ = false;
    BlockedWrites writes_;
    long long stops_ = 0, idle_stops_ = 0;
    // Threads whose call's first stop recorded nothing and was counted idle.
    std::unordered_map<pid_t, bool> idle_entry_;
};

void Tracer::count(pid_t tid, int status, bool recorded)
{
    ++stops_;
    StopKind kind = classify(status).kind;
    if (kind == StopKind::Seccomp) {
        idle_entry_[tid] = !recorded;
    } else if (kind == StopKind::SyscallExit) {
        auto it = idle_entry_.find(tid);
        if (it != idle_entry_.end()) {
            if (recorded && it->second)
                --idle_stops_;
            idle_entry_.erase(it);
        }
    } else if (kind == StopKind::Ended) {
        idle_entry_.erase(tid);
    }
    if (!recorded)
        ++idle_stops_;
}

// Said once a run: what the outputs show as unknown, and why.
void Tracer::unreadable(pid_t pid)
{
    if (told_unreadable_ || !opt_.warn)
        return;
    told_unreadable_ = true;
    opt_.warn("process " + std::to_string(pid) +
              " is not dumpable, so its memory and descriptors cannot be read: what they hold is shown as unknown");
}

void Tracer::flush_live()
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
Micros Tracer::decide_due()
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

void Tracer::handle(pid_t tid, int status)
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
        died(tid, status);
        break;
    case StopKind::SyscallExit:
        syscall_stop(t);
        break;
    case StopKind::Seccomp:
        seccomp_stop(t);
        break;
    case StopKind::Fork:
        fork_event(t, stop.event);
        break;
    case StopKind::Exec:
        exec_event(t);
        break;
    case StopKind::GroupStop:
        group_stop(t, stop.sig);
        break;
    case StopKind::Wake:
        wake(t);
        break;
    case StopKind::Signal:
        signal_stop(t, stop.sig);
        break;
    case StopKind::Exiting:
        exiting(t);
        break;
    case StopKind::Other:
        resume(t.tid, t.calls.in_call());
        break;
    case StopKind::None:
        break;
    }
}

void Tracer::seccomp_stop(Thread &t)
{
    SyscallStop s;
    if (!read_syscall(t.tid, s) || s.op != SyscallStop::Op::Seccomp || s.call == Call::Other ||
        (s.call == Call::Socketcall && !as_socket_call(t.tid, s))) {
        t.calls.leave();
        resume(t.tid, false);
        return;
    }
    BlockRows rows(log_, t);
    switch (t.calls.enter(s.call, s.args, rows)) {
    case Arrival::Continues:
        resume(t.tid, true);
        return;
    case Arrival::Ignored:
        resume(t.tid, t.calls.in_call());  // continues a call of no interest
        return;
    case Arrival::Fresh:
        break;
    }
    CallState c;
    c.call = s.call;
    c.entry = s;
    c.start = clock_.stamp();
    const CallInfo &info = call_info(s.call);
    if (info.decode)
        info.decode(t.tid, s, c);
    if (info.group == Group::Write) {
        int fd = written_fd(s);
        if (int source = source_fd(s); source >= 0)
            c.source = sink_of(t.tid, source);
        if (auto known = descriptors_.known(t.pid, fd)) {
            c.sink = *known;
        } else {
            c.sink = sink_of(t.tid, fd);
            // What could not be read may be readable at the next write, and a closed
            // number may be opened again by a call that is not stopped.
            if (c.sink != Sink::Unknown && c.sink != Sink::Closed)
                descriptors_.learn(t.pid, fd, c.sink);
        }
        // Read with the streams, the bytes cost no call of their own at the exit stop.
        if (s.call == Call::Write)
            c.stream = buffers_.write_entry(t.pid, t.tid, fd, s.args[1], s.args[2], opt_.data_bytes, c.written);
    } else if (info.group == Group::Exec) {
        buffers_.exec_entry(t.pid, t.tid);
    } else if (info.group == Group::Descriptors) {
        // Forgotten at the start and again at the end, as another thread may write
        // and look again in between.
        if (s.call == Call::IoUringSetup || s.call == Call::Unshare)
            descriptors_.give_up(t.pid);
        descriptors_.changed(t.pid);
    }
    if (c.unread || c.sink == Sink::Unknown)
        unreadable(t.pid);
    begin(t, std::move(c));
}

void Tracer::begin(Thread &t, CallState c)
{
    const CallInfo &info = call_info(c.call);
    Phase phase = Phase::InCall;
    if (info.group == Group::Write) {
        // It blocks if it is seen asleep in it, looked at once it has lasted a while.
        phase = Phase::MayBlock;
        writes_.began(t.tid, c.start);
    } else if (info.group == Group::Block) {
        bool candidate = info.blocks == Blocks::Always || !info.may_block || info.may_block(t.pid, t.tid, c.entry);
        if (candidate && info.blocks == Blocks::Always) {
            phase = Phase::Blocked;
        } else if (candidate) {
            phase = Phase::MayBlock;
            c.sleeps = read_status(t.tid).sleeps;
        }
    }
    BlockRows rows(log_, t);
    t.calls.begin(std::move(c), phase, rows);
    resume(t.tid, true);
}

void Tracer::syscall_stop(Thread &t)
{
    SyscallStop s;
    // Gone, or already at its exit stop, whose report is still to come and settles the call.
    if (!read_syscall(t.tid, s) || s.op == SyscallStop::Op::None)
        return;
    if (s.op == SyscallStop::Op::Exit && t.calls.in_call()) {
        if (group_of(t.calls.call().call) == Group::Descriptors)
            descriptors_.changed(t.pid);
        if (group_of(t.calls.call().call) == Group::Write && !is_restart(s.ret))
            writes_.ended(t.tid);
        call_events_.ended(t, s.ret);
        put_back_untraced(t.tid, t.calls.call(), false);
    }
    t.calls.leave();
    resume(t.tid, false);
}

void Tracer::fork_event(Thread &t, int event)
{
    unsigned long msg = 0;
    ptrace(PTRACE_GETEVENTMSG, t.tid, 0, &msg);
    pid_t child = static_cast<pid_t>(msg);
    bool fork_call = t.calls.in_call() && group_of(t.calls.call().call) == Group::Fork;
    const CallState &c = t.calls.call();
    ForkKind kind = ForkKind::Fork;
    // The kernel picks the event by the exit signal and CLONE_VFORK, so a thread made
    // with SIGCHLD as its exit signal comes as a fork.
    if (fork_call && (c.flags & CLONE_THREAD)) {
        kind = ForkKind::Thread;
    } else if (event == PTRACE_EVENT_VFORK) {
        kind = ForkKind::Vfork;
    } else if (event == PTRACE_EVENT_CLONE) {
        bool thread = fork_call ? (c.flags & CLONE_THREAD) != 0 : read_status(child).tgid == t.pid;
        kind = thread ? ForkKind::Thread : ForkKind::Clone;
    }
    if (t.calls.in_call())
        t.calls.call().done = true;
    pid_t creator = t.pid;
    Process fresh = table_.child_of(creator, kind, fork_call, c.flags, c.exit_signal);
    Event e = event_of(Event::Kind::Fork, t, clock_.stamp());
    e.child = child;
    e.fork_kind = kind;
    bool shares = kind == ForkKind::Vfork || (kind == ForkKind::Clone && fork_call && (c.flags & CLONE_VM));
    buffers_.forked(t.pid, t.tid, child, kind, shares, e);
    if (kind != ForkKind::Thread) {
        e.parent = fresh.parent;
        e.child_life = table_.next_life(child);
        // Its numbers in the namespaces it is in, while it is there to ask.
        numbers(child, fresh);
    }
    log_.record(std::move(e));
    if (fork_call && c.untraced)
        untraced_children_[child] = c;
    std::optional<std::uint64_t> flags;
    if (fork_call)
        flags = c.flags;
    descriptors_.made(creator, child, flags);
    resume(t.tid, t.calls.in_call());
    adopt(child, kind == ForkKind::Thread ? creator : child, fresh);
}

void Tracer::adopt(pid_t tid, pid_t pid, const Process &fresh)
{
    // The new tracee waited stopped until now, so the fork comes before its own events.
    for (int status : table_.adopt(tid, pid, fresh))
        handle(tid, status);
}

// New tracees whose creator ended before its fork event was seen.
void Tracer::adopt_stranded()
{
    for (auto [tid, pid] : table_.stranded(kProcStatus)) {
        Process fresh;
        if (tid == pid)
            numbers(tid, fresh);
        adopt(tid, pid, fresh);
    }
}

void Tracer::exec_event(Thread &t)
{
    unsigned long msg = 0;
    ptrace(PTRACE_GETEVENTMSG, t.tid, 0, &msg);
    pid_t former = static_cast<pid_t>(msg);
    Micros now = clock_.stamp();
    const bool by_other = former != t.tid && table_.thread(former);
    if (by_other) {
        // A thread other than the leader exec'd and took the leader's thread ID;
        // the leader is gone without a report of its own, its call ended by the exec.
        end_thread(t, now, true);
        table_.take_over(former, t.tid);
    }
    Event e = event_of(Event::Kind::Exec, t, clock_.stamp());
    if (by_other)
        e.tid = former;  // drawn by the thread that made it
    bool traced_call = t.calls.in_call() && group_of(t.calls.call().call) == Group::Exec;
    buffers_.exec_done(t.pid, t.tid, former, traced_call, e);
    if (traced_call) {
        e.path = t.calls.call().path;
        e.argv = t.calls.call().argv;
        e.argc = t.calls.call().argc;
        e.unread = t.calls.call().unread;
        t.calls.call().done = true;
    } else {
        // An exec the filter let through (an x32 call): what /proc says.
        read_proc_exec(t.tid, e.path, e.argv);
        e.argc = e.argv.size();
    }
    e.not_granted = privileges_not_granted(t.pid);
    log_.record(std::move(e));
    table_.exec(t.pid);
    descriptors_.exec(t.pid);
    resume(t.tid, t.calls.in_call());
}

void Tracer::group_stop(Thread &t, int sig)
{
    t.calls.group_stop(clock_.stamp());
    jobs_.stopped(t.pid, sig);
    listen(t.tid);
}

// The first stop of a new tracee, or the wake-up of a listening one.
void Tracer::wake(Thread &t)
{
    jobs_.woke(t.pid);
    t.calls.continued(clock_.stamp());
    if (auto it = untraced_children_.find(t.tid); it != untraced_children_.end()) {
        put_back_untraced(t.tid, it->second, true);
        untraced_children_.erase(it);
    }
    resume(t.tid, t.calls.in_call());
}

void Tracer::signal_stop(Thread &t, int sig)
{
    // A trap of the buffer watch's own is no signal of the program's.
    if (sig == SIGTRAP && buffers_.trapped(t.pid, t.tid)) {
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

// Killed inside a write (another thread's exit_group or exec): the call's exit
// stop never comes, but its result is still in the registers.
void Tracer::exiting(Thread &t)
{
    buffers_.exit_stop(t.pid, t.tid);
    long long ret = 0;
    if (t.calls.in_call() && group_of(t.calls.call().call) == Group::Write && read_result(t.tid, ret)) {
        if (ret != -ENOSYS)  // else the kernel skipped the call for the signal
            call_events_.ended(t, ret);
        t.calls.leave();
    }
    resume(t.tid, false);
}

void Tracer::end_thread(Thread &t, Micros now, bool by_exec)
{
    call_events_.cut_off(t);
    if (t.calls.phase() == Phase::InCall && group_of(t.calls.call().call) == Group::Send)
        call_events_.sent(t, t.calls.call(), 0);  // it killed its own sender
    BlockRows rows(log_, t, by_exec);
    t.calls.end(now, rows);
}

void Tracer::died(pid_t tid, int status)
{
    Thread &t = *table_.thread(tid);
    untraced_children_.erase(tid);
    Micros now = clock_.stamp();
    end_thread(t, now);
    buffers_.thread_gone(tid);
    pid_t pid = t.pid;
    if (table_.thread_ended(tid, pid, ending_of(status))) {
        const Process &p = *table_.process(pid);
        Event e;
        e.kind = Event::Kind::Exit;
        e.t = clock_.stamp();
        e.pid = e.tid = pid;
        e.life = p.life;
        e.status = p.ending;
        e.released = table_.released(pid, kProcStatus);
        duration_ = e.t;
        if (pid == root_)
            root_status_ = p.ending;
        table_.process_ended(pid, e.t, e.released, pid == root_);
        buffers_.process_ended(pid, e);
        descriptors_.ended(pid);
        jobs_.ended(pid);
        log_.record(std::move(e));
    }
    if (table_.deferring())
        adopt_stranded();
}

TraceResult Tracer::run()
{
    Filter filter;
    Start start(opt_.command, filter);
    root_ = start.pid();
    table_.add_root(root_);
    jobs_.begin(start.job(), root_);
    clock_.start();
    start.go();

    // One blocking wait a stop; the helper thread takes the front's relays and wakes
    // the wait when they come or something falls due.
    WakeThread wake(start.job().front, start.job().relays);
    for (;;) {
        if (table_.no_threads() && table_.deferring())
            adopt_stranded();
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
        Micros now = clock_.now();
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
        wake.due(due < 0 ? -1 : Clock::monotonic() + (due - now));
        int status = 0;
        pid_t tid = wake.wait(status);
        if (tid > 0 && opt_.count_stops) {
            long long before = log_.given();
            handle(tid, status);
            count(tid, status, log_.given() != before);
        } else if (tid > 0) {
            handle(tid, status);
        }
        else if (errno == ECHILD)
            no_children_ = true;
    }

    // A SIGCONT first would let the caller's shell see the job go on, which it never did.
    const bool kill_front = jobs_.release_front(!root_status_.exited && root_status_.signal == SIGKILL);

    // Nothing is left to report what is still open.
    Micros now = clock_.stamp();
    for (auto &[tid, t] : table_.threads())
        end_thread(t, now);
    if (duration_ == 0)
        duration_ = now;
    log_.flush(LLONG_MAX);

    start.check();

    TraceResult result;
    result.run.command = opt_.command;
    result.run.root = root_;
    result.run.status = root_status_;
    result.run.duration = duration_;
    result.run.events = log_.take();
    result.run.dropped = log_.dropped();
    result.exec_error = start.exec_error();
    result.kill_front = kill_front ? start.job().front : 0;
    result.stops = stops_;
    result.idle_stops = idle_stops_;
    return result;
}

}  // namespace

TraceResult trace(const TraceOptions &options)
{
    Tracer tracer(options);
    return tracer.run();
}

}  // namespace lifeline
