// The renderings of a trace. Each reads only Event and Run: none knows how the
// events were traced.
#pragma once

#include "record/event.h"

#include <memory>
#include <optional>
#include <ostream>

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
// Chrome Trace Event Format, for the Perfetto UI and chrome://tracing.
void write_chrome_trace(std::ostream &out, const Run &run);
// A self-contained SVG of the lanes, for screens and paper.
struct SvgStyle {
    std::string stdout_to;  // where the command's standard output went: "a pipe", "/dev/null"; empty when unknown
};
void write_svg(std::ostream &out, const Run &run, const SvgStyle &style = {});

}  // namespace lifeline
