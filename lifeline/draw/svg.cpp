// A self-contained SVG of the lanes: time runs left to right from the command's
// start, one lane a process, and beneath them every write's text, numbered. This
// file holds the page: its style, the header and legend, the time axis; the lanes
// are drawn in svg_lanes.cpp, the marks and the list of writes in svg_writes.cpp.
#include "draw/outputs.h"
#include "draw/svg_canvas.h"
#include "draw/wording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lifeline {

namespace svg {

namespace {

// The shapes refer to these classes, and to the ids hatch, arrow-fork and arrow-signal, by name,
// so a rename has to be made in both places. The white rectangle comes last here and ahead of the
// body, which puts it beneath everything drawn.
const char *const kStyle =
    "<style>"
    "text{font-family:sans-serif;font-size:12px;fill:#222}"
    ".title{font-size:16px;font-weight:bold}.sub{font-size:13px;fill:#444}"
    ".pid{font-weight:bold}.mono{font-family:monospace;fill:#1d6b2c}.list{font-family:monospace;font-size:12px}"
    ".num{font-family:sans-serif;font-weight:bold;fill:#1d6b2c}"
    ".tick{fill:#555}.sig{fill:#b3261e}.fail{fill:#b3261e}"
    ".run{fill:#4a7bd0}.blocked{fill:url(#hatch);stroke:#4a7bd0;stroke-width:1}"
    ".zombie{fill:#e4e4e4;stroke:#777;stroke-dasharray:4 3}"
    ".grid{stroke:#e8e8e8}.gap{fill:#fff;fill-opacity:0.7}.cut{stroke:#555;fill:none}.bufq{fill:none;stroke:#e0a526;stroke-width:1;stroke-dasharray:3 2}.lanesep{stroke:#f0f0f0}"
    ".fork{stroke:#777;stroke-width:1.2;fill:none}.signal{stroke:#b3261e;stroke-width:1.5;fill:none}"
    ".reap{stroke:#777;stroke-width:1;stroke-dasharray:2 3;fill:none}"
    ".thread{stroke:#4a7bd0;stroke-width:2}.write{stroke:#1d6b2c;stroke-width:2}"
    ".intr{fill:#b3261e}.exit{fill:#222}.disp{fill:#fff;stroke:#555}"
    ".buf{fill:#e0a526}.bufx{stroke:#b3261e;stroke-width:1.6}.buftext{font-size:10px;fill:#8a5a00}"
    "</style>\n"
    "<defs>"
    "<pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
    "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#dfe8f8\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#4a7bd0\" stroke-width=\"2\"/></pattern>"
    "<marker id=\"arrow-fork\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
    "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0L10,5L0,10z\" fill=\"#777\"/></marker>"
    "<marker id=\"arrow-signal\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
    "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0L10,5L0,10z\" fill=\"#b3261e\"/></marker>"
    "</defs>\n"
    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";


// What the drawing shows, for the legend to name only those.
struct Used {
    bool blocked = false, interrupted = false, zombie = false, thread = false, write = false, exec = false,
         exec_failed = false, fork = false, sent = false, delivered = false, disposition = false, failed = false,
         collected = false, exit = false, buffer = false, thrown = false, unknown_since = false;
};

Used used_marks(const Canvas &svg)
{
    Used u;
    const RunModel &m = svg.model();
    // A process was a zombie if it was gone later than it exited. A negative exit means that none
    // was seen, and the end of the run stands in for it.
    for (const RunProcess &p : m.processes)
        u.zombie = u.zombie || p.gone > (p.exit >= 0 ? p.exit : m.end);
    u.thread = !m.threads.empty();
    // This needs a pass of its own before the main one: a held buffer early in the run must
    // already know whether a Buffer event comes anywhere later.
    bool stdio = false;  // text was seen entering a buffer
    for (const Event &e : svg.run().events)
        stdio = stdio || e.kind == Event::Kind::Buffer;
    for (std::size_t i = 0; i < svg.run().events.size(); ++i) {
        const Event &e = svg.run().events[i];
        // True only when the event's counterpart is known and is another process. Without one
        // there is no link between two lanes, and so no fork or collected sample in the legend.
        const bool other = m.other_of(i) != kNone && m.other_of(i) != m.process_of(i);
        const bool held = std::any_of(e.buffered.begin(), e.buffered.end(),
                                      [](const Event::Held &h) { return h.stream == "stdout"; });
        using K = Event::Kind;
        switch (e.kind) {
        case K::Block:
            u.blocked = true;
            u.interrupted = u.interrupted || e.interrupted;
            break;
        case K::Write:
            u.write = true;
            u.buffer = u.buffer || e.stream == "stdout";
            break;
        case K::Exec:
            // A folded exec adds no exec sample, but the break leaves only the switch, so bytes it
            // held still count for the buffer samples below.
            if (m.info[i].folded)
                break;
            (e.ok ? u.exec : u.exec_failed) = true;
            // Only a successful exec loses the bytes held for stdout, since it replaces the memory
            // they were in; after a failed one the program goes on with its buffer.
            u.thrown = u.thrown || (e.ok && held);
            break;
        case K::Fork:
            u.fork = u.fork || (e.ok && other);
            u.failed = u.failed || !e.ok;
            break;
        case K::Send: (e.ok ? u.sent : u.failed) = true; break;
        case K::Signal: u.delivered = true; break;
        case K::Disposition: u.disposition = true; break;
        case K::Wait:
            u.failed = u.failed || !e.ok;
            u.collected = u.collected || (e.ok && other);
            break;
        case K::Exit:
            u.exit = true;
            u.thrown = u.thrown || held;
            break;
        case K::Buffer: u.buffer = u.buffer || e.stream == "stdout"; break;
        }
        u.buffer = u.buffer || held;
        // Bytes were held, yet no event in the whole run shows them entering the buffer, so the
        // moment they did is unknown.
        u.unknown_since = u.unknown_since || (held && !stdio);
    }
    return u;
}

}  // namespace

// The title, the summary and the legend; returns where the lanes may begin.
double header(Canvas &svg, const std::string &stdout_to)
{
    std::ostream &out = svg.out();
    const Run &run = svg.run();
    std::string command;
    for (const std::string &a : run.command)
        command += (command.empty() ? "" : " ") + a;
    // Only the command is clipped; where stdout went is added afterwards, so a long command can't
    // push it out.
    std::string title = clip(command, 110);
    if (!stdout_to.empty())
        title += " — stdout to " + stdout_to;
    const std::size_t n = svg.model().processes.size();
    // The run's length is where the axis ends.
    out << "<text class=\"title\" x=\"12\" y=\"24\">" << xml(title) << "</text>\n"
        << "<text class=\"sub\" x=\"12\" y=\"44\">" << n << (n == 1 ? " process, " : " processes, ")
        << duration_words(svg.model().end) << ", " << xml(ending_words(run.status)) << "</text>\n";

    // A sample of every mark the drawing uses, with its word, in as many rows as they need.
    const Used u = used_marks(svg);
    // The legend's cursor: `item` places a sample at (lx, ly), then moves lx on by the sample's
    // width. A sample that isn't shown leaves both alone, so the legend has no holes.
    double lx = 12;
    double ly = 60;
    auto item = [&](bool shown, const std::string &shape, const char *word) {
        if (!shown)
            return;
        // The word starts 30 pixels in and is reckoned at 6.5 pixels a column, which leaves 14
        // before the next sample. "running" has 7 columns and takes 44 + 45.5 = 89.5, so the next
        // sample starts at 101.5.
        const double width = 44 + 6.5 * static_cast<double>(columns(word));
        if (lx + width > kWidth - 12) {
            lx = 12;
            ly += 20;
        }
        // Shape and word go out unescaped. The literals below hold no markup characters in their
        // words; a word with & or < would need xml() first.
        out << "<g transform=\"translate(" << num(lx) << ',' << num(ly) << ")\">" << shape << "<text x=\"30\" y=\"9\">"
            << word << "</text></g>";
        lx += width;
    };
    item(n > 0, "<rect class=\"run\" width=\"24\" height=\"10\"/>", "running");
    item(u.blocked, "<rect class=\"blocked\" width=\"24\" height=\"10\"/>", "blocked in a call");
    item(u.interrupted,
         "<rect class=\"blocked\" width=\"20\" height=\"10\"/><rect class=\"intr\" x=\"20\" y=\"-2\" width=\"4\" "
         "height=\"14\"/>",
         "cut short by a signal");
    item(u.zombie, "<rect class=\"zombie\" width=\"24\" height=\"10\"/>", "zombie");
    item(u.thread, "<line class=\"thread\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\"/>", "another thread");
    item(u.write, "<line class=\"write\" x1=\"12\" y1=\"-2\" x2=\"12\" y2=\"12\"/>", "write [n]: its text in the list");
    item(u.exec, "<path d=\"M12,-1l6,6l-6,6l-6,-6z\" fill=\"#f2b33d\" stroke=\"#8a5a00\"/>", "exec");
    item(u.exec_failed, "<path d=\"M12,-1l6,6l-6,6l-6,-6z\" fill=\"#fff\" stroke=\"#b3261e\"/>", "exec failed");
    item(u.fork, "<line class=\"fork\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-fork)\"/>",
         "fork");
    item(u.sent, "<circle class=\"sig\" cx=\"12\" cy=\"5\" r=\"3\"/>", "signal sent");
    item(u.delivered,
         "<line class=\"signal\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-signal)\"/>",
         "signal delivered");
    item(u.disposition, "<circle class=\"disp\" cx=\"12\" cy=\"5\" r=\"2.5\"/>", "disposition set");
    item(u.failed, "<circle class=\"fail\" cx=\"12\" cy=\"5\" r=\"4\"/>", "failed call");
    item(u.collected, "<path class=\"reap\" d=\"M12,-2L12,12\"/>", "collected by a wait");
    item(u.exit, "<rect class=\"exit\" x=\"10\" y=\"-2\" width=\"3\" height=\"14\"/>", "exit");
    item(u.buffer, "<rect class=\"buf\" y=\"3\" width=\"24\" height=\"4\"/>", "bytes in stdout's buffer");
    item(u.unknown_since, "<rect class=\"bufq\" y=\"3\" width=\"24\" height=\"4\"/>",
         "held from some moment here (when is seen with --stdio)");
    item(u.thrown, "<path class=\"bufx\" d=\"M8,1l8,8M16,1l-8,8\"/>", "buffer thrown away or lost");
    item(svg.scale().cut(), "<path class=\"cut\" d=\"M4,11l6,-12M14,11l6,-12\"/>",
         "a stretch without anything new, cut: its length above the lanes");
    out << '\n';
    // Room above the first lane for the cut stretches' lengths.
    return ly + 20 + 30 + (svg.scale().cut() ? 13 * (kCutRows - 1) : 0);
}

// Ticks of 1, 2 or 5 times a power of ten, one about every hundred pixels of each
// stretch kept to scale, in seconds since the command's start; a cut stretch is
// shaded across the lanes, cut on the axis, and says above the lanes how long it
// lasted, its words on the first of the lines there with room.
void axis(Canvas &svg)
{
    std::ostream &out = svg.out();
    // From here to `base` is the band the grid lines span. breaks() works out the same two edges
    // for its shading, so a change to either offset belongs in both.
    const double top = svg.top() - 8;
    const double base = svg.lanes_bottom() + 14;
    // Far enough left that the first tick passes the spacing test. It is kept across the
    // stretches, so that ticks on either side of a cut keep their distance too.
    double last_tick = -1e9;
    std::vector<std::vector<std::pair<double, double>>> cut_lines(static_cast<std::size_t>(kCutRows));
    for (const TimeScale::Piece &p : svg.scale().pieces()) {
        if (p.time.cut) {
            const std::string length = Canvas::cut_words(p.time);
            const double w = 6.5 * static_cast<double>(columns(length)), mid = (p.x0 + p.x1) / 2;
            out << "<g><title>" << xml(length + " without anything new, cut") << "</title><path class=\"cut\" d=\"M"
                << num(mid - 6) << ',' << num(base + 5) << "l4,-10M" << num(mid + 2) << ',' << num(base + 5)
                << "l4,-10\"/>";
            // Each line remembers the spans its labels cover, with 3 pixels to spare on either
            // side. A label 52 wide centred on 200 covers 171 to 229; one as wide centred on 240
            // starts at 211, overlaps it and goes one line up. When no line has room the text is
            // left out, and the length remains in the group's title.
            for (std::size_t line = 0; line < cut_lines.size(); ++line) {
                auto &taken = cut_lines[line];
                const double a = mid - w / 2 - 3, b = mid + w / 2 + 3;
                if (std::any_of(taken.begin(), taken.end(), [&](auto r) { return a < r.second && r.first < b; }))
                    continue;
                taken.emplace_back(a, b);
                out << "<text class=\"tick cutlen\" text-anchor=\"middle\" x=\"" << num(mid) << "\" y=\""
                    << num(top - 4 - 13 * static_cast<double>(line)) << "\">" << xml(length) << "</text>";
                break;
            }
            out << "</g>\n";
            continue;
        }
        const double span = seconds(p.time.t1 - p.time.t0);
        const double count = std::max(1.0, (p.x1 - p.x0) / 100);
        // Starts from the power of ten at or below the ideal step, then takes the first multiple
        // that gives no more than `count` intervals. For 3 s over 700 pixels, count is 7 and the
        // ideal 0.43, so step starts at 0.1; 1, 2 and 5 times that give 30, 15 and 6 intervals,
        // and 0.5 is chosen. The floor of 1e-6 keeps a stretch of no length away from the
        // logarithm of zero.
        double step = std::pow(10.0, std::floor(std::log10(std::max(span, 1e-6) / count)));
        for (double m : {1.0, 2.0, 5.0, 10.0}) {
            if (span / (step * m) <= count) {
                step *= m;
                break;
            }
        }
        // As many decimals as the step needs: 0.5 gives 1, and 20 gives 0. The small addition
        // keeps a step such as 0.001 from gaining a decimal when its logarithm comes out a hair
        // under -3.
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        const double from = seconds(p.time.t0), to = seconds(p.time.t1);
        // Ticks are whole multiples of the step, not offsets from where the stretch begins: from
        // 2.3 with a step of 0.5, k starts at 5 and the first tick is 2.5. The tolerances keep a
        // tick that falls exactly on either end from being lost to rounding.
        for (double k = std::ceil(from / step - 1e-9); k * step <= to + 1e-12; ++k) {
            const double t = k * step;
            const double px = svg.x(p.time.t0 + static_cast<Micros>(std::llround((t - from) * 1e6)));
            // Labels are centred on their ticks, so close ones would run together. A stretch that
            // ends short of the plot's right edge also leaves out ticks in its last 30 pixels,
            // clear of what follows.
            if (px - last_tick < 60 || (p.x1 < kPlotRight && p.x1 - px < 30))
                continue;
            last_tick = px;
            char text[32];
            // A value within half a step of zero is printed as plain zero, so rounding can't
            // produce "-0.0".
            std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(t) < step / 2 ? 0.0 : t);
            out << "<line class=\"grid\" x1=\"" << num(px) << "\" y1=\"" << num(top) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base) << "\"/>"
                << "<line stroke=\"#555\" x1=\"" << num(px) << "\" y1=\"" << num(base) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base + 5) << "\"/>"
                << "<text class=\"tick\" text-anchor=\"middle\" x=\"" << num(px) << "\" y=\"" << num(base + 18)
                << "\">" << text << "</text>\n";
        }
    }
    // The axis itself, broken in the middle of each cut stretch.
    for (const TimeScale::Piece &p : svg.scale().pieces()) {
        // The gap from mid - 4 to mid + 4 meets the two slanted strokes drawn above at their
        // middles, where they cross the base line.
        const double mid = (p.x0 + p.x1) / 2;
        out << "<line stroke=\"#555\" x1=\"" << num(p.x0) << "\" y1=\"" << num(base) << "\" x2=\""
            << num(p.time.cut ? mid - 4 : p.x1) << "\" y2=\"" << num(base) << "\"/>";
        if (p.time.cut)
            out << "<line stroke=\"#555\" x1=\"" << num(mid + 4) << "\" y1=\"" << num(base) << "\" x2=\""
                << num(p.x1) << "\" y2=\"" << num(base) << "\"/>";
    }
    out << "<text class=\"tick\" text-anchor=\"end\" x=\"" << num(kPlotRight) << "\" y=\"" << num(base + 34)
        << "\">seconds since the command's start"
        << (svg.scale().cut() ? "; a cut axis: each stretch without anything new cut, its length above the lanes"
                              : "")
        << "</text>\n";
}

// Over the lanes' bars, so that they fade where time was cut.
void breaks(Canvas &svg)
{
    // The shading is inset by 2 pixels on each side, so a cut of 4 pixels or less would get a
    // width of zero or below and is passed over.
    for (const TimeScale::Piece &p : svg.scale().pieces())
        if (p.time.cut && p.x1 - p.x0 > 4)
            svg.out() << "<rect class=\"gap\" x=\"" << num(p.x0 + 2) << "\" y=\"" << num(svg.top() - 8)
                      << "\" width=\"" << num(p.x1 - p.x0 - 4) << "\" height=\""
                      << num(svg.lanes_bottom() + 14 - svg.top() + 8) << "\"/>\n";
}

}  // namespace svg

void write_svg(std::ostream &out, const Run &run, const SvgStyle &style)
{
    using namespace svg;
    const RunModel m = model(run);
    Canvas svg(run, m);
    // The header has to come first: its legend takes a varying number of rows, and the top it
    // returns is what axis() and breaks() measure from.
    svg.set_top(header(svg, style.stdout_to));
    axis(svg);
    lanes_and_spans(svg);
    // The lines first, so that the buffers' labels keep off them.
    connections(svg);
    buffers(svg);
    // SVG paints in document order. Coming after the bars and buffers, the shading fades them;
    // coming before the marks, it leaves those at full strength.
    breaks(svg);
    // The axis caption sits 34 pixels below the axis line, which is at lanes_bottom() + 14;
    // starting the list at 60 below that line leaves 26 clear of the caption.
    const double list_top = svg.lanes_bottom() + 14 + 60;
    const double list = marks_and_list(svg, list_top);
    const double height = list_top + list + 10;
    // The opening tag needs the height, which is known only once the list is laid out. Everything
    // before this was therefore gathered in the canvas, and `out` receives the page here in one
    // go.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << num(height)
        << "\" viewBox=\"0 0 " << kWidth << ' ' << num(height) << "\">\n"
        << kStyle << svg.body() << "</svg>\n";
}

}  // namespace lifeline
