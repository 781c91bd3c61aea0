// The renderings of a trace. Each reads only Event and Run: none knows how the
// events were traced.
#pragma once

#include "event.h"

#include <memory>
#include <ostream>

namespace lifeline {

// The picture for a terminal: one lane per process on the left, a row per event on
// the right, a summary line at the end. The same rows whether fed live or afterwards.
struct PictureStyle {
    bool utf8 = true;    // line drawing; plain ASCII otherwise
    bool colour = false;
    int width = 80;      // columns to fit
};

class Picture {
public:
    Picture(std::ostream &out, PictureStyle style);
    ~Picture();
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    // One event of timeline() order: a Block comes open (end -1), then closed.
    void add(const Event &e);
    // The closing summary line.
    void finish(const Run &run);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Draws the whole run: every event of timeline(run.events), then the summary.
void write_picture(std::ostream &out, const Run &run, PictureStyle style);

// JSON Lines: one object an event, in time order.
void write_json_lines(std::ostream &out, const Run &run);
// Chrome Trace Event Format, for the Perfetto UI and chrome://tracing.
void write_chrome_trace(std::ostream &out, const Run &run);
// A self-contained SVG of the lanes.
void write_svg(std::ostream &out, const Run &run);

// How a process ended, as every output words it: "exit 0", "killed by SIGSEGV (core dumped)".
std::string ending_words(const Ending &end);
// A length of time as every output words it: 850 µs, 2.047 ms, 301.2 ms, 5.000 s.
std::string duration_words(Micros us, bool utf8 = true);

// Bytes as C escapes between double quotes: "Hello 1 \n".
std::string quoted(std::string_view bytes);

}  // namespace lifeline
