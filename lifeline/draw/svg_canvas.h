// What the SVG's parts share: the page's measures, the lanes' places, the time
// scale, and the room left on each lane's label lines, so that no label covers
// another or a line.
#pragma once

#include "draw/model.h"
#include "draw/timeline.h"
#include "record/event.h"

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lifeline::svg {

// Layout, in pixels of a 1280-wide picture.
inline constexpr double kWidth = 1280;
inline constexpr double kPlotLeft = 200;
inline constexpr double kPlotRight = 1250;
inline constexpr double kLane = 70;    // height of a lane
inline constexpr double kBar = 36;     // the bar's offset in its lane
inline constexpr double kBarHeight = 10;
inline constexpr double kThread = 12;  // other threads' line, below the bar
inline constexpr double kCharWidth = 7.3;  // of a 12-pixel font, a little generous
inline constexpr double kCutRows = 3;      // lines above the lanes for the cut stretches' lengths

// Text made safe for XML: invalid UTF-8 and characters XML cannot hold become
// U+FFFD, and the five markup characters are escaped.
std::string xml(std::string_view s);
// At most `chars` columns, ending in "…" when cut.
std::string clip(const std::string &s, std::size_t chars);
std::string num(double v);
// A write mark's number, as the list beneath the lanes has it: "[3]".
std::string tag(std::size_t n);
// " at 0.001352 s"
std::string at_words(Micros t);

// The places on each lane's label lines that labels and arrows have taken.
// Lines 0 and 1 are above a bar, 2 below it.
class Space {
public:
    static double top(int line) { return line == 0 ? -15 : line == 1 ? -29 : kBarHeight + 6; }
    static double bottom(int line) { return top(line) + 13; }
    static double baseline(int line) { return line == 0 ? -5 : line == 1 ? -19 : kBarHeight + 16; }

    bool free(std::size_t row, int line, double x0, double x1) const;
    void take(std::size_t row, int line, double x0, double x1) { taken_[{row, line}].emplace_back(x0, x1); }

private:
    std::map<std::pair<std::size_t, int>, std::vector<std::pair<double, double>>> taken_;
};

// The drawing under way: the run, its model, where times and lanes are, and the body.
class Canvas {
public:
    Canvas(const Run &run, const RunModel &m);

    const Run &run() const { return run_; }
    const RunModel &model() const { return m_; }
    double x(Micros t) const { return scale_.x(std::max<Micros>(t, 0)); }
    const TimeScale &scale() const { return scale_; }
    std::size_t row(std::size_t process) const { return row_[process]; }
    double bar_of_row(std::size_t row) const { return top_ + kLane * static_cast<double>(row) + kBar; }
    double bar(std::size_t process) const { return bar_of_row(row(process)); }
    double lanes_bottom() const { return top_ + kLane * static_cast<double>(m_.order.size()); }
    void set_top(double top) { top_ = top; }
    double top() const { return top_; }
    std::ostream &out() { return body_; }
    std::string_view body() const { return body_.view(); }
    // The cut stretches' lengths, as the axis labels them.
    static std::string cut_words(const Stretch &s);

    // Where a line from (x1, y1) to (x2, y2) crosses label lines, no label may go.
    void reserve(double x1, double y1, double x2, double y2);
    void reserve_line(std::size_t process, int line, double x0, double x1) { space_.take(row(process), line, x0, x1); }

    // A label beside a mark at `at`, on the first of `lines` with room, right of the
    // mark or else left of it, and within the lane's life; left out when none has
    // room, as the tooltip (and, for a write, the list) still has the text.
    // `right_only`: only right of the mark.
    bool label(std::size_t process, double at, std::initializer_list<int> lines, const std::string &text,
               const char *cls, bool right_only = false);

private:
    const Run &run_;
    const RunModel &m_;
    TimeScale scale_;
    std::vector<std::size_t> row_;
    double top_ = 0;
    Space space_;
    std::ostringstream body_;
};

void rect(std::ostream &out, const char *cls, double x1, double x2, double y, double h, const std::string &title);
void line_to(Canvas &svg, const char *cls, double x1, double y1, double x2, double y2, const std::string &title,
             bool marker);
// An arrow from one lane's bar to another's, ending at the near edge of the target.
void arrow(Canvas &svg, const char *cls, std::size_t from, double x1, std::size_t to, double x2,
           const std::string &title);

// The parts, in the order they are drawn.
double header(Canvas &svg, const std::string &stdout_to);  // returns where the lanes may begin
void axis(Canvas &svg);
void lanes_and_spans(Canvas &svg);
void buffers(Canvas &svg);
void breaks(Canvas &svg);
void connections(Canvas &svg);
// Every event's mark and label; then beneath the lanes, from `top`, the numbered list
// of what each write mark wrote. Returns the list's height.
double marks_and_list(Canvas &svg, double top);

}  // namespace lifeline::svg
