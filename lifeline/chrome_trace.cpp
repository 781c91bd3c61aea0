// Chrome Trace Event Format: a process a track, a thread a row, blocked calls and
// zombies as slices, the other events as instants, forks and signals as flows.
#include "lanes.h"
#include "outputs.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <tuple>

namespace lifeline {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kNameText = 32;  // bytes of a write shown in its name

struct Item {
    Micros ts;
    int rank;      // at one moment: instants, then slices longest first, then flows
    Micros dur;
    std::string json;  // already written out: far smaller than the object
};

// Collects the records of one trace. Instants, slices and flow ends become text when added and are
// sorted only by write, so callers may add them in whatever time order suits them; metadata has no
// time, so it is kept apart and comes out first, in the order given.
class Trace {
public:
    void instant(const Event &e, std::string name, Json args)
    {
        Json j = head(e.pid, thread(e), "i", std::move(name), kind_name(e.kind), e.t);
        j["s"] = "t";
        j["args"] = std::move(args);
        items_.push_back({e.t, 0, 0, text(j)});
    }

    void slice(pid_t pid, pid_t tid, std::string name, const char *cat, Micros ts, Micros dur, Json args)
    {
        Json j = head(pid, tid, "X", std::move(name), cat, ts);
        j["dur"] = dur;
        // A null Json, which is what {} gives, counts as empty, so the key is then left out.
        if (!args.empty())
            j["args"] = std::move(args);
        items_.push_back({ts, 1, dur, text(j)});
    }

    // A flow binds to the slice that encloses it on each side, so both ends get a
    // slice of their own: one microsecond, which never overlaps another slice
    // partly, as every time is a whole number of microseconds.
    void flow(const char *cat, pid_t from_pid, pid_t from_tid, Micros from_t, pid_t to_pid, pid_t to_tid,
              Micros to_t, const std::string &label)
    {
        // Numbers start at 1, one for each flow; the start and the end carry the same id, which
        // pairs them.
        ++flows_;
        slice(from_pid, from_tid, label, cat, from_t, 1, {});
        slice(to_pid, to_tid, label, cat, to_t, 1, {});
        // The label goes on the two slices only. The flow's ends have to agree in name, category
        // and id, so both take cat as their name.
        for (auto [ph, pid, tid, ts] : {std::tuple{"s", from_pid, from_tid, from_t}, {"f", to_pid, to_tid, to_t}}) {
            Json j = head(pid, tid, ph, cat, cat, ts);
            j["id"] = flows_;
            // Ties the arrow's head to the slice around it; without this it would go to the next
            // slice that starts.
            if (ph[0] == 'f')
                j["bp"] = "e";
            items_.push_back({ts, 2, 0, text(j)});
        }
    }

    void metadata(Json j) { metadata_.push_back(std::move(j)); }

    void write(std::ostream &out)
    {
        // The negated duration puts an enclosing slice before those it holds: at one moment, a
        // slice of 50 sorts before one of 1. Records equal in all three keep the order in which
        // they were added, as the sort is stable.
        std::stable_sort(items_.begin(), items_.end(), [](const Item &a, const Item &b) {
            return std::tuple(a.ts, a.rank, -a.dur) < std::tuple(b.ts, b.rank, -b.dur);
        });
        out << "{\"traceEvents\":[\n";
        // Empty only before the first record of either loop: JSON allows no trailing comma, and
        // this works with no metadata as well.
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

    // An event without a thread number belongs to the main thread, whose tid equals the pid.
    // Comparing the result with e.pid therefore tells the main thread's events from the others.
    static pid_t thread(const Event &e) { return e.tid != 0 ? e.tid : e.pid; }

private:
    // Paths, arguments and names are bytes: one that is not UTF-8 is shown with
    // U+FFFD rather than making the trace unwritable.
    static std::string text(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

    static Json head(pid_t pid, pid_t tid, const char *ph, std::string name, const char *cat, Micros ts)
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

    std::vector<Json> metadata_;
    std::vector<Item> items_;
    long flows_ = 0;
};

// Metadata records carry neither time nor category, so they are built here and not by Trace's
// head.
Json meta(const char *name, pid_t pid, pid_t tid, Json args)
{
    Json j;
    j["name"] = name;
    j["ph"] = "M";
    j["pid"] = pid;
    j["tid"] = tid;
    j["args"] = std::move(args);
    return j;
}

Json ending_args(const Ending &end)
{
    if (end.exited)
        return {{"exit", end.code}};
    return {{"signal", signal_name(end.signal)}, {"core", end.core}};
}

std::string short_text(const std::string &data, long long bytes)
{
    std::string text = lifeline::quoted(std::string_view(data).substr(0, kNameText));
    // The mark appears whenever fewer bytes are shown than were written, be it through the limit
    // or because less was kept: 40 written and kept shows 32 and the mark, and so does 100 written
    // with 10 kept, after those 10.
    if (static_cast<long long>(std::min(data.size(), kNameText)) < bytes)
        text += "…";
    return text;
}

// Adds at most one record for an event: a slice for a blocked call, an instant for the rest. Flows
// need the events before this one, so write_chrome_trace draws them itself.
void add_event(Trace &trace, const Event &e)
{
    // Takes its own copy of the arguments and adds the error name only on failure. A null Json
    // passed in becomes an object at that first key.
    auto with_error = [&](Json args) {
        if (!e.ok)
            args["error"] = errno_name(e.error);
        return args;
    };
    switch (e.kind) {
    case Event::Kind::Exec:
        // A success is named by the last part of its path; a failure keeps the full path, followed
        // by the error.
        trace.instant(e, "exec " + (e.ok ? base_name(e.path) : e.path + " " + errno_name(e.error)),
                      with_error({{"path", e.path}, {"argv", e.argv}, {"ok", e.ok}}));
        break;
    case Event::Kind::Fork:
        if (e.ok)
            trace.instant(e, std::string(fork_kind_name(e.fork_kind)) + " → " + std::to_string(e.child),
                          {{"child", e.child}, {"kind", fork_kind_name(e.fork_kind)}});
        else
            trace.instant(e, std::string(fork_kind_name(e.fork_kind)) + " failed " + errno_name(e.error),
                          with_error({{"kind", fork_kind_name(e.fork_kind)}, {"ok", false}}));
        break;
    case Event::Kind::Write: {
        // A failed write shows -1 bytes, so it can't be taken for a write of none.
        Json args{{"fd", e.fd}, {"to", sink_name(e.to)}, {"bytes", e.ok ? e.bytes : -1LL}};
        args["text"] = lifeline::quoted(e.data);
        trace.instant(e, "write " + (e.ok ? short_text(e.data, e.bytes) : errno_name(e.error)), with_error(args));
        break;
    }
    case Event::Kind::Send:
        trace.instant(e,
                      "send " + signal_name(e.signal) + " → " + std::to_string(e.target) + (e.ok ? "" : " failed"),
                      with_error({{"target", e.target}, {"signal", signal_name(e.signal)}, {"ok", e.ok}}));
        break;
    case Event::Kind::Signal:
        trace.instant(e, signal_name(e.signal) + " → " + action_name(e.action),
                      {{"signal", signal_name(e.signal)},
                       {"from", e.from ? Json(*e.from) : Json(nullptr)},
                       {"action", action_name(e.action)}});
        break;
    case Event::Kind::Disposition:
        trace.instant(e, signal_name(e.signal) + ": " + action_name(e.action),
                      {{"signal", signal_name(e.signal)}, {"action", action_name(e.action)}});
        break;
    case Event::Kind::Block:
        // An end earlier than the start gives a duration of 0, not a negative one.
        trace.slice(e.pid, Trace::thread(e), e.call, "block", e.t, std::max<Micros>(e.end - e.t, 0),
                    {{"interrupted", e.interrupted}});
        break;
    case Event::Kind::Wait:
        // A successful wait with no child passes both tests and draws nothing.
        if (!e.ok)
            trace.instant(e, "wait failed " + errno_name(e.error), with_error({}));
        else if (e.child > 0)
            trace.instant(e, "collected " + std::to_string(e.child) + ": " + ending_words(e.status),
                          {{"child", e.child}, {"status", ending_args(e.status)}});
        break;
    case Event::Kind::Exit:
        trace.instant(e, ending_words(e.status), ending_args(e.status));
        break;
    // Draws nothing, though the event still counts when write_chrome_trace gathers the threads of
    // a process.
    case Event::Kind::Buffer:
        break;
    }
}

}  // namespace

// Works in three passes: the first finds each process's threads and its last busy moment, the
// second names the rows and draws programs and zombies, the third draws the events and the arrows
// between them. The second needs the whole of the first, since a thread or a late blocked call may
// turn up anywhere in the events.
void write_chrome_trace(std::ostream &out, const Run &run)
{
    Trace trace;
    std::vector<Lane> all = lanes(run);
    Micros end = run_end(run);

    // Where a process's main thread was last busy: its program slices end there,
    // so that every blocked call nests inside one.
    std::map<pid_t, Micros> busy_until;
    std::map<pid_t, std::set<pid_t>> threads;
    for (const Event &e : run.events) {
        pid_t tid = Trace::thread(e);
        if (tid != e.pid)
            threads[e.pid].insert(tid);
        else if (e.kind == Event::Kind::Block)
            busy_until[e.pid] = std::max(busy_until[e.pid], e.end);
        // A new thread gets its row even if it has no event of its own; the set drops the number
        // if it comes up again.
        if (e.kind == Event::Kind::Fork && e.ok && e.fork_kind == ForkKind::Thread)
            threads[e.pid].insert(e.child);
    }

    int order = 0;
    for (const Lane &l : all) {
        trace.metadata(meta("process_name", l.pid, l.pid, {{"name", std::to_string(l.pid) + " " + l.program()}}));
        trace.metadata(meta("process_sort_index", l.pid, l.pid, {{"sort_index", order++}}));
        trace.metadata(meta("thread_name", l.pid, l.pid, {{"name", l.program()}}));
        trace.metadata(meta("thread_sort_index", l.pid, l.pid, {{"sort_index", 0}}));
        for (pid_t tid : threads[l.pid])
            trace.metadata(meta("thread_name", l.pid, tid, {{"name", "thread " + std::to_string(tid)}}));

        // A negative exit stands for no known end, and the run's end is used. With an exit at 500
        // and a blocked call ending at 520, alive is 520, and the zombie slice also starts there,
        // so the two don't overlap.
        Micros alive = std::max(l.exit >= 0 ? l.exit : end, busy_until[l.pid]);
        for (std::size_t i = 0; i < l.images.size(); ++i) {
            // Each program runs until the next one begins, the last until alive. An image that was
            // replaced before the process's start leaves nothing to draw and is skipped below.
            Micros from = std::max(l.images[i].first, l.start);
            Micros to = i + 1 < l.images.size() ? l.images[i + 1].first : alive;
            if (to > from)
                trace.slice(l.pid, l.pid, l.images[i].second, "program", from, to - from, {});
        }
        if (l.gone > alive)
            trace.slice(l.pid, l.pid, "zombie", "zombie", alive, l.gone - alive, {{"parent", l.parent}});
    }

    // The send that a delivered signal came from: the sender's latest of that signal.
    std::map<std::pair<pid_t, int>, const Event *> last_send;
    // Being in this map also shows that a sender is a process of the run.
    std::map<pid_t, Micros> exits;
    for (const Lane &l : all)
        exits[l.pid] = l.exit;
    for (const Event &e : run.events) {
        add_event(trace, e);
        if (e.kind == Event::Kind::Send && e.ok) {
            // Each send replaces the one before, so a signal finds the latest send earlier in the
            // events. The pointers stay valid because run.events isn't changed.
            last_send[{e.pid, e.signal}] = &e;
        } else if (e.kind == Event::Kind::Signal && e.from) {
            // A recorded send gives the arrow its exact start. Without one, a sender that ended at
            // 300 gives a signal at 310 an arrow from 300, while one still alive at 310 gives it
            // an arrow from 310; a process signalling itself gets none.
            auto s = last_send.find({*e.from, e.signal});
            if (s != last_send.end()) {
                trace.flow("signal", s->second->pid, Trace::thread(*s->second), s->second->t, e.pid,
                           Trace::thread(e), e.t, signal_name(e.signal));
            } else if (auto sender = exits.find(*e.from); sender != exits.end() && *e.from != e.pid) {
                // Sent by the kernel on the sender's behalf (a child's SIGCHLD): from
                // the sender at that moment, or at its end.
                Micros at = sender->second >= 0 ? std::min(sender->second, e.t) : e.t;
                trace.flow("signal", *e.from, *e.from, at, e.pid, Trace::thread(e), e.t, signal_name(e.signal));
            }
        } else if (e.kind == Event::Kind::Fork && e.ok && e.child > 0) {
            // A thread's row lies under its creator's pid, while a new process's main row has the
            // child's number as both pid and tid.
            bool thread = e.fork_kind == ForkKind::Thread;
            trace.flow("fork", e.pid, Trace::thread(e), e.t, thread ? e.pid : e.child, e.child, e.t,
                       fork_kind_name(e.fork_kind));
        }
    }
    trace.write(out);
}

}  // namespace lifeline
