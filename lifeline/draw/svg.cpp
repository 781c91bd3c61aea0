// A self-contained SVG of the lanes: time runs left to right, one lane a process,
// and beneath them every write's text, numbered, as tooltips are lost on paper.
#include "draw/model.h"
#include "draw/outputs.h"
#include "draw/wording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace lifeline {

namespace {

// Layout, in pixels of a 1280-wide picture.
constexpr double kWidth = 1280;
constexpr double kPlotLeft = 200;
constexpr double kPlotRight = 1250;
constexpr double kLane = 70;    // height of a lane
constexpr double kBar = 36;     // the bar's offset in its lane
constexpr double kBarHeight = 10;
constexpr double kThread = 12;  // other threads' line, below the bar
constexpr double kCharWidth = 7.3;     // of a 12-pixel font, a little generous
constexpr std::size_t kWriteLabel = 28;  // columns of a write's quoted text beside its mark
constexpr std::size_t kLabelChars = 34;
constexpr double kNearEnds = 16;  // lanes from each end of a line that labels keep off
constexpr std::size_t kListLine = 160;   // bytes of a write on one line of the list
constexpr std::size_t kListBytes = 64 * 1024;  // of all the writes' text in the list

// Text made safe for XML: invalid UTF-8 and characters XML cannot hold become
// U+FFFD, and the five markup characters are escaped.
std::string xml(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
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
    return std::string(fitting(s, chars - 1)) + "…";
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// A write mark's number, as the list beneath the lanes has it: "[3]".
std::string tag(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%zu]", n);
    return buf;
}

std::string at_words(Micros t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, " at %.6f s", seconds(t));
    return buf;
}

// Time to pixels, from the command's first exec on. Long stretches without events
// (a sleep, a busy loop) are drawn as narrow breaks, so that the moments around them
// get the width; every other stretch keeps one common linear scale.
class Scale {
public:
    struct Piece {
        Micros t0, t1;
        double x0, x1;
        bool gap;
    };

    Scale(std::vector<Micros> times, Micros origin)
    {
        std::sort(times.begin(), times.end());
        Micros total = std::max<Micros>(times.back() - origin, 1);
        std::vector<std::pair<Micros, Micros>> gaps;
        Micros quiet = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] - times[i - 1] > std::max(total / 10, kLongGap)) {
                gaps.emplace_back(times[i - 1], times[i]);
                quiet += times[i] - times[i - 1];
            }
        }
        Micros busy = total - quiet;
        Micros end = origin + total;
        if (gaps.empty() || busy <= 0 || busy > total / 4) {
            pieces_.push_back({origin, end, kPlotLeft, kPlotRight, false});
            return;
        }
        double width = kPlotRight - kPlotLeft - kBreak * static_cast<double>(gaps.size());
        double per_us = width / static_cast<double>(busy);
        Micros t = origin;
        double x = kPlotLeft;
        for (auto [a, b] : gaps) {
            if (a > t)
                pieces_.push_back({t, a, x, x += per_us * static_cast<double>(a - t), false});
            pieces_.push_back({a, b, x, x += kBreak, true});
            t = b;
        }
        if (end > t)
            pieces_.push_back({t, end, x, kPlotRight, false});
        pieces_.back().x1 = kPlotRight;
    }

    double x(Micros t) const
    {
        auto p = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                                  [](Micros v, const Piece &q) { return v < q.t1; });
        if (p == pieces_.end())
            return kPlotRight;
        if (t <= p->t0)
            return p->x0;
        return p->x0 + (p->x1 - p->x0) * static_cast<double>(t - p->t0) / static_cast<double>(p->t1 - p->t0);
    }

    const std::vector<Piece> &pieces() const { return pieces_; }
    bool shortened() const { return pieces_.size() > 1; }

private:
    static constexpr double kBreak = 44;
    // Shorter ones are machine time (a program loading, say) and stay to scale.
    static constexpr Micros kLongGap = 20000;
    std::vector<Piece> pieces_;
};

// The places on each lane's label lines that labels and arrows have taken.
// Lines 0 and 1 are above a bar, 2 below it.
class Space {
public:
    static double top(int line) { return line == 0 ? -15 : line == 1 ? -29 : kBarHeight + 8; }
    static double bottom(int line) { return top(line) + 13; }
    static double baseline(int line) { return line == 0 ? -5 : line == 1 ? -19 : kBarHeight + 18; }

    bool free(std::size_t row, int line, double x0, double x1) const
    {
        auto it = taken_.find({row, line});
        if (it == taken_.end())
            return true;
        for (auto [a, b] : it->second)
            if (x0 < b && a < x1)
                return false;
        return true;
    }
    void take(std::size_t row, int line, double x0, double x1) { taken_[{row, line}].emplace_back(x0, x1); }

private:
    std::map<std::pair<std::size_t, int>, std::vector<std::pair<double, double>>> taken_;
};

class Svg {
public:
    Svg(const Run &run, const RunModel &m) : run_(run), m_(m), origin_(std::max<Micros>(m.first_exec, 0)),
          scale_(moments(), origin_), row_(m.processes.size(), 0)
    {
        for (std::size_t i = 0; i < m.order.size(); ++i)
            row_[m.order[i]] = i;
    }

    const Run &run() const { return run_; }
    const RunModel &model() const { return m_; }
    double x(Micros t) const { return scale_.x(std::max(t, origin_)); }
    Micros since(Micros t) const { return std::max<Micros>(t - origin_, 0); }
    const Scale &scale() const { return scale_; }
    std::size_t row(std::size_t process) const { return row_[process]; }
    double bar_of_row(std::size_t row) const { return top_ + kLane * static_cast<double>(row) + kBar; }
    double bar(std::size_t process) const { return bar_of_row(row(process)); }
    double lanes_bottom() const { return top_ + kLane * static_cast<double>(m_.order.size()); }
    void set_top(double top) { top_ = top; }
    double top() const { return top_; }
    std::ostream &out() { return body_; }
    std::string_view body() const { return body_.view(); }

    // Where a line from (x1, y1) to (x2, y2) crosses label lines, no label may go.
    void reserve(double x1, double y1, double x2, double y2)
    {
        const double lo = std::min(y1, y2), hi = std::max(y1, y2);
        if (m_.order.empty())
            return;
        const double rows = static_cast<double>(m_.order.size());
        const double first = std::max(std::floor((lo - top_) / kLane), 0.0);
        const double last = std::min(std::floor((hi - top_) / kLane), rows - 1);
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
                double xa = at(a), xb = at(b);
                space_.take(row, line, std::min(xa, xb) - 3, std::max(xa, xb) + 3);
            }
        }
    }
    void reserve_line(std::size_t process, int line, double x0, double x1) { space_.take(row(process), line, x0, x1); }

    // A label beside a mark, on the first of `lines` with room on either side of it;
    // left out when none has, as the tooltip (and, for a write, the list) still has the text.
    bool label(std::size_t process, double at, std::initializer_list<int> lines, const std::string &text,
               const char *cls)
    {
        const std::size_t r = row(process);
        const double width = kCharWidth * static_cast<double>(columns(text));
        for (int line : lines) {
            for (double left : {at + 3, at - 3 - width}) {
                if (left < kPlotLeft - 40 || left + width > kWidth - 4 || !space_.free(r, line, left, left + width))
                    continue;
                space_.take(r, line, left - 2, left + width + 4);
                body_ << "<text class=\"" << cls << "\" x=\"" << num(left) << "\" y=\""
                      << num(bar_of_row(r) + Space::baseline(line)) << "\">" << xml(text) << "</text>";
                return true;
            }
        }
        return false;
    }

private:
    std::vector<Micros> moments() const
    {
        std::vector<Micros> times{origin_, std::max<Micros>(m_.end, origin_ + 1)};
        for (const Event &e : run_.events) {
            times.push_back(e.t);
            if (e.end >= 0)
                times.push_back(e.end);
        }
        for (const RunProcess &p : m_.processes)
            times.insert(times.end(), {p.start, p.exit, p.gone});
        for (Micros &t : times)
            t = std::max(t, origin_);
        return times;
    }

    const Run &run_;
    const RunModel &m_;
    Micros origin_;
    Scale scale_;
    std::vector<std::size_t> row_;
    double top_ = 0;
    Space space_;
    std::ostringstream body_;
};

const char *const kStyle =
    "<style>"
    "text{font-family:sans-serif;font-size:12px;fill:#222}"
    ".title{font-size:16px;font-weight:bold}.sub{font-size:13px;fill:#444}"
    ".pid{font-weight:bold}.mono{font-family:monospace;fill:#1d6b2c}.list{font-family:monospace;font-size:12px}"
    ".num{font-family:sans-serif;font-weight:bold;fill:#1d6b2c}"
    ".tick{fill:#555}.sig{fill:#b3261e}.fail{fill:#b3261e}"
    ".run{fill:#4a7bd0}.blocked{fill:url(#hatch);stroke:#4a7bd0;stroke-width:1}"
    ".zombie{fill:#e4e4e4;stroke:#777;stroke-dasharray:4 3}"
    ".grid{stroke:#e8e8e8}.gap{fill:#fff;fill-opacity:0.7}.cut{stroke:#555;fill:none}.lanesep{stroke:#f0f0f0}"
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

// The title, the summary and the legend; returns where the lanes may begin.
double header(Svg &svg, const SvgStyle &style)
{
    std::ostream &out = svg.out();
    const Run &run = svg.run();
    std::string command;
    for (const std::string &a : run.command)
        command += (command.empty() ? "" : " ") + a;
    std::string title = clip(command, 110);
    if (!style.stdout_to.empty())
        title += " — stdout to " + style.stdout_to;
    const std::size_t n = svg.model().processes.size();
    out << "<text class=\"title\" x=\"12\" y=\"24\">" << xml(title) << "</text>\n"
        << "<text class=\"sub\" x=\"12\" y=\"44\">" << n << (n == 1 ? " process, " : " processes, ")
        << duration_words(run.duration) << ", " << xml(ending_words(run.status)) << "</text>\n";

    // A sample of every mark, with its word, in as many rows as they need.
    double lx = 12;
    double ly = 60;
    auto item = [&](const std::string &shape, const char *word) {
        const double width = 44 + 6.5 * static_cast<double>(columns(word));
        if (lx + width > kWidth - 12) {
            lx = 12;
            ly += 20;
        }
        out << "<g transform=\"translate(" << num(lx) << ',' << num(ly) << ")\">" << shape << "<text x=\"30\" y=\"9\">"
            << word << "</text></g>";
        lx += width;
    };
    item("<rect class=\"run\" width=\"24\" height=\"10\"/>", "running");
    item("<rect class=\"blocked\" width=\"24\" height=\"10\"/>", "blocked in a call");
    item("<rect class=\"blocked\" width=\"20\" height=\"10\"/><rect class=\"intr\" x=\"20\" y=\"-2\" width=\"4\" "
         "height=\"14\"/>",
         "cut short by a signal");
    item("<rect class=\"zombie\" width=\"24\" height=\"10\"/>", "zombie");
    item("<line class=\"thread\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\"/>", "another thread");
    item("<line class=\"write\" x1=\"12\" y1=\"-2\" x2=\"12\" y2=\"12\"/>", "write [n]: its text in the list");
    item("<path d=\"M12,-1l6,6l-6,6l-6,-6z\" fill=\"#f2b33d\" stroke=\"#8a5a00\"/>", "exec");
    item("<path d=\"M12,-1l6,6l-6,6l-6,-6z\" fill=\"#fff\" stroke=\"#b3261e\"/>", "exec failed");
    item("<line class=\"fork\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-fork)\"/>", "fork");
    item("<circle class=\"sig\" cx=\"12\" cy=\"5\" r=\"3\"/>", "signal sent");
    item("<line class=\"signal\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-signal)\"/>",
         "signal delivered");
    item("<circle class=\"disp\" cx=\"12\" cy=\"5\" r=\"2.5\"/>", "disposition set");
    item("<circle class=\"fail\" cx=\"12\" cy=\"5\" r=\"4\"/>", "failed call");
    item("<path class=\"reap\" d=\"M12,-2L12,12\"/>", "collected by a wait");
    item("<rect class=\"exit\" x=\"10\" y=\"-2\" width=\"3\" height=\"14\"/>", "exit");
    if (std::any_of(run.events.begin(), run.events.end(), [](const Event &e) {
            return !e.buffered.empty() || !e.stream.empty() || e.kind == Event::Kind::Buffer;
        })) {
        item("<rect class=\"buf\" y=\"3\" width=\"24\" height=\"4\"/>", "bytes in stdout's buffer");
        item("<path class=\"bufx\" d=\"M8,1l8,8M16,1l-8,8\"/>", "buffer thrown away or lost");
    }
    if (svg.scale().shortened())
        item("<path class=\"cut\" d=\"M4,11l6,-12M14,11l6,-12\"/>", "a stretch without events, shortened");
    out << '\n';
    // Room above the first lane for the shortened stretches' lengths.
    return ly + 20 + 30;
}

// Ticks of 1, 2 or 5 times a power of ten, one about every hundred pixels of each
// stretch, in seconds since the first exec; a break is shaded across the lanes, cut
// on the axis, and says above the lanes how long it lasted.
void axis(Svg &svg)
{
    std::ostream &out = svg.out();
    const double top = svg.top() - 8;
    const double base = svg.lanes_bottom() + 14;
    double last_tick = -1e9;
    for (const Scale::Piece &p : svg.scale().pieces()) {
        if (p.gap) {
            std::string length = duration_words(p.t1 - p.t0);
            out << "<g><title>" << xml(length + " without events, shortened") << "</title><path class=\"cut\" d=\"M"
                << num(p.x0 + 12) << ',' << num(base + 5) << "l6,-10M" << num(p.x1 - 18) << ',' << num(base + 5)
                << "l6,-10\"/><text class=\"tick\" text-anchor=\"middle\" x=\"" << num((p.x0 + p.x1) / 2) << "\" y=\""
                << num(top - 4) << "\">" << xml(length) << "</text></g>\n";
            continue;
        }
        double span = seconds(p.t1 - p.t0);
        double count = std::max(1.0, (p.x1 - p.x0) / 100);
        double step = std::pow(10.0, std::floor(std::log10(std::max(span, 1e-6) / count)));
        for (double m : {1.0, 2.0, 5.0, 10.0}) {
            if (span / (step * m) <= count) {
                step *= m;
                break;
            }
        }
        int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        const double from = seconds(svg.since(p.t0)), to = seconds(svg.since(p.t1));
        for (double k = std::ceil(from / step - 1e-9); k * step <= to + 1e-12; ++k) {
            double t = k * step;
            double px = svg.x(p.t0 + static_cast<Micros>(std::llround((t - from) * 1e6)));
            if (px - last_tick < 60 || (p.x1 < kPlotRight && p.x1 - px < 30))
                continue;
            last_tick = px;
            char text[32];
            std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(t) < step / 2 ? 0.0 : t);
            out << "<line class=\"grid\" x1=\"" << num(px) << "\" y1=\"" << num(top) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base) << "\"/>"
                << "<line stroke=\"#555\" x1=\"" << num(px) << "\" y1=\"" << num(base) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base + 5) << "\"/>"
                << "<text class=\"tick\" text-anchor=\"middle\" x=\"" << num(px) << "\" y=\"" << num(base + 18)
                << "\">" << text << "</text>\n";
        }
    }
    // The axis itself, broken where time was shortened.
    for (const Scale::Piece &p : svg.scale().pieces()) {
        const double x0 = p.x0, x1 = p.gap ? p.x0 + 15 : p.x1;
        out << "<line stroke=\"#555\" x1=\"" << num(x0) << "\" y1=\"" << num(base) << "\" x2=\"" << num(x1)
            << "\" y2=\"" << num(base) << "\"/>";
        if (p.gap)
            out << "<line stroke=\"#555\" x1=\"" << num(p.x1 - 15) << "\" y1=\"" << num(base) << "\" x2=\""
                << num(p.x1) << "\" y2=\"" << num(base) << "\"/>";
    }
    out << "<text class=\"tick\" text-anchor=\"end\" x=\"" << num(kPlotRight) << "\" y=\"" << num(base + 34)
        << "\">seconds since the command's first exec"
        << (svg.scale().shortened() ? "; a cut axis: a stretch without events, shortened, its length above the lanes"
                                    : "")
        << "</text>\n";
}

// Over the lanes' bars, so that they fade where time was shortened.
void breaks(Svg &svg)
{
    for (const Scale::Piece &p : svg.scale().pieces())
        if (p.gap)
            svg.out() << "<rect class=\"gap\" x=\"" << num(p.x0 + 4) << "\" y=\"" << num(svg.top() - 8)
                      << "\" width=\"" << num(p.x1 - p.x0 - 8) << "\" height=\""
                      << num(svg.lanes_bottom() + 14 - svg.top() + 8) << "\"/>\n";
}

void rect(std::ostream &out, const char *cls, double x1, double x2, double y, double h, const std::string &title)
{
    out << "<rect class=\"" << cls << "\" x=\"" << num(x1) << "\" y=\"" << num(y) << "\" width=\""
        << num(std::max(x2 - x1, 1.0)) << "\" height=\"" << num(h) << "\"><title>" << xml(title) << "</title></rect>";
}

std::string who_words(const RunProcess &p) { return std::to_string(p.pid); }

void lanes_and_spans(Svg &svg)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    for (std::size_t r = 0; r < m.order.size(); ++r) {
        const RunProcess &l = m.processes[m.order[r]];
        double y = svg.bar_of_row(r);
        double top = y - kBar;
        std::string programs;
        for (const auto &[t, name] : l.images)
            programs += (programs.empty() ? "" : " → ") + name;
        out << "<g><title>" << xml(who_words(l) + ": " + programs) << "</title>"
            << "<text class=\"pid\" x=\"12\" y=\"" << num(y + 9) << "\">" << l.pid << "</text>"
            << "<text x=\"64\" y=\"" << num(y + 9) << "\">" << xml(clip(l.program(), 17)) << "</text></g>"
            << "<line class=\"lanesep\" x1=\"0\" y1=\"" << num(top + kLane) << "\" x2=\"" << kWidth << "\" y2=\""
            << num(top + kLane) << "\"/>\n";
        Micros alive = l.exit >= 0 ? l.exit : m.end;
        rect(out, "run", svg.x(l.start), svg.x(alive), y, kBarHeight, who_words(l) + " running " + programs);
        if (l.gone > alive)
            rect(out, "zombie", svg.x(alive), svg.x(l.gone), y, kBarHeight,
                 who_words(l) + " zombie for " + duration_words(l.gone - alive));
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
                            (e.interrupted ? ", cut short by a signal" : "");
        rect(out, "blocked", svg.x(e.t), svg.x(e.end), y, h, title);
        if (e.interrupted)
            out << "<rect class=\"intr\" x=\"" << num(svg.x(e.end) - 2) << "\" y=\"" << num(y - 2)
                << "\" width=\"4\" height=\"" << num(h + 4) << "\"/>";
        out << '\n';
    }
}

// Under each lane's bar, its stdout buffer while it holds bytes, as far as the events
// tell: copied at a split, filled (--stdio), emptied by the write of it, thrown away
// at an exec or lost at the end (crossed out).
void buffers(Svg &svg)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    const std::vector<Event> &events = svg.run().events;
    struct Held {
        long long bytes = 0;
        std::string data;
        Micros since = 0;
    };
    std::vector<Held> held(m.processes.size());
    auto band = [&](std::size_t p, Micros to) {
        Held &h = held[p];
        if (h.bytes <= 0)
            return;
        const double y = svg.bar(p) + kBarHeight + 1;
        const double x0 = svg.x(h.since), x1 = std::max(svg.x(to), x0 + 1);
        rect(out, "buf", x0, x1, y, 3,
             std::to_string(m.processes[p].pid) + "'s stdout buffer holds " + std::to_string(h.bytes) +
                 (h.bytes == 1 ? " byte: " : " bytes: ") + quoted(h.data));
        svg.label(p, x0, {2}, std::to_string(h.bytes) + " B", "buftext");
    };
    auto set = [&](std::size_t p, Micros t, long long bytes, std::string data) {
        band(p, t);
        held[p] = {bytes, std::move(data), t};
    };
    auto stdout_of = [](const Event &e) -> const Event::Held * {
        for (const Event::Held &h : e.buffered)
            if (h.stream == "stdout")
                return &h;
        return nullptr;
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        const std::size_t p = m.process_of(i);
        const Event::Held *h = stdout_of(e);
        switch (e.kind) {
        case Event::Kind::Buffer:
            if (e.stream == "stdout")
                set(p, e.t, e.held, held[p].bytes > 0 ? held[p].data + e.data : e.data);
            break;
        case Event::Kind::Write:
            if (e.stream == "stdout")
                set(p, e.t, 0, "");
            break;
        case Event::Kind::Fork:
            if (h && held[p].bytes != h->bytes)
                set(p, std::min(held[p].since, e.t), h->bytes, h->data);
            if (const std::size_t child = m.other_of(i); h && child != kNone && child != p)
                set(child, e.t, h->bytes, h->data);
            break;
        case Event::Kind::Exec:
        case Event::Kind::Exit:
            if (!e.ok)
                break;
            // Without --stdio nothing told when the bytes came: a stub of band shows them.
            if (h && held[p].bytes <= 0) {
                const double y = svg.bar(p) + kBarHeight + 1, x = svg.x(e.t);
                rect(out, "buf", x - 14, x, y, 3, who(e) + " " + held_words(e, 60));
                svg.label(p, x - 14, {2}, std::to_string(h->bytes) + " B", "buftext");
            }
            set(p, e.t, 0, "");
            if (h) {
                const double x = svg.x(e.t), y = svg.bar(p) + kBarHeight + 4.5;
                out << "<g><title>" << xml(who(e) + " " + held_words(e, 60)) << "</title><path class=\"bufx\" d=\"M"
                    << num(x - 3.5) << ',' << num(y - 3.5) << "l7,7M" << num(x + 3.5) << ',' << num(y - 3.5)
                    << "l-7,7\"/></g>";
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

void line_to(Svg &svg, const char *cls, double x1, double y1, double x2, double y2, const std::string &title,
             bool marker)
{
    svg.reserve(x1, y1, x2, y2);
    svg.out() << "<g><title>" << xml(title) << "</title><line class=\"" << cls << "\" x1=\"" << num(x1)
              << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2) << "\""
              << (marker ? std::string(" marker-end=\"url(#arrow-") + cls + ")\"" : "") << "/></g>\n";
}

// An arrow from one lane's bar to another's, ending at the near edge of the target.
void arrow(Svg &svg, const char *cls, std::size_t from, double x1, std::size_t to, double x2,
           const std::string &title)
{
    double y1 = svg.bar(from) + kBarHeight / 2;
    double target = svg.bar(to);
    double y2 = target > y1 ? target - 1 : target + kBarHeight + 1;
    line_to(svg, cls, x1, y1, x2, y2, title, true);
}

// Forks, signals and collections: drawn first, so that no label covers them.
void connections(Svg &svg)
{
    const RunModel &m = svg.model();
    for (std::size_t i = 0; i < svg.run().events.size(); ++i) {
        const Event &e = svg.run().events[i];
        const std::size_t p = m.process_of(i), other = m.other_of(i);
        const double px = svg.x(e.t), y = svg.bar(p);
        const std::string head = who(e) + " ";
        const std::string at = at_words(svg.since(e.t));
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
void marks(Svg &svg, std::vector<Burst> &listed)
{
    std::ostream &out = svg.out();
    const RunModel &m = svg.model();
    const std::vector<Event> &events = svg.run().events;
    auto mark = [&](const std::string &title, const std::string &shape) {
        out << "<g><title>" << xml(title) << "</title>" << shape << "</g>";
    };
    std::map<std::size_t, Burst> bursts;  // of each process, the one still open
    auto flush = [&](Burst &b) {
        if (b.first == kNone)
            return;
        const Event &e = events[b.first];
        const std::size_t p = m.process_of(b.first);
        std::string title = who(e) + " " + words(e).text + at_words(svg.since(e.t));
        if (b.count > 1)
            title = std::to_string(b.count) + " writes, " + std::to_string(b.bytes) + " bytes until" +
                    at_words(svg.since(b.last)).substr(3) + "; the first:\n" + title;
        if (e.ok)
            title += "\n" + (e.unread ? "(not readable)" : quoted(e.data));
        double y = svg.bar(p);
        mark(title, "<line class=\"write\" x1=\"" + num(b.x) + "\" y1=\"" + num(y - 3) + "\" x2=\"" + num(b.x) +
                        "\" y2=\"" + num(y + kBarHeight + 3) + "\"/>");
        if (e.ok) {
            std::string shown = tag(b.number) + " " + quoted_write(e, kWriteLabel);
            if (b.count > 1)
                shown += " ×" + std::to_string(b.count);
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
        const std::string at = at_words(svg.since(e.t));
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
            svg.label(p, px, {2, 1, 0}, words(e).brief, "");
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
double write_list(Svg &svg, const std::vector<Burst> &listed, double y)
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
                           " (" + sink_name(first.to) + ")" + at_words(svg.since(first.t)) + ", " +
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

void write_svg(std::ostream &out, const Run &run, const SvgStyle &style)
{
    const RunModel m = model(run);
    Svg svg(run, m);
    svg.set_top(header(svg, style));
    axis(svg);
    lanes_and_spans(svg);
    buffers(svg);
    breaks(svg);
    connections(svg);
    std::vector<Burst> listed;
    marks(svg, listed);
    const double list_top = svg.lanes_bottom() + 14 + 60;
    const double list = write_list(svg, listed, list_top);
    const double height = list_top + list + 10;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << num(height)
        << "\" viewBox=\"0 0 " << kWidth << ' ' << num(height) << "\">\n"
        << kStyle << svg.body() << "</svg>\n";
}

}  // namespace lifeline
