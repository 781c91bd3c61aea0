// The buffer view on the tracer's events, with the stdio buffer view doing the reading.
#include "stdio/buffer_watch.h"

#include "stdio/stdio_view.h"

#include <cerrno>
#include <optional>
#include <sys/ptrace.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lifeline {

namespace sv = stdio;

namespace {

// Slots 0 and 1 watch stdout and stderr; this one holds the breakpoint at a new
// program's entry point, where its streams can first be found.
constexpr int kEntrySlot = 2;

void add_held(const sv::Snapshot &s, Event &e)
{
    if (!s.available)
        return;
    for (sv::Stream st : {sv::Stream::Out, sv::Stream::Err}) {
        const sv::Buffer &b = s[st];
        if (b.held != 0)
            e.buffered.push_back({sv::stream_name(st), static_cast<long long>(b.held), b.data});
    }
    // The library's other streams, by their descriptors.
    for (const sv::Buffer &b : s.others)
        e.buffered.push_back({"fd " + std::to_string(b.fd), static_cast<long long>(b.held), b.data});
}

}  // namespace

struct BufferWatch::State {
    State(EventLog &s, Clock &c, std::size_t bytes) : log(s), clock(c), view(bytes) {}

    struct Proc {
        bool available = false;  // runs a program exec'd under the trace, which has the view
        bool shares = false;     // a vfork child until its exec: the memory is its parent's
        bool ended_read = false; // last was read at an exit stop
        sv::Snapshot last;       // the latest reading
        // The reading text entries grow from: taken only where the watchpoints fire,
        // which every change of a stream's write pointer makes, in the order the
        // stream's lock lets the threads make them. A reading at another stop may come
        // before a trap of a change it has seen, and would hide that change's text.
        sv::Snapshot seen;
    };
    // A text entry being made: consecutive watchpoint traps of one thread.
    struct TextRun {
        pid_t pid = 0;
        sv::Stream stream = sv::Stream::Out;
        std::uint64_t from = 0, to = 0;
        Micros at = 0;
        sv::Buffer after;
    };
    struct Tid {
        std::optional<sv::Snapshot> exec_entry;
        bool armed = false;
        bool entry_break = false;
        std::uint64_t armed_file[sv::kStreams] = {};
        std::optional<TextRun> pending;
        std::vector<TextRun> sealed;  // closed at a signal's delivery, read at the next other stop
        unsigned stepping = 0;  // the watchpoints paused for a step over their store
    };

    Proc *proc(pid_t pid)
    {
        auto it = procs.find(pid);
        return it == procs.end() || !it->second.available || it->second.shares ? nullptr : &it->second;
    }

    void arm(pid_t pid, pid_t tid, Proc &p, Tid &t)
    {
        sv::Snapshot now = view.read(pid, tid, false);
        if (!now.available)
            return;
        p.last = now;
        if (!p.seen.available)
            p.seen = now;
        for (int s = 0; s < sv::kStreams; ++s) {
            const sv::Buffer &b = now.streams[s];
            if (b.file == 0)
                continue;
            if (int err = sv::set_watch(tid, s, sv::watch_address(b)); err == 0)
                t.armed_file[s] = b.file;
            else if (err == ENOSPC)
                no_slots = true;
        }
        t.armed = true;
    }

    // A stream moved to another FILE since the thread's watchpoints were set.
    void follow(pid_t tid, const Proc &p, Tid &t)
    {
        for (int s = 0; s < sv::kStreams; ++s) {
            const sv::Buffer &b = p.last.streams[s];
            if (p.last.available && b.file != 0 && b.file != t.armed_file[s] &&
                sv::set_watch(tid, s, sv::watch_address(b)) == 0)
                t.armed_file[s] = b.file;
        }
    }

    // Records thread tid's text entries, their bytes read through thread `reader` of the
    // same process, which is stopped: those sealed at a signal, then the one being made.
    void finish(pid_t tid, pid_t reader, Tid &t)
    {
        for (const TextRun &n : t.sealed)
            record(tid, reader, n);
        t.sealed.clear();
        finish_pending(tid, reader, t);
    }

    void finish_pending(pid_t tid, pid_t reader, Tid &t)
    {
        if (!t.pending)
            return;
        record(tid, reader, *t.pending);
        t.pending.reset();
    }

    void record(pid_t tid, pid_t reader, const TextRun &n)
    {
        Event e;
        e.kind = Event::Kind::Buffer;
        e.t = n.at;
        e.pid = n.pid;
        e.tid = tid;
        e.stream = sv::stream_name(n.stream);
        e.bytes = static_cast<long long>(n.to - n.from);
        e.data = view.bytes(reader, n.from, n.to);
        e.held = static_cast<long long>(n.after.held);
        e.size = static_cast<long long>(n.after.size);
        e.mode = sv::mode_name(n.after.mode);
        log.record(std::move(e));
    }

    // Another thread's entry is complete once this one changes a stream, which the
    // stream's lock lets it do only after that one has put all its text: recorded
    // before its bytes can be flushed and replaced.
    void finish_others(pid_t pid, pid_t tid)
    {
        for (auto &[id, other] : tids)
            if (id != tid && ((other.pending && other.pending->pid == pid) ||
                              (!other.sealed.empty() && other.sealed.front().pid == pid)))
                finish(id, tid, other);
    }

    EventLog &log;
    Clock &clock;
    sv::View view;
    std::unordered_map<pid_t, Proc> procs;
    std::unordered_map<pid_t, Tid> tids;
    bool no_slots = false;
};

BufferWatch::BufferWatch(EventLog &log, Clock &clock, std::size_t data_bytes, bool watch)
    : watch_(watch), state_(std::make_unique<State>(log, clock, data_bytes))
{
}

BufferWatch::~BufferWatch() = default;

bool BufferWatch::lacked_watchpoints() const { return state_->no_slots; }

void BufferWatch::forked(pid_t pid, pid_t tid, pid_t child, ForkKind kind, bool shares_memory, Event &e)
{
    State &s = *state_;
    if (kind == ForkKind::Thread)
        return;
    State::Proc *p = s.proc(pid);
    if (!p)
        return;
    State::Proc fresh;
    fresh.available = true;
    if (shares_memory) {
        fresh.shares = true;
    } else {
        fresh.last = s.view.read(pid, tid);
        add_held(fresh.last, e);
        s.view.inherit(pid, child);
    }
    s.procs[child] = std::move(fresh);
}

void BufferWatch::exec_entry(pid_t pid, pid_t tid)
{
    State &s = *state_;
    State::Proc *p = s.proc(pid);
    auto &entry = s.tids[tid].exec_entry;
    if (p)
        entry = s.view.read(pid, tid);
    else
        entry.reset();
}

void BufferWatch::exec_done(pid_t pid, pid_t tid, pid_t former, bool traced_call, Event &e)
{
    State &s = *state_;
    for (pid_t id : {former, tid}) {
        auto it = s.tids.find(id);
        if (it == s.tids.end())
            continue;
        if (traced_call && it->second.exec_entry)
            add_held(*it->second.exec_entry, e);
        traced_call = false;
        s.tids.erase(it);
    }
    sv::Verdict v = s.view.judge(pid, tid);
    e.stdio = v.available;
    if (!v.available)
        e.stdio_reason = v.reason;
    State::Proc &p = s.procs[pid];
    p = State::Proc{};
    p.available = v.available;
    if (watch_ && v.available) {
        // Debug registers do not survive an exec; the streams are found once the
        // loader has relocated the C library, at the program's entry point.
        State::Tid &t = s.tids[tid];
        std::uint64_t entry = s.view.entry(pid);
        const int err = entry != 0 ? sv::set_break(tid, kEntrySlot, entry) : EINVAL;
        t.entry_break = err == 0;
        s.no_slots = s.no_slots || err == ENOSPC;
    }
}

const char *BufferWatch::write_entry(pid_t pid, pid_t tid, int fd, std::uint64_t addr, std::uint64_t count,
                                     std::size_t want, std::optional<std::string> &written)
{
    State &s = *state_;
    State::Proc *p = s.proc(pid);
    if (!p || count == 0)
        return nullptr;
    // Read at every write, to whatever descriptor: the program may have pointed stdout at
    // another FILE since, and the bytes come with the streams in the same call.
    std::string bytes(std::min<std::uint64_t>(count, want), '\0');
    sv::View::Alongside along{addr, bytes.data(), bytes.size()};
    p->last = s.view.read(pid, tid, false, &along);
    p->ended_read = false;
    // The bytes are good only where the streams were read with them.
    if (p->last.available && along.read) {
        bytes.resize(along.got);
        written = std::move(bytes);
    }
    auto st = sv::flushed_stream(p->last, fd, addr, count);
    return st ? sv::stream_name(*st) : nullptr;
}

void BufferWatch::exit_stop(pid_t pid, pid_t tid)
{
    State &s = *state_;
    if (State::Proc *p = s.proc(pid)) {
        p->last = s.view.read(pid, tid);
        p->ended_read = true;
    }
}

void BufferWatch::thread_gone(pid_t tid) { state_->tids.erase(tid); }

void BufferWatch::process_ended(pid_t pid, Event &e)
{
    State &s = *state_;
    if (State::Proc *p = s.proc(pid); p && p->ended_read) {
        add_held(p->last, e);
        // The view gave up on it since its exec: what it held is not known.
        if (!p->last.available)
            e.stdio_reason = p->last.reason;
    }
    s.procs.erase(pid);
    s.view.forget(pid);
}

void BufferWatch::settle(pid_t pid, pid_t tid, bool entry_complete)
{
    State &s = *state_;
    State::Tid &t = s.tids[tid];
    if (entry_complete) {
        s.finish(tid, tid, t);
    } else if (t.pending) {
        // No later text joins it, though its last bytes may still be to store.
        t.sealed.push_back(std::move(*t.pending));
        t.pending.reset();
    }
    // Stopped before the step (a signal came first): the store traps again on its return.
    if (t.stepping) {
        sv::pause_watch(tid, t.stepping, false);
        t.stepping = 0;
    }
    State::Proc *p = s.proc(pid);
    if (!p || t.entry_break)
        return;
    if (!t.armed)
        s.arm(pid, tid, *p, t);
    else
        s.follow(tid, *p, t);
}

bool BufferWatch::trap(pid_t pid, pid_t tid, bool &step)
{
    State &s = *state_;
    siginfo_t si{};
    if (ptrace(PTRACE_GETSIGINFO, tid, 0, &si) != 0)
        return false;
    unsigned hits = 0;
    if (auto it = s.tids.find(tid); it != s.tids.end() && it->second.stepping && sv::stepped(si)) {
        hits = std::exchange(it->second.stepping, 0u);
        sv::pause_watch(tid, hits, false);
    } else {
        hits = sv::watch_hits(tid, si);
        if (hits == 0)
            return false;
        if (sv::traps_before_store() && !(hits & (1u << kEntrySlot)) && sv::pause_watch(tid, hits, true) == 0) {
            s.tids[tid].stepping = hits;
            step = true;
            return true;
        }
    }
    State::Tid &t = s.tids[tid];
    State::Proc *p = s.proc(pid);
    if (hits & (1u << kEntrySlot)) {
        sv::clear_watch(tid, kEntrySlot);
        t.entry_break = false;
        if (p)
            s.arm(pid, tid, *p, t);
        return true;
    }
    if (!p)
        return true;
    s.finish_others(pid, tid);
    sv::Snapshot now = s.view.read(pid, tid, false);
    if (!now.available)
        return true;
    for (sv::Stream st : {sv::Stream::Out, sv::Stream::Err}) {
        auto g = sv::growth(p->seen[st], now[st]);
        if (!g)
            continue;
        if (t.pending && t.pending->stream == st && t.pending->to == g->from) {
            t.pending->to = g->to;
            t.pending->after = now[st];
            continue;
        }
        s.finish_pending(tid, tid, t);
        t.pending = State::TextRun{pid, st, g->from, g->to, s.clock.stamp(), now[st]};
    }
    p->seen = now;
    p->last = std::move(now);
    p->ended_read = false;
    s.follow(tid, *p, t);
    return true;
}

}  // namespace lifeline
