// Where the tracer's events go: kept for the outputs that draw the whole run,
// and passed on in timeline order to live output as soon as no row can still
// come before them.
#pragma once

#include "record/event.h"

#include <cstddef>
#include <functional>
#include <map>
#include <vector>

namespace lifeline {

class EventLog {
public:
    // keep: an output needs the whole run; live: called with each row, may be empty.
    // keep_bytes: the most text of all writes together that is kept for the run.
    // recorded: called with each kept event as it is kept, in the order recorded; may be empty.
    EventLog(bool keep, std::size_t keep_bytes, std::function<void(const Event &)> live,
              std::function<void(const Event &)> recorded = {})
        : keep_(keep), keep_bytes_(keep_bytes), live_(std::move(live)), recorded_(std::move(recorded))
    {
    }

    bool live() const { return static_cast<bool>(live_); }
    void record(Event &&e);
    // Live only: a Block still going, at its start.
    void open_row(Event e);
    // Passes on the live rows ordered before mark (all of them for LLONG_MAX).
    void flush(Micros mark);
    // The kept events, ordered by time.
    Events take();
    // Writes kept without their text, once the kept text reached keep_bytes.
    long long dropped() const { return dropped_; }
    // Events and open rows given to the log so far.
    long long given() const { return given_; }

private:
    bool keep_;
    std::size_t keep_bytes_;
    std::size_t kept_bytes_ = 0;
    long long dropped_ = 0;
    long long given_ = 0;
    std::function<void(const Event &)> live_;
    std::function<void(const Event &)> recorded_;
    Events events_;
    // Live rows not yet passed on, keyed by their place in timeline order.
    std::multimap<Micros, Event> queue_;
};

}  // namespace lifeline
