// Where the tracer's events go: kept for the outputs that draw the whole run,
// and passed on in timeline() order to live output as soon as no row can still
// come before them.
#pragma once

#include "event.h"

#include <functional>
#include <map>
#include <vector>

namespace lifeline {

class EventSink {
public:
    // keep: an output needs the whole run; live: called with each row, may be empty.
    EventSink(bool keep, std::function<void(const Event &)> live) : keep_(keep), live_(std::move(live)) {}

    bool live() const { return static_cast<bool>(live_); }
    void record(Event e);
    // Live only: a Block still going, at its start.
    void open_row(Event e);
    // Passes on the live rows ordered before mark (all of them for LLONG_MAX).
    void flush(Micros mark);
    // The kept events, ordered by time.
    std::vector<Event> take();

private:
    bool keep_;
    std::function<void(const Event &)> live_;
    std::vector<Event> events_;
    // Live rows not yet passed on, keyed by their place in timeline() order.
    std::multimap<Micros, Event> queue_;
};

}  // namespace lifeline
