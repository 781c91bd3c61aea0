// The SVG's marks of every event with their labels, and beneath the lanes the
// numbered list of what each write mark wrote, as tooltips are lost on paper.
#include "draw/svg_canvas.h"
#include "draw/wording.h"

#include <algorithm>
#include <map>

namespace lifeline::svg {

namespace {

constexpr std::size_t kWriteLabel = 28;  // columns of a write's quoted text beside its mark
constexpr std::size_t kLabelChars = 34;
constexpr std::size_t kListLine = 160;   // bytes of a write on one line of the list
constexpr std::size_t kListBytes = 64 * 1024;  // of all the writes' text in the list

struct Burst {
    std::size_t first = kNone;  // the event of its first write
    std::size_t number = 0;     // in the list
    double x = 0;
    long long count = 0;
    long long bytes = 0;  // of them all
    Micros last = 0;
    std::vector<std::size_t> writes;
    bool threads = false;  // written by more than one thread
};

// The marks and labels of every event, and beneath the lanes the numbered list of
// what each write mark wrote.
void marks(Canvas &svg, std::vector<Burst> &listed)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    const Events &events = svg.run().events;
    auto mark = [&](const std::string &title, const std::string &shape) {
        out << "<g><title>" << xml(title) << "</title>" << shape << "</g>";
    };
    std::map<std::size_t, Burst> bursts;  // of each process, the one still open
    auto flush = [&](Burst &b) {
        if (b.first == kNone)
            return;
        const Event &e = events[b.first];
        const std::size_t p = m.process_of(b.first);
        std::string title = who(e) + " " + words(e).text + at_words(e.t);
        if (b.count > 1)
            title = std::to_string(b.count) + " writes, " + std::to_string(b.bytes) + " bytes until" +
                    at_words(b.last).substr(3) + "; the first:\n" + title;
        if (e.ok) {
            title += '\n';
            title += e.unread ? std::string("(not readable)") : quoted(e.data);
        }
        double y = svg.bar(p);
        mark(title, "<line class=\"write\" x1=\"" + num(b.x) + "\" y1=\"" + num(y - 3) + "\" x2=\"" + num(b.x) +
                        "\" y2=\"" + num(y + kBarHeight + 3) + "\"/>");
        if (e.ok) {
            // What the writes wrote together, and in how many.
            Event all = e;
            all.bytes = b.bytes;
            all.data.clear();
            for (std::size_t w : b.writes)
                all.data += events[w].data;
            std::string shown = tag(b.number) + " " + quoted_write(all, kWriteLabel);
            if (b.count > 1)
                shown += " in " + std::to_string(b.count) + " writes";
            // Without room for its text, its number at least, to find it in the list.
            if (!svg.label(p, b.x, {0, 1, 2}, shown, "mono"))
                svg.label(p, b.x, {0, 1, 2}, tag(b.number), "mono");
            listed.push_back(std::move(b));
        } else {
            svg.label(p, b.x, {0, 1, 2}, words(e).brief, "fail");
        }
        b = Burst{};
    };

    std::size_t numbered = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        const std::size_t p = m.process_of(i);
        const double px = svg.x(e.t), y = svg.bar(p), cy = y + kBarHeight / 2;
        const std::string head = who(e) + " ";
        const std::string at = at_words(e.t);
        if (e.kind != Event::Kind::Write && e.kind != Event::Kind::Block)
            flush(bursts[p]);  // labels go left to right in a lane: a pending burst of writes first
        auto failure = [&](const Words &w, double r) {
            mark(head + w.text + at, "<circle class=\"fail\" cx=\"" + num(px) + "\" cy=\"" + num(cy) + "\" r=\"" +
                                         num(r) + "\"/>");
            svg.label(p, px, {2, 0, 1}, clip(w.brief, kLabelChars), "fail");
        };
        switch (e.kind) {
        case Event::Kind::Fork:
            if (!e.ok)
                failure(words(e), 4);
            break;
        case Event::Kind::Exec: {
            if (m.info[i].folded)
                break;
            auto search = m.searches.find(i);
            const Words w = search != m.searches.end()
                                ? search_words(e, search->second.first, search->second.second)
                                : words(e);
            mark(head + w.text + at, "<path d=\"M" + num(px) + ',' + num(cy - 6) + "l6,6l-6,6l-6,-6z\" fill=\"" +
                                         (e.ok ? "#f2b33d" : "#fff") + "\" stroke=\"" +
                                         (e.ok ? "#8a5a00" : "#b3261e") + "\"/>");
            svg.label(p, px, {2, 0, 1}, clip(w.brief, kLabelChars), e.ok ? "" : "fail");
            break;
        }
        case Event::Kind::Write: {
            // Writes to one descriptor less than two pixels apart share one mark, so
            // that a loop of small writes stays a picture; the tooltip counts them.
            Burst &b = bursts[p];
            // A failed write keeps a mark of its own, labelled with its error.
            if (b.first != kNone && events[b.first].fd == e.fd && events[b.first].ok && e.ok && px - b.x < 2) {
                ++b.count;
                b.bytes += std::max(e.bytes, 0LL);
                b.last = e.t;
                b.threads = b.threads || e.tid != events[b.first].tid;
                b.writes.push_back(i);
                break;
            }
            flush(b);
            b.first = i;
            b.number = e.ok ? ++numbered : 0;
            b.x = px;
            b.count = 1;
            b.bytes = std::max(e.bytes, 0LL);
            b.last = e.t;
            b.writes = {i};
            break;
        }
        case Event::Kind::Send:
            mark(head + words(e).text + at,
                 "<circle class=\"" + std::string(e.ok ? "sig" : "fail") + "\" cx=\"" + num(px) + "\" cy=\"" +
                     num(cy) + "\" r=\"3\"/>");
            break;
        case Event::Kind::Signal:
            svg.label(p, px, {2, 1, 0}, words(e).brief, "sig");
            break;
        case Event::Kind::Disposition:
            mark(head + words(e).text + at,
                 "<circle class=\"disp\" cx=\"" + num(px) + "\" cy=\"" + num(cy) + "\" r=\"2.5\"/>");
            break;
        case Event::Kind::Wait:
            if (!e.ok)
                failure(words(e), 3);
            else if (m.other_of(i) != kNone)
                svg.label(p, px, {2, 0, 1}, words(e).brief, "");
            break;
        case Event::Kind::Exit:
            mark(head + words(e).text + at, "<rect class=\"exit\" x=\"" + num(px - 1.5) + "\" y=\"" + num(y - 3) +
                                                "\" width=\"3\" height=\"" + num(kBarHeight + 6) + "\"/>");
            // Below the bar or just above it: higher up it reads as the lane above's.
            svg.label(p, px, {2, 0}, words(e).brief, "");
            break;
        case Event::Kind::Block:
        case Event::Kind::Buffer:
            break;
        }
    }
    for (auto &[p, b] : bursts)
        flush(b);
    std::sort(listed.begin(), listed.end(), [](const Burst &a, const Burst &b) { return a.number < b.number; });
}

// Bytes as lines of the list: split after each newline, and where a line is long.
std::vector<std::string_view> pieces_of(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t n = std::min(text.find('\n') == std::string_view::npos ? text.size() : text.find('\n') + 1,
                                 kListLine);
        // Not inside a UTF-8 character.
        while (n < text.size() && n > 1 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// Returns the height it took.
double write_list(Canvas &svg, const std::vector<Burst> &listed, double y)
{
    if (listed.empty())
        return 0;
    std::ostream &out = svg.out();
    const double start = y;
    out << "<text class=\"sub\" x=\"12\" y=\"" << num(y) << "\">What each write mark wrote:</text>\n";
    y += 20;
    std::size_t budget = kListBytes;
    std::size_t left_out = 0;
    for (const Burst &b : listed) {
        const Event &first = svg.run().events[b.first];
        if (budget == 0) {
            ++left_out;
            continue;
        }
        const std::string writer = b.threads ? std::to_string(first.pid) + " (threads)" : who(first);
        std::string head = tag(b.number) + " " + writer + " fd " + std::to_string(first.fd) +
                           " (" + sink_name(first.to) + ")" + at_words(first.t) + ", " +
                           std::to_string(b.bytes) + (b.bytes == 1 ? " byte" : " bytes");
        if (b.count > 1)
            head += " in " + std::to_string(b.count) + " writes";
        std::string text;  // of all its writes, as far as the list has room
        for (std::size_t w : b.writes) {
            std::string_view data = std::string_view(svg.run().events[w].data).substr(0, budget);
            budget -= data.size();
            text += data;
        }
        const long long kept = static_cast<long long>(text.size());
        // Short text on the line of its heading; longer text a line for each of its lines.
        const std::string whole = quoted(text);
        const bool short_text = columns(head) + 2 + columns(whole) <= kListLine;
        out << "<text class=\"list\" x=\"12\" y=\"" << num(y) << "\"><tspan class=\"num\">" << xml(head)
            << (short_text ? ":</tspan> " + xml(whole) : std::string("</tspan>")) << "</text>\n";
        y += 16;
        if (!short_text) {
            for (std::string_view piece : pieces_of(text)) {
                out << "<text class=\"list\" x=\"36\" y=\"" << num(y) << "\">" << xml(quoted(piece)) << "</text>\n";
                y += 15;
            }
        }
        if (kept < b.bytes) {
            out << "<text class=\"tick\" x=\"36\" y=\"" << num(y) << "\">" << b.bytes - kept
                << " more bytes written, not kept (see --data-bytes)</text>\n";
            y += 15;
        }
        y += 4;
    }
    if (left_out > 0) {
        out << "<text class=\"tick\" x=\"12\" y=\"" << num(y) << "\">" << left_out
            << " more write marks, their text left out here for length; --json keeps it</text>\n";
        y += 16;
    }
    return y - start;
}


}  // namespace

double marks_and_list(Canvas &svg, double top)
{
    std::vector<Burst> listed;
    marks(svg, listed);
    return write_list(svg, listed, top);
}

}  // namespace lifeline::svg
