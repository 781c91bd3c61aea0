/*
 * Turns times and processes into page coordinates and appends SVG text to one body stream, placing
 * labels only where there is room. The constructor fixes the time scale and the lane order;
 * heights also depend on the top set through `set_top`, so that has to come before anything is
 * drawn in a lane. Lines and labels then compete for the same record of taken spans, first come
 * first served. A line therefore has to be reserved before the labels that should avoid it, since
 * a label already placed is not moved.
 */
#include "draw/svg_canvas.h"

#include "draw/wording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lifeline::svg {

namespace {

constexpr double kNearEnds = 16;  // lanes from each end of a line that labels keep off
constexpr double kCutLeast = 44;  // a cut stretch's width, when there is room for its length's words
constexpr double kCutChar = 6.5;  // of a tick's text

// Each cut as wide as its label, a little more, until the cuts would take more than
// half the plot: then all narrower alike, their labels on staggered lines.
std::vector<double> cut_widths(const std::vector<Stretch> &stretches)
{
    // One entry for each cut stretch, in the order of the stretches; uncut ones get none, so an
    // index here is not an index into `stretches`.
    std::vector<double> widths;
    for (const Stretch &s : stretches)
        if (s.cut)
            widths.push_back(std::max(kCutLeast, kCutChar * static_cast<double>(columns(Canvas::cut_words(s))) + 14));
    double total = 0;
    for (double w : widths)
        total += w;
    // Half the plot is 525 pixels: twelve cuts of 44 make 528, so each shrinks to 43.75.
    const double most = (kPlotRight - kPlotLeft) / 2;
    if (total > most)
        for (double &w : widths)
            w *= most / total;
    return widths;
}

TimeScale scale_of(const Run &run, const RunModel &m)
{
    const std::vector<Stretch> stretches = timeline(moments_of(run, m), 0, m.end);
    return TimeScale(stretches, kPlotLeft, kPlotRight, cut_widths(stretches));
}

}  // namespace

std::string xml(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        // A length of 0 marks bytes that do not decode: one byte is skipped and decoding tries
        // again at the next. A character that decodes but is barred from XML is skipped whole, for
        // one U+FFFD.
        std::size_t n = utf8_at(s, i, cp);
        if (n == 0 || cp == 0xFFFE || cp == 0xFFFF || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r')) {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(n, 1);
            continue;
        }
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string clip(const std::string &s, std::size_t chars)
{
    if (columns(s) <= chars)
        return s;
    // One column is kept for the "…", so `chars` must be at least 1: the subtraction is unsigned.
    return std::string(fitting(s, chars - 1)) + "…";
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string tag(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%zu]", n);
    return buf;
}

std::string at_words(Micros t)
{
    // The burst tooltip in `marks` cuts the first three characters, " at", off this text, so the
    // prefix cannot change alone.
    char buf[40];
    std::snprintf(buf, sizeof buf, " at %.6f s", seconds(t));
    return buf;
}

bool Space::free(std::size_t row, int line, double x0, double x1) const
{
    auto it = taken_.find({row, line});
    if (it == taken_.end())
        return true;
    // Spans that only touch do not collide: with 10 to 20 taken, 20 to 30 is free.
    for (auto [a, b] : it->second)
        if (x0 < b && a < x1)
            return false;
    return true;
}

Canvas::Canvas(const Run &run, const RunModel &m)
    : run_(run), m_(m), scale_(scale_of(run, m)), row_(m.processes.size(), 0)
{
    // Inverts `order`, which lists processes by row: an order of {2, 0, 1} puts process 2 in row 0
    // and process 0 in row 1.
    for (std::size_t i = 0; i < m.order.size(); ++i)
        row_[m.order[i]] = i;
}

std::string Canvas::cut_words(const Stretch &s) { return duration_words(s.t1 - s.t0); }

void Canvas::reserve(double x1, double y1, double x2, double y2)
{
    const double lo = std::min(y1, y2), hi = std::max(y1, y2);
    if (m_.order.empty())
        return;
    const double rows = static_cast<double>(m_.order.size());
    const double first = std::max(std::floor((lo - top_) / kLane), 0.0);
    const double last = std::min(std::floor((hi - top_) / kLane), rows - 1);
    // For rows 0 to 99, rows 0 to 15 are handled, 16 jumps to 84, and 84 to 99 follow; fewer than
    // 16 rows then remain, so it jumps once.
    for (double r = first; r <= last; ++r) {
        // A line across many lanes keeps labels off it only near its ends, so that
        // a run of thousands of processes stays linear.
        if (r - first >= kNearEnds && last - r >= kNearEnds)
            r = last - kNearEnds + 1;
        const auto row = static_cast<std::size_t>(r);
        for (int line = 0; line < 3; ++line) {
            const double a = bar_of_row(row) + Space::top(line), b = bar_of_row(row) + Space::bottom(line);
            if (b < lo || a > hi)
                continue;
            auto at = [&](double y) {
                return y2 == y1 ? x1 : x1 + (x2 - x1) * (std::clamp(y, lo, hi) - y1) / (y2 - y1);
            };
            // The line's x where it enters and leaves the label line's band, clamped to the line's
            // own ends. From (100, 0) to (200, 100), a band from 20 to 33 gives 120 and 133, so
            // 117 to 136 is taken.
            double xa = at(a), xb = at(b);
            space_.take(row, line, std::min(xa, xb) - 3, std::max(xa, xb) + 3);
        }
    }
}

bool Canvas::label(std::size_t process, double at, std::initializer_list<int> lines, const std::string &text,
                   const char *cls, bool right_only)
{
    const std::size_t r = row(process);
    const double width = kCharWidth * static_cast<double>(columns(text));
    // Not before the lane begins: a label left of its lane's start reads as another's.
    const double from = std::max(kPlotLeft - 40, x(m_.processes[process].start) - 2);
    for (int line : lines) {
        for (double left : {at + 3, at - 3 - width}) {
            if (right_only && left < at)
                continue;
            if (left < from || left + width > kWidth - 4 || !space_.free(r, line, left, left + width))
                continue;
            // Takes a little more than was tested, so that neighbouring labels keep a gap.
            space_.take(r, line, left - 2, left + width + 4);
            body_ << "<text class=\"" << cls << "\" x=\"" << num(left) << "\" y=\""
                  << num(bar_of_row(r) + Space::baseline(line)) << "\">" << xml(text) << "</text>";
            return true;
        }
    }
    return false;
}

void rect(std::ostream &out, const char *cls, double x1, double x2, double y, double h, const std::string &title)
{
    // At least a pixel wide, so that a span of no length still shows and can be hovered over.
    out << "<rect class=\"" << cls << "\" x=\"" << num(x1) << "\" y=\"" << num(y) << "\" width=\""
        << num(std::max(x2 - x1, 1.0)) << "\" height=\"" << num(h) << "\"><title>" << xml(title) << "</title></rect>";
}

void line_to(Canvas &svg, const char *cls, double x1, double y1, double x2, double y2, const std::string &title,
             bool marker)
{
    svg.reserve(x1, y1, x2, y2);
    // `cls` also picks the arrowhead: "fork" refers to `#arrow-fork`, so a class drawn with
    // `marker` needs a marker of that id.
    svg.out() << "<g><title>" << xml(title) << "</title><line class=\"" << cls << "\" x1=\"" << num(x1)
              << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2) << "\""
              << (marker ? std::string(" marker-end=\"url(#arrow-") + cls + ")\"" : "") << "/></g>\n";
}

void arrow(Canvas &svg, const char *cls, std::size_t from, double x1, std::size_t to, double x2,
           const std::string &title)
{
    // From the middle of one bar to a pixel short of the other: between bars at 100 and 170,
    // downwards runs from 105 to 169, upwards from 175 to 111.
    double y1 = svg.bar(from) + kBarHeight / 2;
    double target = svg.bar(to);
    double y2 = target > y1 ? target - 1 : target + kBarHeight + 1;
    line_to(svg, cls, x1, y1, x2, y2, title, true);
}

}  // namespace lifeline::svg
