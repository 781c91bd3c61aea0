#include "calls/call_events.h"

#include "calls/calls.h"
#include "calls/stop_status.h"
#include "calls/tracee.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sched.h>
#include <sys/wait.h>

namespace lifeline {

namespace {

ForkKind fork_kind_of(std::uint64_t flags, std::uint64_t exit_signal)
{
    if (flags & CLONE_THREAD)
        return ForkKind::Thread;
    if (flags & CLONE_VFORK)
        return ForkKind::Vfork;
    return exit_signal == SIGCHLD ? ForkKind::Fork : ForkKind::Clone;
}

Event write_of(const Thread &t, const CallState &c, Micros at)
{
    Event e = event_of(Event::Kind::Write, t, at);
    e.fd = written_fd(c.entry);
    e.to = c.sink;
    // Named where it is no write of the caller's buffers.
    switch (c.call) {
    case Call::Write: case Call::Writev: case Call::Pwrite64: case Call::Pwritev: case Call::Pwritev2:
        break;
    default:
        e.call = call_name(c.call);
    }
    e.source_fd = source_fd(c.entry);
    if (e.source_fd >= 0)
        e.source = c.source;
    if (c.stream)
        e.stream = c.stream;
    return e;
}

// A write of a stream's buffer that failed: the C library empties the buffer whatever
// the result, so the bytes are lost with it.
void lose_flushed(const Thread &t, const CallState &c, Event &e, std::size_t max)
{
    if (!c.stream || c.call != Call::Write)
        return;
    const long long count = static_cast<long long>(c.entry.args[2]);
    e.buffered.push_back({c.stream, count, c.written ? *c.written : read_written(t.tid, c.entry, count, max)});
}

}  // namespace

Event event_of(Event::Kind k, const Thread &t, Micros at)
{
    Event e;
    e.kind = k;
    e.t = at;
    e.pid = t.pid;
    e.tid = t.tid;
    e.life = t.life;
    return e;
}

void BlockRows::opened(const CallState &c)
{
    if (!log_.live())
        return;
    Event e = event_of(Event::Kind::Block, t_, c.start);
    e.call = call_name(c.call);
    log_.open_row(std::move(e));
}

void BlockRows::closed(const CallState &c, Micros end, bool interrupted)
{
    Event e = event_of(Event::Kind::Block, t_, c.start);
    e.call = call_name(c.call);
    e.end = end;
    e.interrupted = interrupted && !by_exec_;
    e.by_exec = by_exec_;
    e.stopped = c.stopped;
    log_.record(std::move(e));
}

void BlockRows::eintr(const CallState &c, Micros at)
{
    Event e = is_wait(c.call) ? event_of(Event::Kind::Wait, t_, at) : write_of(t_, c, at);
    e.ok = false;
    e.error = EINTR;
    e.bytes = -1;
    if (!is_wait(c.call))
        lose_flushed(t_, c, e, 0);  // its bytes as read at its start, if they were
    log_.record(std::move(e));
}

void CallEvents::ended(Thread &t, long long ret)
{
    CallState &c = t.calls.call();
    Micros now = clock_.stamp();
    switch (group_of(c.call)) {
    case Group::Exec:
        if (!c.done && ret < 0) {
            Event e = event_of(Event::Kind::Exec, t, now);
            e.path = c.path;
            e.argv = c.argv;
            e.argc = c.argc;
            e.unread = c.unread;
            e.ok = false;
            e.error = static_cast<int>(-ret);
            log_.record(std::move(e));
        }
        break;
    case Group::Fork:
        // A fork cut short by a signal is restarted by the kernel, not failed.
        if (!c.done && ret < 0 && !is_restart(ret)) {
            Event e = event_of(Event::Kind::Fork, t, now);
            e.fork_kind = c.call == Call::Fork ? ForkKind::Fork : fork_kind_of(c.flags, c.exit_signal);
            e.ok = false;
            e.error = static_cast<int>(-ret);
            log_.record(std::move(e));
        }
        break;
    case Group::Write: {
        // Cut short by a signal, it goes on when the kernel restarts it, or fails with EINTR.
        BlockRows rows(log_, t);
        if (t.calls.returned(ret, now, now, [] { return false; }, rows)) {
            Event e = write_of(t, c, now);
            e.ok = ret >= 0;
            e.bytes = ret >= 0 ? ret : -1;
            e.error = ret >= 0 ? 0 : static_cast<int>(-ret);
            if (ret > 0 && c.call == Call::Sendmmsg) {
                // It returns the messages sent; their bytes are in the caller's memory.
                std::optional<long long> bytes = read_sent_messages(t.tid, c.entry, ret, data_bytes_, e.data, &e.unread);
                e.bytes = bytes.value_or(-1);
                e.result_known = bytes.has_value();
            } else if (ret > 0 && c.written) {
                e.data = c.written->substr(0, static_cast<std::size_t>(ret));
            } else if (ret > 0 && e.source_fd < 0) {
                e.data = read_written(t.tid, c.entry, ret, data_bytes_, &e.unread);
            } else if (ret < 0) {
                lose_flushed(t, c, e, data_bytes_);
            }
            log_.record(std::move(e));
        }
        break;
    }
    case Group::Send:
        sent(t, c, ret);
        break;
    case Group::Action:
        if (ret >= 0 && c.has_action) {  // i386's signal returns the former handler
            int sig = static_cast<int>(c.entry.args[0]);
            Event e = event_of(Event::Kind::Disposition, t, now);
            e.signal = sig;
            e.action = c.action.handler == 0 ? Action::Default
                       : c.action.handler == 1 ? Action::Ignore
                                               : Action::Handler;
            table_.set_action(t.pid, sig, e.action == Action::Handler && (c.action.flags & SA_RESTART) != 0,
                              (c.action.flags & SA_NOCLDWAIT) != 0);
            log_.record(std::move(e));
        }
        break;
    case Group::Block: {
        Micros error_at = is_restart(ret) && t.calls.candidate() && is_wait(c.call) ? clock_.stamp() : now;
        // It slept inside a short call when it switched more than once: once is this exit stop.
        auto long_enough = [&] {
            return now - c.start >= kBlockThreshold || (c.sleeps >= 0 && read_status(t.tid).sleeps - c.sleeps > 1);
        };
        BlockRows rows(log_, t);
        if (t.calls.returned(ret, now, error_at, long_enough, rows) && is_wait(c.call))
            waited(t, c, ret);
        break;
    }
    case Group::Descriptors:
    case Group::None:
        break;
    }
}

void CallEvents::sent(const Thread &t, const CallState &c, long long ret)
{
    // At the call's start: the receiver may report the signal before the sender's exit.
    Event e = event_of(Event::Kind::Send, t, c.start);
    const std::uint64_t *a = c.entry.args;
    bool by_tid = c.call == Call::Tgkill || c.call == Call::RtTgsigqueueinfo;
    e.target = static_cast<int>(by_tid ? a[1] : a[0]);
    e.signal = static_cast<int>(by_tid ? a[2] : a[1]);
    e.ok = ret == 0;
    e.error = ret < 0 ? static_cast<int>(-ret) : 0;
    log_.record(std::move(e));
}

void CallEvents::cut_off(const Thread &t)
{
    const CallState &c = t.calls.call();
    if (!t.calls.in_call() || group_of(c.call) != Group::Write)
        return;
    Event e = write_of(t, c, clock_.stamp());
    e.bytes = -1;
    e.result_known = false;
    log_.record(std::move(e));
}

void CallEvents::waited(Thread &t, const CallState &c, long long ret)
{
    if (ret < 0) {
        Event e = event_of(Event::Kind::Wait, t, clock_.stamp());
        e.ok = false;
        e.error = static_cast<int>(-ret);
        log_.record(std::move(e));
        return;
    }
    const std::uint64_t *a = c.entry.args;
    pid_t child = 0;
    std::optional<Ending> reported;  // from the caller's own memory, should ours lack it
    if (c.call == Call::Wait4 || c.call == Call::Waitpid) {
        child = static_cast<pid_t>(ret);
        int status = 0;
        if (child > 0 && TraceeMemory(t.tid).read(RemotePtr<int>(a[1]), status) && (WIFEXITED(status) || WIFSIGNALED(status)))
            reported = ending_of(status);
    } else {
        unsigned char raw[kChildInfoSize] = {};
        if (ret != 0 || (a[3] & WNOWAIT) || !TraceeMemory(t.tid).read(RemotePtr<decltype(raw)>(a[2]), raw))
            return;
        ChildInfo info = decode_child_info(c.entry.arch, raw);
        child = info.pid;
        if (info.code == CLD_EXITED)
            reported = Ending{true, info.status, 0, false};
        else if (info.code == CLD_KILLED || info.code == CLD_DUMPED)
            reported = Ending{false, 0, info.status, info.code == CLD_DUMPED};
        else
            return;  // a stop or continue report
    }
    if (child <= 0)
        return;
    // Numbered as the waiter's namespace sees it; 0 when that names no traced process.
    child = table_.own_number(t.pid, child).value_or(0);
    if (std::optional<Ending> ended = table_.take_ended(child))
        reported = ended;
    if (!reported)
        return;  // a stop or continue report
    Event e = event_of(Event::Kind::Wait, t, clock_.stamp());
    e.child = child;
    e.child_life = table_.life(child);
    e.status = *reported;
    log_.record(std::move(e));
}

}  // namespace lifeline
