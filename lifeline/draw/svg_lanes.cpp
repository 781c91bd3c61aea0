// The SVG's lanes: each process's bar (running, blocked, a zombie), its threads,
// its stdout buffer beneath the bar, and the lines between lanes (forks, signals,
// collections), drawn before the marks so that no label covers them.
#include "draw/svg_canvas.h"
#include "draw/wording.h"

#include <algorithm>

namespace lifeline::svg {

void lanes_and_spans(Canvas &svg)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    for (std::size_t r = 0; r < m.order.size(); ++r) {
        const RunProcess &l = m.processes[m.order[r]];
        const std::string pid = std::to_string(l.pid);
        double y = svg.bar_of_row(r);
        double top = y - kBar;
        std::string programs;
        for (const auto &[t, name] : l.images)
            programs += (programs.empty() ? "" : " → ") + name;
        // Named by the program it began as; each exec's mark names the next.
        const std::string first = l.images.empty() ? pid : l.images.front().second;
        out << "<g><title>" << xml(pid + ": " + programs) << "</title>"
            << "<text class=\"pid\" x=\"12\" y=\"" << num(y + 9) << "\">" << l.pid << "</text>"
            << "<text x=\"64\" y=\"" << num(y + 9) << "\">" << xml(clip(first, 17)) << "</text></g>"
            << "<line class=\"lanesep\" x1=\"0\" y1=\"" << num(top + kLane) << "\" x2=\"" << kWidth << "\" y2=\""
            << num(top + kLane) << "\"/>\n";
        const Micros alive = l.exit >= 0 ? l.exit : m.end;
        // One piece of bar for each program it ran, for the time it ran it.
        for (std::size_t i = 0; i < std::max<std::size_t>(l.images.size(), 1); ++i) {
            const Micros from = i == 0 ? l.start : std::max(l.start, l.images[i].first);
            const Micros to = i + 1 < l.images.size() ? std::min(alive, l.images[i + 1].first) : alive;
            if (to < from)
                continue;
            const std::string name = l.images.empty() ? pid : l.images[i].second;
            rect(out, "run", svg.x(from), svg.x(to), y, kBarHeight, pid + " running " + name);
        }
        if (l.gone > alive)
            rect(out, "zombie", svg.x(alive), svg.x(l.gone), y, kBarHeight,
                 pid + " zombie for " + duration_words(l.gone - alive));
        out << '\n';
    }
    // Other threads than the main one: a thin line under their process's bar, from
    // their creation to their last event, with their blocked calls on it.
    for (const RunThread &t : m.threads) {
        double y = svg.bar(t.process) + kThread;
        out << "<g><title>thread " << t.tid << "</title><line class=\"thread\" x1=\"" << num(svg.x(t.start))
            << "\" y1=\"" << num(y + 2) << "\" x2=\"" << num(std::max(svg.x(t.last), svg.x(t.start) + 1))
            << "\" y2=\"" << num(y + 2) << "\"/></g>\n";
    }
    for (std::size_t i = 0; i < svg.run().events.size(); ++i) {
        const Event &e = svg.run().events[i];
        if (e.kind != Event::Kind::Block)
            continue;
        bool thread = e.tid != 0 && e.tid != e.pid;
        double y = svg.bar(m.process_of(i)) + (thread ? kThread : 0);
        double h = thread ? 4 : kBarHeight;
        std::string title = who(e) + ": " + e.call + " for " + duration_words(e.end - e.t) +
                            (e.by_exec ? ", ended by another thread's exec" : e.interrupted ? ", cut short by a signal" : "");
        rect(out, "blocked", svg.x(e.t), svg.x(e.end), y, h, title);
        if (e.interrupted)
            out << "<rect class=\"intr\" x=\"" << num(svg.x(e.end) - 2) << "\" y=\"" << num(y - 2)
                << "\" width=\"4\" height=\"" << num(h + 4) << "\"/>";
        out << '\n';
    }
}

// Under each lane's bar, its stdout buffer while it holds bytes, as far as the events
// tell: copied at a split, filled (--stdio), emptied by the write of it, thrown away
// at an exec or lost at the end (crossed out, with the text). Without --stdio the
// first news of bytes held is a split, an exec or an end: since when they were held
// is not known, so the band before it is drawn open, from the latest moment the
// buffer is known to have been empty (the process's start, or its last write of it).
void buffers(Canvas &svg)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    const Events &events = svg.run().events;
    struct Held {
        long long bytes = 0;
        std::string data;
        Micros since = 0;   // held from then on
        Micros empty = 0;   // last known empty
    };
    std::vector<Held> held(m.processes.size());
    for (std::size_t p = 0; p < held.size(); ++p)
        held[p].empty = held[p].since = m.processes[p].start;
    auto band = [&](std::size_t p, Micros to) {
        Held &h = held[p];
        if (h.bytes <= 0)
            return;
        const double y = svg.bar(p) + kBarHeight + 1;
        const double x0 = svg.x(h.since), x1 = std::max(svg.x(to), x0 + 1);
        rect(out, "buf", x0, x1, y, 3,
             std::to_string(m.processes[p].pid) + "'s stdout buffer holds " + std::to_string(h.bytes) +
                 (h.bytes == 1 ? " byte: " : " bytes: ") + quoted(h.data));
        svg.label(p, x0, {2}, std::to_string(h.bytes) + " B", "buftext", true);
    };
    auto set = [&](std::size_t p, Micros t, long long bytes, std::string data) {
        band(p, t);
        held[p].bytes = bytes;
        held[p].data = std::move(data);
        held[p].since = t;
        if (bytes <= 0)
            held[p].empty = t;
    };
    // Bytes first seen held at `t`, come in since the buffer was last known empty.
    auto unknown_since = [&](std::size_t p, Micros t, const Event &e) {
        const double y = svg.bar(p) + kBarHeight + 1, x0 = svg.x(held[p].empty), x1 = std::max(svg.x(t), x0 + 1);
        rect(out, "bufq", x0, x1, y, 3,
             who(e) + " " + held_words(e, 60) + "; since when is not known without --stdio");
    };
    auto stdout_of = [](const Event &e) -> const Event::Held * {
        for (const Event::Held &h : e.buffered)
            if (h.stream == "stdout")
                return &h;
        return nullptr;
    };
    auto cross = [&](const Event &e, std::size_t p) {
        const double x = svg.x(e.t), y = svg.bar(p) + kBarHeight + 4.5;
        out << "<g><title>" << xml(who(e) + " " + held_words(e, 60)) << "</title><path class=\"bufx\" d=\"M"
            << num(x - 3.5) << ',' << num(y - 3.5) << "l7,7M" << num(x + 3.5) << ',' << num(y - 3.5) << "l-7,7\"/></g>";
        return x;
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        const std::size_t p = m.process_of(i);
        const Event::Held *h = stdout_of(e);
        switch (e.kind) {
        case Event::Kind::Buffer:
            // Unbuffered, the text goes straight on, by a write of no stream's.
            if (e.stream == "stdout" && e.mode != "none")
                set(p, e.t, e.held, held[p].bytes > 0 ? held[p].data + e.data : e.data);
            break;
        case Event::Kind::Write:
            if (e.stream == "stdout")
                set(p, e.t, 0, "");
            if (h)  // a flush that failed: the buffer is gone with it
                cross(e, p);
            break;
        case Event::Kind::Fork:
            if (h && held[p].bytes != h->bytes) {
                if (held[p].bytes <= 0)
                    unknown_since(p, e.t, e);
                set(p, e.t, h->bytes, h->data);
            }
            if (const std::size_t child = m.other_of(i); h && child != kNone && child != p) {
                held[child].empty = e.t;
                set(child, e.t, h->bytes, h->data);
            }
            break;
        case Event::Kind::Exec:
        case Event::Kind::Exit:
            if (!e.ok)
                break;
            if (h && held[p].bytes <= 0)
                unknown_since(p, e.t, e);
            set(p, e.t, 0, "");
            if (h) {
                const double x = cross(e, p);
                // What was lost, in words: the point of the cross.
                Event text;
                text.data = h->data;
                text.bytes = h->bytes;
                svg.label(p, x, {2}, std::to_string(h->bytes) + (e.kind == Event::Kind::Exec ? " B thrown away " : " B lost ") +
                              quoted_write(text, 26), "buftext", true);
            }
            break;
        default:
            break;
        }
    }
    for (std::size_t p = 0; p < held.size(); ++p)
        band(p, m.processes[p].exit >= 0 ? m.processes[p].exit : m.end);
    out << '\n';
}

void connections(Canvas &svg)
{
    const RunModel &m = svg.model();
    for (std::size_t i = 0; i < svg.run().events.size(); ++i) {
        const Event &e = svg.run().events[i];
        const std::size_t p = m.process_of(i), other = m.other_of(i);
        const double px = svg.x(e.t), y = svg.bar(p);
        const std::string head = who(e) + " ";
        const std::string at = at_words(e.t);
        switch (e.kind) {
        case Event::Kind::Fork:
            if (e.ok && other != kNone && other != p)
                arrow(svg, "fork", p, px, other, px, head + words(e).text + at);
            break;
        case Event::Kind::Signal: {
            const std::string title = head + words(e).text + at;
            const std::size_t s = m.info[i].source;
            if (s != kNone && m.sources[s].first && m.sources[s].second.process == p) {
                // To itself: an arc over its own bar, from the send.
                double from = svg.x(m.sources[s].second.t);
                svg.reserve_line(p, 0, std::min(from, px) - 3, std::max(from, px) + 3);
                svg.out() << "<g><title>" << xml(title) << "</title><path class=\"signal\" d=\"M" << num(from) << ','
                          << num(y - 1) << "Q" << num((from + px) / 2) << ',' << num(y - 24) << ' ' << num(px) << ','
                          << num(y - 1) << "\" marker-end=\"url(#arrow-signal)\"/></g>\n";
            } else if (s != kNone) {
                const Point &from = m.sources[s].second;
                arrow(svg, "signal", from.process, svg.x(from.t), p, px, title);
            } else {
                // From outside the traced processes: an arrow from above.
                line_to(svg, "signal", px - 8, y - 22, px, y - 1, title, true);
            }
            break;
        }
        case Event::Kind::Wait:
            if (e.ok && other != kNone && other != p) {
                double cy = svg.bar(other);
                line_to(svg, "reap", px, cy > y ? cy : cy + kBarHeight, px, cy > y ? y + kBarHeight : y,
                        head + words(e).text + at, false);
            }
            break;
        default:
            break;
        }
    }
}

}  // namespace lifeline::svg
