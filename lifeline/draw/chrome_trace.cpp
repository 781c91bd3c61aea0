// Chrome Trace Event Format: a process a track, a thread a row, blocked calls and
// zombies as slices, the other events as instants, forks and signals as flows.
#include "draw/json_shared.h"
#include "draw/model.h"
#include "draw/outputs.h"
#include "draw/wording.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace lifeline {

namespace {

constexpr std::size_t kNameText = 32;  // bytes of a write shown in its name

struct Item {
    Micros ts;
    int rank;      // at one moment: instants, then slices longest first, then flows
    Micros dur;
    std::string json;  // already written out: far smaller than the object
};

// Gathers records as finished text and puts them in time order only in write, so the callers below
// can draw rows, events and counters in separate passes. The pid and tid taken here are track
// numbers from Tracks, not necessarily the system's own.
class Trace {
public:
    void instant(const Event &e, long long pid, long long tid, std::string name, Json args)
    {
        Json j = head(pid, tid, "i", std::move(name), kind_name(e.kind), e.t);
        j["s"] = "t";
        j["args"] = std::move(args);
        items_.push_back({e.t, 0, 0, text(j)});
    }

    void slice(long long pid, long long tid, std::string name, const char *cat, Micros ts, Micros dur, Json args)
    {
        Json j = head(pid, tid, "X", std::move(name), cat, ts);
        j["dur"] = dur;
        // Null arguments, as {} gives, count as empty and are left out.
        if (!args.empty())
            j["args"] = std::move(args);
        items_.push_back({ts, 1, dur, text(j)});
    }

    // A flow binds to the slice that encloses it on each side, so both ends get a
    // slice of their own: one microsecond, which never overlaps another slice
    // partly, as every time is a whole number of microseconds.
    void flow(const char *cat, long long from_pid, long long from_tid, Micros from_t, long long to_pid,
              long long to_tid, Micros to_t, const std::string &label)
    {
        // Both ends of a flow carry this number, which is what joins them; the first flow gets 1.
        ++flows_;
        slice(from_pid, from_tid, label, cat, from_t, 1, {});
        slice(to_pid, to_tid, label, cat, to_t, 1, {});
        // The ends are matched by name and category as well as id, so cat serves as the name of
        // both and the label stays on the slices.
        for (auto [ph, pid, tid, ts] : {std::tuple{"s", from_pid, from_tid, from_t}, {"f", to_pid, to_tid, to_t}}) {
            Json j = head(pid, tid, ph, cat, cat, ts);
            j["id"] = flows_;
            // Makes the arrow end at the enclosing slice, the one added above, and not at the next
            // to begin.
            if (ph[0] == 'f')
                j["bp"] = "e";
            items_.push_back({ts, 2, 0, text(j)});
        }
    }

    // A counter track of the process: each series in `values` from ts on.
    void counter(long long pid, const char *name, Micros ts, Json values)
    {
        // A counter belongs to the process as a whole, so pid fills the tid field too.
        Json j = head(pid, pid, "C", name, "stdio", ts);
        j["args"] = std::move(values);
        items_.push_back({ts, 0, 0, text(j)});
    }

    void metadata(Json j) { metadata_.push_back(std::move(j)); }

    void write(std::ostream &out)
    {
        // Longest first lets an outer slice come before the ones inside it, as -50 sorts before
        // -1. The stable sort keeps full ties in the order of the calls.
        std::stable_sort(items_.begin(), items_.end(), [](const Item &a, const Item &b) {
            return std::tuple(a.ts, a.rank, -a.dur) < std::tuple(b.ts, b.rank, -b.dur);
        });
        out << "{\"traceEvents\":[\n";
        // Carried from the first loop into the second, so exactly one comma stands between two
        // records even when there is no metadata.
        const char *sep = "";
        for (const Json &j : metadata_) {
            out << sep << text(j);
            sep = ",\n";
        }
        for (const Item &i : items_) {
            out << sep << i.json;
            sep = ",\n";
        }
        out << "\n],\"displayTimeUnit\":\"ms\"}\n";
    }

private:
    // Paths, arguments and names are bytes: one that is not UTF-8 is shown with
    // U+FFFD rather than making the trace unwritable.
    static std::string text(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

    static Json head(long long pid, long long tid, const char *ph, std::string name, const char *cat, Micros ts)
    {
        Json j;
        j["name"] = std::move(name);
        j["cat"] = cat;
        j["ph"] = ph;
        j["ts"] = ts;
        j["pid"] = pid;
        j["tid"] = tid;
        return j;
    }

    // Kept out of items_ because these records have no ts to sort by.
    std::vector<Json> metadata_;
    std::vector<Item> items_;
    long flows_ = 0;
};

Json meta(const char *name, long long pid, long long tid, Json args)
{
    Json j;
    j["name"] = name;
    j["ph"] = "M";
    j["pid"] = pid;
    j["tid"] = tid;
    j["args"] = std::move(args);
    return j;
}

// Tracks are keyed by number: a number that comes back in the run is numbered anew.
long long track(const RunProcess &p) { return p.pid + static_cast<long long>(p.serial) * kSerialStride; }
// A serial of 0 leaves the number as it is; tid 1234 with serial 2 becomes 1234 plus twice
// kSerialStride. The cast comes before the product, so that it is worked out in the wider type.
long long track(const RunThread &t) { return t.tid + static_cast<long long>(t.serial) * kSerialStride; }

// Turns the model's indices into the track numbers used in the trace. A process's main row has the
// same number for pid and tid, and an event or point without a thread of its own in the model
// lands there. It keeps a reference to the model, which must outlive it.
class Tracks {
public:
    explicit Tracks(const RunModel &m) : m_(m)
    {
        // A thread number used twice in one process keeps the higher index, as the later
        // assignment replaces the earlier one.
        for (std::size_t t = 0; t < m.threads.size(); ++t)
            by_number_[{m.threads[t].process, m.threads[t].tid}] = t;
    }
    long long pid(std::size_t process) const { return track(m_.processes[process]); }
    long long tid(std::size_t process, std::size_t thread) const
    {
        return thread == kNone ? pid(process) : track(m_.threads[thread]);
    }
    long long tid_of(std::size_t event) const
    {
        const auto &i = m_.info[event];
        // The event table marks a missing thread with UINT32_MAX, which has to be turned into
        // kNone before tid can recognise it.
        return tid(i.process, i.thread == UINT32_MAX ? kNone : i.thread);
    }
    // A flow's end, in a thread by its number.
    long long tid_at(const Point &p) const
    {
        auto t = by_number_.find({p.process, p.tid});
        // The process's own number means its main thread, and a number the model has no thread for
        // also falls back to the main row, so a flow always has a row to end in.
        return t == by_number_.end() || p.tid == m_.processes[p.process].pid ? pid(p.process)
                                                                              : track(m_.threads[t->second]);
    }

private:
    const RunModel &m_;
    std::map<std::pair<std::size_t, pid_t>, std::size_t> by_number_;  // each thread number's latest
};

// What the stdio buffers held at a fork, exec or exit: stream name to quoted bytes.
Json held_args(const Event &e)
{
    Json o = Json::object();
    for (const Event::Held &h : e.buffered)
        o[h.stream] = lifeline::quoted(h.data);
    return o;
}

// Adds at most one record for an event, on the row the caller has worked out. Names come from the
// shared wording, with the bytes themselves added for writes and buffer events; flows and counters
// are left to write_chrome_trace.
void add_event(Trace &trace, const Event &e, long long pid, long long tid)
{
    auto with_error = [&](Json args) {
        if (!e.ok)
            args["error"] = errno_name(e.error);
        // The same held bytes mean something different at each kind of event, so the key says what
        // became of them; every kind but fork and exec gets "lost".
        const char *key = e.kind == Event::Kind::Fork ? "buffered" : e.kind == Event::Kind::Exec ? "discarded" : "lost";
        if (!e.buffered.empty())
            args[key] = held_args(e);
        if (e.kind == Event::Kind::Exec && e.ok)
            args["stdio"] = e.stdio;
        if (!e.stdio_reason.empty())
            args["stdio_reason"] = e.stdio_reason;
        if (!e.not_granted.empty())
            args["not_granted"] = e.not_granted;
        // Given only when the list is shorter than the real count: argc 500 with 100 arguments
        // kept adds 500, while a full list needs no count. An unread exec has no list to compare
        // with.
        if (e.kind == Event::Kind::Exec && !e.unread && e.argc > e.argv.size())
            args["argc"] = e.argc;
        if (e.kind == Event::Kind::Write && !e.stream.empty())
            args["stream"] = e.stream;
        return args;
    };
    const Words w = words(e);
    switch (e.kind) {
    case Event::Kind::Exec:
        // What could not be read is null, as in JSON Lines.
        trace.instant(e, pid, tid, w.brief,
                      with_error({{"path", e.unread ? Json(nullptr) : Json(e.path)},
                                  {"argv", e.unread ? Json(nullptr) : Json(e.argv)},
                                  {"ok", e.ok}}));
        break;
    case Event::Kind::Fork:
        if (e.ok)
            trace.instant(e, pid, tid, w.brief,
                          with_error({{"child", e.child}, {"kind", fork_kind_name(e.fork_kind)}}));
        else
            trace.instant(e, pid, tid, w.brief, with_error({{"kind", fork_kind_name(e.fork_kind)}, {"ok", false}}));
        break;
    case Event::Kind::Write: {
        // On failure the count is -1, which sets it apart from a write of 0 bytes.
        Json args{{"fd", e.fd}, {"to", sink_name(e.to)}, {"bytes", e.ok ? e.bytes : -1LL}};
        // Null says the bytes couldn't be read; an empty text says there were none to show.
        args["text"] = e.unread ? Json(nullptr) : Json(lifeline::quoted(e.data));
        trace.instant(e, pid, tid, e.ok ? w.brief + " " + quoted_write(e, kNameText) : w.brief, with_error(args));
        break;
    }
    case Event::Kind::Send:
        trace.instant(e, pid, tid, w.brief,
                      with_error({{"target", e.target}, {"signal", signal_name(e.signal)}, {"ok", e.ok}}));
        break;
    case Event::Kind::Signal:
        trace.instant(e, pid, tid, w.brief,
                      {{"signal", signal_name(e.signal)},
                       {"from", e.from ? Json(*e.from) : Json(nullptr)},
                       {"action", action_name(e.action)}});
        break;
    case Event::Kind::Disposition:
        trace.instant(e, pid, tid, w.brief, {{"signal", signal_name(e.signal)}, {"action", action_name(e.action)}});
        break;
    case Event::Kind::Block:
        // When by_exec is set, interrupted is written as false and the second key tells how the
        // call ended. The maximum keeps an end before the start from giving a negative duration.
        trace.slice(pid, tid, e.call, "block", e.t, std::max<Micros>(e.end - e.t, 0), e.by_exec ? Json{{"interrupted", false}, {"by_exec", true}} : Json{{"interrupted", e.interrupted}});
        break;
    case Event::Kind::Wait:
        // The null passed here turns into an object when the error is added. A successful wait
        // without a child adds no record.
        if (!e.ok)
            trace.instant(e, pid, tid, w.brief, with_error({}));
        else if (e.child > 0)
            trace.instant(e, pid, tid, w.brief, {{"child", e.child}, {"status", ending_json(e.status, "exit")}});
        break;
    case Event::Kind::Exit:
        trace.instant(e, pid, tid, w.brief, with_error(ending_json(e.status, "exit")));
        break;
    case Event::Kind::Buffer:
        trace.instant(e, pid, tid, w.brief + " " + quoted_write(e, kNameText),
                      {{"stream", e.stream},
                       {"text", lifeline::quoted(e.data)},
                       {"held", e.held},
                       {"size", e.size},
                       {"mode", e.mode}});
        break;
    }
}

}  // namespace

// Draws the rows with their program and zombie slices first, then goes through the events once, in
// order, for their records, the buffer counters and the flows. That single ordered pass matters
// for the counters, since each sample builds on the counts left by the events before it.
void write_chrome_trace(std::ostream &out, const Run &run)
{
    Trace trace;
    const RunModel m = model(run);
    const Tracks tracks(m);

    // Where a process's main thread was last busy: its program slices end there,
    // so that every blocked call nests inside one.
    std::vector<Micros> busy_until(m.processes.size(), 0);
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event &e = run.events[i];
        // Calls of other threads have rows of their own, so only those of the main thread may
        // stretch the program slices.
        if (e.kind == Event::Kind::Block && m.info[i].thread == UINT32_MAX)
            busy_until[m.process_of(i)] = std::max(busy_until[m.process_of(i)], e.end);
    }
    std::vector<std::vector<std::size_t>> threads(m.processes.size());
    for (std::size_t t = 0; t < m.threads.size(); ++t)
        threads[m.threads[t].process].push_back(t);

    int order = 0;
    // Rows follow the model's order, and the growing sort index makes the viewer keep it whatever
    // the track numbers are.
    for (std::size_t p : m.order) {
        const RunProcess &l = m.processes[p];
        const long long pid = tracks.pid(p);
        trace.metadata(meta("process_name", pid, pid, {{"name", std::to_string(l.pid) + " " + l.program()}}));
        trace.metadata(meta("process_sort_index", pid, pid, {{"sort_index", order++}}));
        trace.metadata(meta("thread_name", pid, pid, {{"name", l.program()}}));
        trace.metadata(meta("thread_sort_index", pid, pid, {{"sort_index", 0}}));
        for (std::size_t t : threads[p])
            trace.metadata(meta("thread_name", pid, track(m.threads[t]),
                                {{"name", "thread " + std::to_string(m.threads[t].tid)}}));

        // A process without a known exit lasts to the run's end. If it exits at 500 but a blocked
        // call ends at 520, alive is 520, and the zombie slice starts there too.
        Micros alive = std::max(l.exit >= 0 ? l.exit : m.end, busy_until[p]);
        for (std::size_t i = 0; i < l.images.size(); ++i) {
            // Clamped to the process's start; an image already replaced by then has no length left
            // and is dropped by the test below.
            Micros from = std::max(l.images[i].first, l.start);
            Micros to = i + 1 < l.images.size() ? l.images[i + 1].first : alive;
            if (to > from)
                trace.slice(pid, pid, l.images[i].second, "program", from, to - from, {});
        }
        // The parent is shown by its plain number, not its track, and as 0 when the model has
        // none.
        if (l.gone > alive)
            trace.slice(pid, pid, "zombie", "zombie", alive, l.gone - alive,
                        {{"parent", l.parent != kNone ? m.processes[l.parent].pid : 0}});
    }

    // The bytes each process's stdout and stderr buffers hold, where the events say.
    std::vector<std::optional<Json>> held(m.processes.size());
    // Updates the counts of process p from one event and adds a sample of both streams. With
    // emptied set, a second sample of zeros follows a microsecond later: 20 bytes held at an exit
    // at 700 show as 20 at 700 and 0 at 701, so the loss stays visible.
    auto hold = [&](std::size_t p, Micros ts, const Event &e, bool emptied) {
        // The first use starts both streams at 0. Until then the entry is empty, and a process
        // whose events say nothing about its buffers gets no counter track.
        Json &v = held[p] ? *held[p] : held[p].emplace(Json{{"stdout", 0}, {"stderr", 0}});
        if (e.kind == Event::Kind::Buffer) {
            v[e.stream] = e.held;
        } else if (e.kind == Event::Kind::Write) {
            v[e.stream] = 0;
        } else {
            // Only the streams listed here change; the other one keeps its last count.
            for (const Event::Held &h : e.buffered)
                v[h.stream] = h.bytes;
        }
        trace.counter(tracks.pid(p), "stdio buffers (bytes held)", ts, v);
        if (emptied) {
            v = Json{{"stdout", 0}, {"stderr", 0}};
            trace.counter(tracks.pid(p), "stdio buffers (bytes held)", ts + 1, v);
        }
    };

    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event &e = run.events[i];
        const std::size_t p = m.process_of(i);
        const long long pid = tracks.pid(p), tid = tracks.tid_of(i);
        add_event(trace, e, pid, tid);
        using K = Event::Kind;
        // A write matters only once the process has counts to update, and so does a successful
        // exec that lists no held bytes, which then brings the counts down to 0. Forks are handled
        // below, as they concern two processes.
        if (e.kind == K::Buffer || (e.kind == K::Write && !e.stream.empty() && held[p]) ||
            (!e.buffered.empty() && e.kind != K::Fork) || (held[p] && e.kind == K::Exec && e.ok))
            // What an exec throws away and an end loses is gone a moment later.
            hold(p, e.t, e, e.kind == K::Exec || e.kind == K::Exit);
        if (e.kind == K::Fork && !e.buffered.empty()) {
            hold(p, e.t, e, false);
            // The child starts with copies of the parent's buffers, so its counter opens with the
            // same numbers at the same moment. It is skipped when the model knows no such process.
            if (const std::size_t child = m.other_of(i); child != kNone)
                hold(child, e.t, e, false);
        }
        // The model has already matched the signal with where it came from; without such a source
        // no arrow is drawn.
        if (e.kind == Event::Kind::Signal && m.info[i].source != kNone) {
            const Point &from = m.sources[m.info[i].source].second;
            trace.flow("signal", tracks.pid(from.process), tracks.tid_at(from), from.t, pid, tid, e.t,
                       signal_name(e.signal));
        } else if (e.kind == Event::Kind::Fork && e.ok && e.child > 0) {
            const std::size_t child = m.other_of(i);
            // A new thread stays in the same process, so the arrow ends in its row under the same
            // pid; a new process is entered at its main row, and only if the model has it.
            if (e.fork_kind == ForkKind::Thread)
                trace.flow("fork", pid, tid, e.t, pid, tracks.tid_at({p, e.child, e.t}), e.t, "thread");
            else if (child != kNone)
                trace.flow("fork", pid, tid, e.t, tracks.pid(child), tracks.pid(child), e.t,
                           fork_kind_name(e.fork_kind));
        }
    }
    trace.write(out);
}

}  // namespace lifeline
