// The renderings of a trace. Each reads only Event and Run: none knows how the
// events were traced.
#pragma once

#include "record/event.h"

#include <memory>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace lifeline {

// The picture for a terminal: one lane per process on the left, a row per event on
// the right, a summary line at the end. The same rows whether fed live or afterwards.
struct PictureStyle {
    bool utf8 = true;    // line drawing and UTF-8 text; plain ASCII otherwise
    bool colour = false;
    int width = 80;      // columns to fit
    unsigned hidden = 0; // kinds of event left out: bit 1 << Event::Kind
};

class Picture {
public:
    Picture(std::ostream &out, PictureStyle style);
    ~Picture();
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    // One event of timeline order: a Block comes open (end -1), then closed.
    void add(const Event &e);
    // The same, with a Block's start told by `open` rather than by its end.
    void add(const Event &e, bool open);
    // The closing summary line.
    void finish(const Run &run);

private:
    struct State;
    friend void write_picture(std::ostream &out, const Run &run, PictureStyle style);
    std::unique_ptr<State> state_;
};

// Draws the whole run: every event in timeline order (see moments()), then the summary and the legend.
void write_picture(std::ostream &out, const Run &run, PictureStyle style);

// JSON Lines: one object an event, in time order.
void write_json_lines(std::ostream &out, const Run &run);
// One event's line of it, without the newline.
std::string json_line(const Event &e);
// The run back from its JSON Lines, as far as they tell it: the command is the first
// process's first program, and a buffer's held bytes are those kept of it. Throws
// std::runtime_error naming the line it cannot read.
Run read_json_lines(std::istream &in);
// Chrome Trace Event Format, for the Perfetto UI and chrome://tracing.
void write_chrome_trace(std::ostream &out, const Run &run);
// A self-contained SVG of the lanes, for screens and paper.
struct SvgStyle {
    std::string stdout_to;  // where the command's standard output went: "a pipe", "/dev/null"; empty when unknown
};
void write_svg(std::ostream &out, const Run &run, const SvgStyle &style = {});
// A self-contained HTML page that steps through the run one event at a time, showing
// each process's state and stdio buffers and each sink's text at that moment.
void write_html(std::ostream &out, const Run &run);

}  // namespace lifeline
