#include "trace/call_stops.h"

#include "calls/calls.h"
#include "calls/registers.h"
#include "calls/stop_status.h"
#include "calls/tracee.h"

#include <cerrno>
#include <string>
#include <utility>

namespace lifeline {

// Said once a run: what the outputs show as unknown, and why.
void CallStops::unreadable(pid_t pid)
{
    if (told_unreadable_ || !opt_.warn)
        return;
    told_unreadable_ = true;
    opt_.warn("process " + std::to_string(pid) +
              " is not dumpable, so its memory and descriptors cannot be read: what they hold is shown as unknown");
}

void CallStops::seccomp_stop(Thread &t)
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

void CallStops::begin(Thread &t, CallState &&c)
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

void CallStops::syscall_stop(Thread &t)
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

// Killed inside a write (another thread's exit_group or exec): the call's exit
// stop never comes, but its result is still in the registers.
void CallStops::exiting(Thread &t)
{
    buffers_.exit_stop(t.pid, t.tid);
    long long ret = 0;
    if (t.calls.in_call() && group_of(t.calls.call().call) == Group::Write && read_result(t.tid, t.calls.call().entry, ret)) {
        if (ret != -ENOSYS)  // else the kernel skipped the call for the signal
            call_events_.ended(t, ret);
        t.calls.leave();
    }
    resume(t.tid, false);
}

}  // namespace lifeline
