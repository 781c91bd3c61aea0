// A self-contained SVG of the lanes: time runs left to right, one lane a process.
#include "lanes.h"
#include "outputs.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace lifeline {

namespace {

// Layout, in pixels of a 1280-wide picture.
constexpr double kWidth = 1280;
// The strip left of the plot holds the pid at x = 12 and the program name at x = 64. That name is
// clipped to 17 characters, about 124 pixels at kCharWidth, so it ends near 188 and stays clear of
// the bars.
constexpr double kPlotLeft = 200;
constexpr double kPlotRight = 1250;
constexpr double kTop = 96;     // the first lane
constexpr double kLane = 70;    // height of a lane
// The first bar spans y = 132 to 142 (96 + 36, then 10 high). Two label lines fit above it within
// the lane, and one below at bar + 28, which is 64 of the lane's 70 pixels.
constexpr double kBar = 36;     // the bar's offset in its lane
constexpr double kBarHeight = 10;
constexpr double kThread = 12;  // other threads' line, below the bar
// Nothing here can measure rendered text, so label() estimates widths from this. Too small a value
// would let neighbouring labels overlap.
constexpr double kCharWidth = 7.3;   // of a 12-pixel font, a little generous
constexpr std::size_t kWriteText = 20;  // bytes of a write shown beside it
constexpr std::size_t kWriteLabel = 40;  // characters of those bytes quoted, which escapes lengthen
constexpr std::size_t kLabelChars = 30;

// Text made safe for XML: invalid UTF-8 and characters XML cannot hold become
// U+FFFD, and the five markup characters are escaped.
std::string xml(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    const char *replacement = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. A stray continuation byte or anything from 0xF8
        // up gives 0, which is invalid.
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        // The length check comes first, so that the loop below never reads past the end when the
        // text stops in the middle of a character.
        bool valid = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            valid = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The least code point that needs n bytes, indexed by n, to reject overlong forms: C0 AF
        // decodes to 0x2F with n = 2, which is below 0x80.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && cp >= kLeast[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                cp != 0xFFFE && cp != 0xFFFF && (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r');
        if (!valid) {
            out += replacement;
            // Only one byte is skipped, so decoding picks up again at the next good character. E2
            // 82 41 gives two replacement characters and then "A", where skipping three bytes
            // would lose the "A".
            ++i;
            continue;
        }
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // The original bytes are copied whole, as they have just been checked; re-encoding cp
        // would give the same ones.
        default: out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}


// The result has at most `chars` characters, the ellipsis included. `chars` must be at least 1,
// because chars - 1 is unsigned and would wrap at 0.
std::string clip(const std::string &s, std::size_t chars)
{
    if (characters(s) <= chars)
        return s;
    // Counts only bytes that start a character, so the cut never splits a UTF-8 sequence. For
    // "abcdef" and 4, `kept` reaches 3 at the "d", the loop stops with i = 3, and the result is
    // "abc…".
    std::size_t i = 0;
    for (std::size_t kept = 0; i < s.size(); ++i)
        if ((s[i] & 0xC0) != 0x80 && kept++ == chars - 1)
            break;
    return s.substr(0, i) + "…";
}

// A tenth of a pixel is precise enough for coordinates and keeps the file small.
std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Time to pixels. Long stretches without events (a sleep, a busy loop) are drawn as
// narrow marked breaks, so that the moments around them get the width; every other
// stretch keeps one common linear scale.
class Scale {
public:
    // The pieces are in time order and adjoin in both time and pixels, with t0 < t1 in each; x()
    // and axis() divide by or take the logarithm of that length.
    struct Piece {
        Micros t0, t1;
        double x0, x1;
        bool gap;
    };

    // `times` must not be empty, must hold nothing negative and should start at 0, as moments()
    // provides. Its largest value becomes the end of the scale.
    explicit Scale(std::vector<Micros> times)
    {
        std::sort(times.begin(), times.end());
        Micros total = std::max<Micros>(times.back(), 1);
        std::vector<std::pair<Micros, Micros>> gaps;
        Micros quiet = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            // A gap must exceed both a tenth of the run and kLongGap. In a 10 s run that means
            // over 1 s; in a 100 ms run the 20 ms floor decides. As each gap takes more than a
            // tenth, there are at most nine.
            if (times[i] - times[i - 1] > std::max(total / 10, kLongGap)) {
                gaps.emplace_back(times[i - 1], times[i]);
                quiet += times[i] - times[i - 1];
            }
        }
        Micros busy = total - quiet;
        // Shortening is used only where the gaps fill at least three quarters of the run;
        // otherwise one linear piece is easier to read. The test for busy <= 0 also keeps the
        // division below from dividing by zero.
        if (gaps.empty() || busy <= 0 || busy > total / 4) {
            pieces_.push_back({0, total, kPlotLeft, kPlotRight, false});
            return;
        }
        // Nine breaks at most take 396 of the 1050 pixels, so the width left is always positive.
        // With one 9 s gap in a 10 s run, 1006 pixels serve the remaining second.
        double width = kPlotRight - kPlotLeft - kBreak * static_cast<double>(gaps.size());
        double per_us = width / static_cast<double>(busy);
        Micros t = 0;
        double x = kPlotLeft;
        for (auto [a, b] : gaps) {
            // Nothing lies before the gap when it starts at 0 or directly follows another gap, and
            // an empty piece would break the rule that t0 < t1. Braced initialisers are evaluated
            // left to right, so x is read as the left edge before += moves it to the right one.
            if (a > t)
                pieces_.push_back({t, a, x, x += per_us * static_cast<double>(a - t), false});
            pieces_.push_back({a, b, x, x += kBreak, true});
            t = b;
        }
        if (total > t)
            pieces_.push_back({t, total, x, kPlotRight, false});
        // The sums above carry rounding error, and the last piece may be a break. Setting the edge
        // exactly matters because axis() compares x1 with kPlotRight to tell whether a piece is
        // the last.
        pieces_.back().x1 = kPlotRight;
    }

    double x(Micros t) const
    {
        // Finds the first piece that ends after t, so a time on a boundary belongs to the later
        // piece. Times at or past the end find none and land on the right edge.
        auto p = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                                  [](Micros v, const Piece &q) { return v < q.t1; });
        if (p == pieces_.end())
            return kPlotRight;
        // Negative times land on the left edge here. Past this point t0 < t < t1, so the divisor
        // is positive.
        if (t <= p->t0)
            return p->x0;
        return p->x0 + (p->x1 - p->x0) * static_cast<double>(t - p->t0) / static_cast<double>(p->t1 - p->t0);
    }

    const std::vector<Piece> &pieces() const { return pieces_; }

private:
    static constexpr double kBreak = 44;
    // Shorter ones are machine time (a program loading, say) and stay to scale.
    static constexpr Micros kLongGap = 20000;
    std::vector<Piece> pieces_;
};

// Collects the times that must not fall inside a break: starts and ends of events, and the turning
// points of each lane. A time left out here could be squeezed into the narrow width of a gap.
std::vector<Micros> moments(const Run &run, const std::vector<Lane> &all)
{
    // 0 and the end of the run are there even without events, so that the list is never empty and
    // the scale covers the whole run. The end is at least 1, as in end_.
    std::vector<Micros> times{0, std::max<Micros>(run_end(run), 1)};
    for (const Event &e : run.events) {
        times.push_back(e.t);
        if (e.end >= 0)
            times.push_back(e.end);
    }
    for (const Lane &l : all)
        times.insert(times.end(), {l.start, l.exit, l.gone});
    // Negative values mark moments that never came, such as the exit of a process still alive, and
    // would otherwise sort before 0.
    std::erase_if(times, [](Micros t) { return t < 0; });
    return times;
}

// Holds what the drawing functions share: the stream, the lanes, the time scale and the space that
// labels have taken. The stream is kept by reference and must outlive the object.
class Svg {
public:
    // Members are initialised in the order of their declaration, and moments() reads all_ while
    // scale_ is being built. So all_ must stay declared before scale_.
    Svg(std::ostream &out, const Run &run)
        : out_(out), all_(lanes(run)), end_(std::max<Micros>(run_end(run), 1)), scale_(moments(run, all_))
    {
        // If a pid occurs in two lanes, the later lane wins, and events of that pid are drawn
        // there.
        for (std::size_t i = 0; i < all_.size(); ++i)
            row_[all_[i].pid] = i;
    }

    double x(Micros t) const { return scale_.x(t); }
    const Scale &scale() const { return scale_; }
    // The 54 pixels below the lanes hold the axis: its line is 40 above the bottom edge, its
    // numbers 18 below that line and its caption 34 below.
    double height() const { return kTop + kLane * static_cast<double>(all_.size()) + 54; }
    // For a pid without a lane, row() gives 0 and this is the first lane's bar. Callers ask
    // known() first, or the mark would appear on the wrong process.
    double bar(pid_t pid) const { return kTop + kLane * static_cast<double>(row(pid)) + kBar; }
    bool known(pid_t pid) const { return row_.count(pid) != 0; }
    const Lane &lane(pid_t pid) const { return all_[row(pid)]; }
    const std::vector<Lane> &all() const { return all_; }
    Micros end() const { return end_; }

    // A label beside a mark, on one of a lane's label lines (0 and 1 above the bar,
    // 2 below); left out when an earlier label holds the place, as the tooltip
    // still carries the text.
    void label(pid_t pid, double at, std::initializer_list<int> lines, const std::string &text, const char *cls)
    {
        // The text goes right of the mark unless it would cross x = 1276. Ten characters are 73
        // pixels wide, so at 1210 they would end at 1286 and start at 1134 instead, left of the
        // mark.
        double width = kCharWidth * static_cast<double>(characters(text));
        double left = at + 3 + width > kWidth - 4 ? at - 3 - width : at + 3;
        for (int line : lines) {
            // The end of the last label on this line of this lane, 0 at first. One number is
            // enough only if the labels of a lane come from left to right; a label arriving late
            // would be dropped even where there is room.
            double &free = free_[{row(pid), line}];
            if (left < free)
                continue;
            free = left + width + 6;
            double y = bar(pid) + (line == 0 ? -5 : line == 1 ? -19 : kBarHeight + 18);
            out_ << "<text class=\"" << cls << "\" x=\"" << num(left) << "\" y=\"" << num(y) << "\">" << xml(text)
                 << "</text>";
            return;
        }
    }

    std::ostream &out() { return out_; }

private:
    std::size_t row(pid_t pid) const
    {
        auto it = row_.find(pid);
        return it == row_.end() ? 0 : it->second;
    }

    std::ostream &out_;
    std::vector<Lane> all_;
    Micros end_;
    Scale scale_;
    std::map<pid_t, std::size_t> row_;
    std::map<std::pair<std::size_t, int>, double> free_;
};

void header(Svg &svg, const Run &run)
{
    // The styles and markers written here are the ones all later marks refer to by class name or
    // id. arrow() builds "arrow-" plus its class, so "fork" and "signal" each need a marker of
    // that name.
    std::ostream &out = svg.out();
    double h = svg.height();
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << num(h)
        << "\" viewBox=\"0 0 " << kWidth << ' ' << num(h) << "\">\n"
        << "<style>"
           "text{font-family:sans-serif;font-size:12px;fill:#222}"
           ".title{font-size:16px;font-weight:bold}.sub{font-size:13px;fill:#444}"
           ".pid{font-weight:bold}.mono{font-family:monospace;fill:#1d6b2c}"
           ".tick{fill:#555}.sig{fill:#b3261e}.fail{fill:#b3261e}"
           ".run{fill:#4a7bd0}.blocked{fill:url(#hatch);stroke:#4a7bd0;stroke-width:1}"
           ".zombie{fill:#e4e4e4;stroke:#777;stroke-dasharray:4 3}"
           ".grid{stroke:#e8e8e8}.gap{fill:#fff;fill-opacity:0.7}.cut{stroke:#555;fill:none}.lanesep{stroke:#f0f0f0}"
           ".fork{stroke:#777;stroke-width:1.2;fill:none}.signal{stroke:#b3261e;stroke-width:1.5;fill:none}"
           ".reap{stroke:#777;stroke-width:1;stroke-dasharray:2 3;fill:none}"
           ".thread{stroke:#4a7bd0;stroke-width:2}.write{stroke:#1d6b2c;stroke-width:2}"
           ".intr{fill:#b3261e}.exit{fill:#222}"
           "</style>\n"
        << "<defs>"
           "<pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#dfe8f8\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#4a7bd0\" stroke-width=\"2\"/></pattern>"
           "<marker id=\"arrow-fork\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
           "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0L10,5L0,10z\" fill=\"#777\"/></marker>"
           "<marker id=\"arrow-signal\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
           "markerHeight=\"7\" orient=\"auto\"><path d=\"M0,0L10,5L0,10z\" fill=\"#b3261e\"/></marker>"
           "</defs>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";

    std::string command;
    for (const std::string &a : run.command)
        command += (command.empty() ? "" : " ") + a;
    out << "<text class=\"title\" x=\"12\" y=\"24\">" << xml(clip(command, 120)) << "</text>\n"
        << "<text class=\"sub\" x=\"12\" y=\"44\">" << svg.all().size()
        << (svg.all().size() == 1 ? " process, " : " processes, ") << duration_words(run.duration) << ", "
        << xml(ending_words(run.status)) << "</text>\n";

    // The legend: a sample of each mark, with its word.
    double lx = 12;
    double ly = 60;
    // `shape` and `word` are written without escaping, so they must be markup and plain text from
    // this function, never data from the run.
    auto item = [&](const std::string &shape, const char *word) {
        out << "<g transform=\"translate(" << num(lx) << ',' << num(ly) << ")\">" << shape
            << "<text x=\"30\" y=\"9\">" << word << "</text></g>";
        // An estimate of the width of sample and word: "running" advances 44 + 6.5 × 7 = 89.5
        // pixels. The row does not wrap; the nine items end near x = 889, so there is room for
        // only a few more.
        lx += 44 + 6.5 * static_cast<double>(characters(word));
    };
    item("<rect class=\"run\" width=\"24\" height=\"10\"/>", "running");
    item("<rect class=\"blocked\" width=\"24\" height=\"10\"/>", "blocked in a call");
    item("<rect class=\"blocked\" width=\"20\" height=\"10\"/><rect class=\"intr\" x=\"20\" y=\"-2\" width=\"4\" "
         "height=\"14\"/>",
         "cut short by a signal");
    item("<rect class=\"zombie\" width=\"24\" height=\"10\"/>", "zombie");
    item("<line class=\"write\" x1=\"12\" y1=\"-2\" x2=\"12\" y2=\"12\"/>", "write");
    item("<line class=\"fork\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-fork)\"/>", "fork");
    item("<line class=\"signal\" x1=\"0\" y1=\"5\" x2=\"24\" y2=\"5\" marker-end=\"url(#arrow-signal)\"/>", "signal");
    item("<path d=\"M12,-1l6,6l-6,6l-6,-6z\" fill=\"#f2b33d\" stroke=\"#8a5a00\"/>", "exec");
    item("<rect class=\"exit\" x=\"10\" y=\"-2\" width=\"3\" height=\"14\"/>", "exit");
    out << '\n';
}

// Ticks of 1, 2 or 5 times a power of ten, one about every hundred pixels of each
// stretch; a break is shaded across the lanes and says how long it lasted.
void axis(Svg &svg)
{
    std::ostream &out = svg.out();
    double top = kTop - 8;
    double base = svg.height() - 40;
    // Carried from one piece to the next, so that numbers on both sides of a break keep their
    // distance too. The starting value lets the first tick through.
    double last_tick = -1e9;
    for (const Scale::Piece &p : svg.scale().pieces()) {
        if (p.gap) {
            std::string length = duration_words(p.t1 - p.t0);
            out << "<g><title>" << xml(length + " without events, shortened") << "</title><path class=\"cut\" d=\"M"
                << num(p.x0 + 6) << ',' << num(base + 5) << "l6,-10M" << num(p.x1 - 12) << ',' << num(base + 5)
                << "l6,-10\"/>";
            double middle = (p.x0 + p.x1) / 2;
            // The middles of two breaks in a row are only 44 pixels apart, so the second gets no
            // number, but its tooltip still gives the length.
            if (middle - last_tick >= 60) {
                out << "<text class=\"tick\" text-anchor=\"middle\" x=\"" << num(middle) << "\" y=\""
                    << num(base + 18) << "\">" << xml(length) << "</text>";
                last_tick = middle;
            }
            out << "</g>\n";
            continue;
        }
        double span = seconds(p.t1 - p.t0);
        double count = std::max(1.0, (p.x1 - p.x0) / 100);
        // The largest power of ten not above the ideal step. For 3 s over 1050 pixels, count is
        // 10.5 and the ideal 0.286, so this gives 0.1; factors 1 and 2 make 30 and 15 intervals,
        // too many, and 5 makes 6, so the step becomes 0.5.
        double step = std::pow(10.0, std::floor(std::log10(span / count)));
        for (double m : {1.0, 2.0, 5.0, 10.0}) {
            if (span / (step * m) <= count) {
                step *= m;
                break;
            }
        }
        // As many decimals as the step needs: one for 0.5, none for 1 or more. The small addition
        // keeps a step such as 0.01 from gaining a digit when its logarithm comes out slightly
        // low.
        int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        // Ticks are multiples of the step, not a running sum, so errors do not add up and pieces
        // after a break still get round numbers: from 9.3 s with step 0.5, k starts at 19, which
        // is 9.5 s. The tolerances keep ticks that fall exactly on an end.
        for (double k = std::ceil(seconds(p.t0) / step - 1e-9); k * step <= seconds(p.t1) + 1e-12; ++k) {
            double t = k * step;
            double px = svg.x(static_cast<Micros>(std::llround(t * 1e6)));
            // Besides the distance to the previous number, a tick needs 60 pixels before a
            // following break, which leaves room for the break's own number. The last piece has no
            // break after it.
            if (px - last_tick < 60 || (p.x1 < kPlotRight && p.x1 - px < 60))
                continue;
            last_tick = px;
            char text[32];
            // At the start, k is the ceiling of a tiny negative number, which is negative zero and
            // would print with a minus sign.
            std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(t) < step / 2 ? 0.0 : t);
            out << "<line class=\"grid\" x1=\"" << num(px) << "\" y1=\"" << num(top) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base) << "\"/>"
                << "<line stroke=\"#555\" x1=\"" << num(px) << "\" y1=\"" << num(base) << "\" x2=\"" << num(px)
                << "\" y2=\"" << num(base + 5) << "\"/>"
                << "<text class=\"tick\" text-anchor=\"middle\" x=\"" << num(px) << "\" y=\"" << num(base + 18)
                << "\">" << text << "</text>\n";
        }
    }
    out << "<line stroke=\"#555\" x1=\"" << num(kPlotLeft) << "\" y1=\"" << num(base) << "\" x2=\"" << num(kPlotRight)
        << "\" y2=\"" << num(base) << "\"/>"
        << "<text class=\"tick\" text-anchor=\"end\" x=\"" << num(kPlotRight) << "\" y=\"" << num(base + 34)
        << "\">seconds since the start"
        << (svg.scale().pieces().size() > 1 ? "; shaded: a long stretch without events, shortened" : "")
        << "</text>\n";
}

// Over the lanes' bars, so that they fade where time was shortened.
void breaks(Svg &svg)
{
    for (const Scale::Piece &p : svg.scale().pieces())
        if (p.gap)
            svg.out() << "<rect class=\"gap\" x=\"" << num(p.x0 + 4) << "\" y=\"" << num(kTop - 8) << "\" width=\""
                      << num(p.x1 - p.x0 - 8) << "\" height=\"" << num(svg.height() - 40 - kTop + 8) << "\"/>\n";
}

// At least one pixel wide, so that very short spans stay visible and reversed ends never give a
// negative width. `title` is escaped here, so callers pass it raw.
void rect(std::ostream &out, const char *cls, double x1, double x2, double y, double h, const std::string &title)
{
    out << "<rect class=\"" << cls << "\" x=\"" << num(x1) << "\" y=\"" << num(y) << "\" width=\""
        << num(std::max(x2 - x1, 1.0)) << "\" height=\"" << num(h) << "\"><title>" << xml(title) << "</title></rect>";
}

// SVG paints in document order, so the blocked spans come after the running bars they cover. The
// running bar spans the whole life of the process, and blocked time is laid over it.
void lanes_and_spans(Svg &svg, const Run &run)
{
    std::ostream &out = svg.out();
    std::size_t i = 0;
    for (const Lane &l : svg.all()) {
        double top = kTop + kLane * static_cast<double>(i++);
        double y = top + kBar;
        std::string programs;
        for (const auto &[t, name] : l.images)
            programs += (programs.empty() ? "" : " → ") + name;
        out << "<g><title>" << xml(std::to_string(l.pid) + ": " + programs) << "</title>"
            << "<text class=\"pid\" x=\"12\" y=\"" << num(y + 9) << "\">" << l.pid << "</text>"
            << "<text x=\"64\" y=\"" << num(y + 9) << "\">" << xml(clip(l.program(), 17)) << "</text></g>"
            << "<line class=\"lanesep\" x1=\"0\" y1=\"" << num(top + kLane) << "\" x2=\"" << kWidth << "\" y2=\""
            << num(top + kLane) << "\"/>\n";
        // A negative exit means that none was recorded, and the bar then runs to the end of the
        // picture.
        Micros alive = l.exit >= 0 ? l.exit : svg.end();
        rect(out, "run", svg.x(l.start), svg.x(alive), y, kBarHeight,
             std::to_string(l.pid) + " running " + programs);
        if (l.gone > alive)
            rect(out, "zombie", svg.x(alive), svg.x(l.gone), y, kBarHeight,
                 std::to_string(l.pid) + " zombie for " + duration_words(l.gone - alive));
        out << '\n';
    }
    // Other threads than the main one: a thin line under their process's bar, from
    // their creation to their last event, with their blocked calls on it.
    std::map<pid_t, std::pair<pid_t, std::pair<Micros, Micros>>> threads;
    for (const Event &e : run.events) {
        if (e.kind == Event::Kind::Fork && e.ok && e.fork_kind == ForkKind::Thread)
            threads.try_emplace(e.child, e.pid, std::pair{e.t, e.t});
        if (e.tid != 0 && e.tid != e.pid) {
            // try_emplace keeps an existing entry, so the start stays at the first sighting,
            // whether that was the creation or an event of the thread. The end only grows, and an
            // unset negative e.end cannot lower it.
            auto &span = threads.try_emplace(e.tid, e.pid, std::pair{e.t, e.t}).first->second.second;
            span.second = std::max({span.second, e.t, e.end});
        }
    }
    for (const auto &[tid, owner] : threads) {
        const auto &[pid, span] = owner;
        if (!svg.known(pid))
            continue;
        double y = svg.bar(pid) + kThread;
        // A thread seen only at its creation has an empty span and still gets one pixel. The line
        // runs through the middle of the 4-pixel boxes drawn for the thread's blocked calls.
        out << "<g><title>thread " << tid << "</title><line class=\"thread\" x1=\"" << num(svg.x(span.first))
            << "\" y1=\"" << num(y + 2) << "\" x2=\"" << num(std::max(svg.x(span.second), svg.x(span.first) + 1))
            << "\" y2=\"" << num(y + 2) << "\"/></g>\n";
    }
    for (const Event &e : run.events) {
        if (e.kind != Event::Kind::Block || !svg.known(e.pid))
            continue;
        bool thread = e.tid != 0 && e.tid != e.pid;
        double y = svg.bar(e.pid) + (thread ? kThread : 0);
        double h = thread ? 4 : kBarHeight;
        std::string title = (thread ? "thread " + std::to_string(e.tid) + ": " : std::to_string(e.pid) + ": ") +
                            e.call + " for " + duration_words(e.end - e.t) +
                            (e.interrupted ? ", cut short by a signal" : "");
        rect(out, "blocked", svg.x(e.t), svg.x(e.end), y, h, title);
        if (e.interrupted)
            out << "<rect class=\"intr\" x=\"" << num(svg.x(e.end) - 2) << "\" y=\"" << num(y - 2)
                << "\" width=\"4\" height=\"" << num(h + 4) << "\"/>";
        out << '\n';
    }
}

// An arrow from one lane's bar to another's, ending at the near edge of the target.
void arrow(Svg &svg, const char *cls, pid_t from, double x1, pid_t to, double x2, const std::string &title)
{
    // Starts at the middle of the source bar. From the first lane to the second it goes from y =
    // 137 to 201, just above the target at 202; the other way from 207 to 143, just below the
    // target's bottom edge at 142.
    double y1 = svg.bar(from) + kBarHeight / 2;
    double target = svg.bar(to);
    double y2 = target > y1 ? target - 1 : target + kBarHeight + 1;
    svg.out() << "<g><title>" << xml(title) << "</title><line class=\"" << cls << "\" x1=\"" << num(x1) << "\" y1=\""
              << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\"" << num(y2) << "\" marker-end=\"url(#arrow-" << cls
              << ")\"/></g>\n";
}

// Goes through the events once, in order, drawing each mark as it comes, except that writes are
// held back in a burst per process until it is clear that no more will join.
void marks(Svg &svg, const Run &run)
{
    std::ostream &out = svg.out();
    // The latest successful send for each sender and signal, from which the arrow of a matching
    // receipt starts. The pointers refer to run.events, which must not change meanwhile.
    std::map<std::pair<pid_t, int>, const Event *> last_send;
    auto mark = [&](const std::string &title, const std::string &shape) {
        out << "<g><title>" << xml(title) << "</title>" << shape << "</g>";
    };
    struct Burst {
        const Event *first = nullptr;
        double x = 0;
        long long count = 0;
        long long bytes = 0;  // of them all
        Micros last = 0;
        std::string text;  // what they wrote, as far as it is shown
        bool cut = false;  // more was written than `text` holds
        void take(const Event &w)
        {
            if (!w.ok)
                return;
            // Must come before the text grows, as it compares the old size plus the new data with
            // the limit. With 15 bytes held, 10 more set `cut` and add only 5. It is also set when
            // the event holds fewer bytes than were written.
            cut = cut || text.size() + w.data.size() > kWriteText || static_cast<long long>(w.data.size()) < w.bytes;
            text += std::string_view(w.data).substr(0, kWriteText - std::min(text.size(), kWriteText));
        }
    };
    std::map<pid_t, Burst> bursts;
    // Draws a burst but does not reset it, so a caller that goes on using the burst must clear it,
    // or it would be drawn twice. An empty burst draws nothing.
    auto flush = [&](const Burst &b) {
        if (b.first == nullptr)
            return;
        const Event &e = *b.first;
        std::string who = std::to_string(e.pid) + (e.tid != 0 && e.tid != e.pid ? "/" + std::to_string(e.tid) : "");
        // The text of every write of the mark, so that it reads as what reached the descriptor.
        std::string shown = lifeline::quoted(b.text);
        // clip() adds an ellipsis of its own, so the one for `cut` is added only when the quoted
        // text fits.
        shown = characters(shown) > kWriteLabel ? clip(shown, kWriteLabel) : shown + (b.cut ? "…" : "");
        char at[64];
        std::snprintf(at, sizeof at, " at %.6f s", seconds(e.t));
        std::string title = who + " write to fd " + std::to_string(e.fd) + " (" + sink_name(e.to) + "): " +
                            (e.ok ? std::to_string(e.bytes) + " bytes" : errno_name(e.error)) + at + "\n" +
                            lifeline::quoted(e.data);
        if (b.count > 1) {
            std::snprintf(at, sizeof at, " until %.6f s", seconds(b.last));
            title = std::to_string(b.count) + " writes, " + std::to_string(b.bytes) + " bytes" + at +
                    "; the first:\n" + title;
            shown += " (" + std::to_string(b.count) + " writes)";
        }
        double y = svg.bar(e.pid);
        mark(title, "<line class=\"write\" x1=\"" + num(b.x) + "\" y1=\"" + num(y - 3) + "\" x2=\"" + num(b.x) +
                        "\" y2=\"" + num(y + kBarHeight + 3) + "\"/>");
        if (e.ok)
            svg.label(e.pid, b.x, {0, 1}, shown, "mono");
        else
            svg.label(e.pid, b.x, {0, 1}, "write failed: " + errno_name(e.error), "fail");
    };

    for (const Event &e : run.events) {
        if (!svg.known(e.pid))
            continue;
        double px = svg.x(e.t);
        double y = svg.bar(e.pid);
        char at[40];
        std::snprintf(at, sizeof at, " at %.6f s", seconds(e.t));
        std::string who = std::to_string(e.pid) + (e.tid != 0 && e.tid != e.pid ? "/" + std::to_string(e.tid) : "");
        if (e.kind != Event::Kind::Write && e.kind != Event::Kind::Block) {
            // Labels go left to right in a lane: a pending burst of writes first.
            flush(bursts[e.pid]);
            bursts[e.pid] = {};
        }
        switch (e.kind) {
        case Event::Kind::Fork:
            if (!e.ok) {
                std::string words = std::string(fork_kind_name(e.fork_kind)) + " failed: " + errno_name(e.error);
                mark(who + " " + words + at, "<circle class=\"fail\" cx=\"" + num(px) + "\" cy=\"" +
                                                 num(y + kBarHeight / 2) + "\" r=\"4\"/>");
                svg.label(e.pid, px, {2}, words, "fail");
            } else if (e.fork_kind != ForkKind::Thread && svg.known(e.child) && e.child != e.pid) {
                // Both ends are at the same x, so the arrow is vertical. New threads get none, as
                // they have no lane and lanes_and_spans() draws their line.
                arrow(svg, "fork", e.pid, px, e.child, px,
                      who + " " + fork_kind_name(e.fork_kind) + " → " + std::to_string(e.child) + at);
            }
            break;
        case Event::Kind::Exec: {
            std::string words = e.ok ? "exec " + base_name(e.path) : "exec " + e.path + ": " + errno_name(e.error);
            std::string argv;
            for (const std::string &a : e.argv)
                argv += " " + a;
            double cy = y + kBarHeight / 2;
            mark(who + " " + words + at + "\n" + e.path + argv,
                 "<path d=\"M" + num(px) + ',' + num(cy - 6) + "l6,6l-6,6l-6,-6z\" fill=\"" +
                     (e.ok ? "#f2b33d" : "#fff") + "\" stroke=\"" + (e.ok ? "#8a5a00" : "#b3261e") + "\"/>");
            svg.label(e.pid, px, {2}, clip(e.ok ? words : "✗ " + base_name(e.path) + " " + errno_name(e.error),
                                           kLabelChars),
                      e.ok ? "" : "fail");
            break;
        }
        case Event::Kind::Write: {
            // Writes to one descriptor less than two pixels apart share one mark, so
            // that a loop of small writes stays a picture; the tooltip counts them.
            Burst &b = bursts[e.pid];
            // A failed write keeps a mark of its own, labelled with its error.
            if (b.first != nullptr && b.first->fd == e.fd && b.first->ok && e.ok && px - b.x < 2) {
                // The distance is measured from the first write, not the latest, so a long loop
                // cannot stretch one mark: after 100.0 and 101.5, a write at 102.5 starts a new
                // one. Writes that alternate between two descriptors end each other's burst.
                ++b.count;
                b.bytes += std::max(e.bytes, 0LL);
                b.last = e.t;
                b.take(e);
                break;
            }
            flush(b);
            // Clears the text and the `cut` flag of the previous burst, since take() only adds to
            // them.
            b = Burst{};
            b.first = &e;
            b.x = px;
            b.count = 1;
            b.bytes = std::max(e.bytes, 0LL);
            b.last = e.t;
            b.take(e);
            break;
        }
        case Event::Kind::Send: {
            // A failed send delivers nothing, so it must not replace an earlier one as the origin
            // of an arrow.
            if (e.ok)
                last_send[{e.pid, e.signal}] = &e;
            std::string title = who + " sends " + signal_name(e.signal) + " to " + std::to_string(e.target) +
                                (e.ok ? "" : ": " + errno_name(e.error)) + at;
            mark(title, "<circle class=\"sig\" cx=\"" + num(px) + "\" cy=\"" + num(y + kBarHeight / 2) +
                            "\" r=\"3\"/>");
            break;
        }
        case Event::Kind::Signal: {
            std::string words = signal_name(e.signal) + " → " + action_name(e.action);
            std::string title = who + " receives " + signal_name(e.signal) +
                                (e.from ? " from " + std::to_string(*e.from) : "") + ", " + action_name(e.action) +
                                at;
            // The start of the arrow is chosen from the best evidence down: a recorded send by the
            // process itself, a recorded send by another, the lane of the named sender, and last a
            // short arrow from above.
            auto s = e.from ? last_send.find({*e.from, e.signal}) : last_send.end();
            if (s != last_send.end() && s->second->pid == e.pid) {
                // To itself: an arc over its own bar, from the send.
                double from = svg.x(s->second->t);
                svg.out() << "<g><title>" << xml(title) << "</title><path class=\"signal\" d=\"M" << num(from) << ','
                          << num(y - 1) << "Q" << num((from + px) / 2) << ',' << num(y - 24) << ' ' << num(px) << ','
                          << num(y - 1) << "\" marker-end=\"url(#arrow-signal)\"/></g>\n";
            } else if (s != last_send.end() && svg.known(s->second->pid)) {
                arrow(svg, "signal", s->second->pid, svg.x(s->second->t), e.pid, px, title);
            } else if (e.from && *e.from != e.pid && svg.known(*e.from)) {
                // Sent by the kernel on the sender's behalf (a child's SIGCHLD): from
                // its lane at that moment, or at its end.
                Micros exit = svg.lane(*e.from).exit;
                // A sender that has already exited has no bar at the time of receipt, so the arrow
                // starts at its exit, the earlier of the two.
                arrow(svg, "signal", *e.from, svg.x(exit >= 0 ? std::min(exit, e.t) : e.t), e.pid, px, title);
            } else {
                // From outside the traced processes: an arrow from above.
                svg.out() << "<g><title>" << xml(title) << "</title><line class=\"signal\" x1=\"" << num(px - 8)
                          << "\" y1=\"" << num(y - 22) << "\" x2=\"" << num(px) << "\" y2=\"" << num(y - 1)
                          << "\" marker-end=\"url(#arrow-signal)\"/></g>\n";
            }
            svg.label(e.pid, px, {2, 1}, words, "sig");
            break;
        }
        case Event::Kind::Disposition:
            mark(who + " " + signal_name(e.signal) + " set to " + action_name(e.action) + at,
                 "<circle cx=\"" + num(px) + "\" cy=\"" + num(y + kBarHeight / 2) +
                     "\" r=\"2.5\" fill=\"#fff\" stroke=\"#555\"/>");
            break;
        case Event::Kind::Wait:
            if (!e.ok) {
                mark(who + " wait failed: " + errno_name(e.error) + at,
                     "<circle class=\"fail\" cx=\"" + num(px) + "\" cy=\"" + num(y + kBarHeight / 2) +
                         "\" r=\"3\"/>");
            } else if (e.child > 0 && svg.known(e.child)) {
                std::string title =
                    who + " collects " + std::to_string(e.child) + ": " + ending_words(e.status) + at;
                double cy = svg.bar(e.child);
                // Joins the facing edges of the two bars: the bottom of the waiting process and
                // the top of the child if the child is lower, otherwise the top and the child's
                // bottom.
                double py = cy > y ? y + kBarHeight : y;
                out << "<g><title>" << xml(title) << "</title><path class=\"reap\" d=\"M" << num(px) << ','
                    << num(cy > y ? cy : cy + kBarHeight) << "L" << num(px) << ',' << num(py) << "\"/></g>";
                svg.label(e.pid, px, {2}, "wait " + std::to_string(e.child) + ": " + ending_words(e.status), "");
            }
            break;
        case Event::Kind::Exit:
            mark(who + " ends: " + ending_words(e.status) + at,
                 "<rect class=\"exit\" x=\"" + num(px - 1.5) + "\" y=\"" + num(y - 3) + "\" width=\"3\" height=\"" +
                     num(kBarHeight + 6) + "\"/>");
            svg.label(e.pid, px, {2, 1}, ending_words(e.status), "");
            break;
        case Event::Kind::Block:
        case Event::Kind::Buffer:
            break;
        }
    }
    // Draws the bursts still pending when the events ran out. Those already drawn and cleared have
    // no first write and are skipped.
    for (const auto &[pid, b] : bursts)
        flush(b);
}

}  // namespace

// The order of the calls is the order of painting: the grid lies under the bars, the shading of
// breaks covers the bars, and the marks and labels come last so that they stay at full strength.
void write_svg(std::ostream &out, const Run &run)
{
    Svg svg(out, run);
    header(svg, run);
    axis(svg);
    lanes_and_spans(svg, run);
    breaks(svg);
    marks(svg, run);
    out << "</svg>\n";
}

}  // namespace lifeline
