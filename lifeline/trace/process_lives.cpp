#include "trace/process_lives.h"

#include "calls/calls.h"
#include "calls/privileges.h"
#include "calls/stop_status.h"
#include "calls/tracee.h"

#include <cstdint>
#include <optional>
#include <sched.h>
#include <sys/ptrace.h>
#include <utility>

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

}  // namespace

void ProcessLives::add_root(pid_t root)
{
    root_ = root;
    table_.add_root(root_);
}

void ProcessLives::fork_event(Thread &t, int event)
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

void ProcessLives::adopt(pid_t tid, pid_t pid, const Process &fresh)
{
    // The new tracee waited stopped until now, so the fork comes before its own events.
    for (int status : table_.adopt(tid, pid, fresh))
        handle_(tid, status);
}

// New tracees whose creator ended before its fork event was seen.
void ProcessLives::adopt_stranded()
{
    for (auto [tid, pid] : table_.stranded(kProcStatus)) {
        Process fresh;
        if (tid == pid)
            numbers(tid, fresh);
        adopt(tid, pid, fresh);
    }
}

void ProcessLives::exec_event(Thread &t)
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

void ProcessLives::end_thread(Thread &t, Micros now, bool by_exec)
{
    call_events_.cut_off(t);
    if (t.calls.phase() == Phase::InCall && group_of(t.calls.call().call) == Group::Send)
        call_events_.sent(t, t.calls.call(), 0);  // it killed its own sender
    BlockRows rows(log_, t, by_exec);
    t.calls.end(now, rows);
}

void ProcessLives::died(pid_t tid, int status)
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

void ProcessLives::woke(Thread &t)
{
    if (auto it = untraced_children_.find(t.tid); it != untraced_children_.end()) {
        put_back_untraced(t.tid, it->second, true);
        untraced_children_.erase(it);
    }
}

void ProcessLives::end_all(Micros now)
{
    for (auto &[tid, t] : table_.threads())
        end_thread(t, now);
    if (duration_ == 0)
        duration_ = now;
}

}  // namespace lifeline
