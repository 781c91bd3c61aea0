// The trace's clock: microseconds since the command's start, and stamps that
// strictly increase, so that events keep the order they were seen in.
#pragma once

#include "record/event.h"

#include <algorithm>
#include <ctime>

namespace lifeline {

class Clock {
public:
    static Micros monotonic()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    void start() { t0_ = monotonic(); }
    // Now, on the trace's clock.
    Micros now() const { return monotonic() - t0_; }
    // A moment on the trace's clock as a monotonic time.
    Micros monotonic_at(Micros t) const { return t0_ + t; }
    // Now, later than every stamp before.
    Micros stamp()
    {
        read_ = now();
        last_ = std::max(read_, last_ + 1);
        return last_;
    }
    // Now as the latest stamp read it, when one was taken since forget(), else now: a
    // stop's stamps and the loop's look at the time after it cost one reading.
    Micros recent() const { return read_ >= 0 ? read_ : now(); }
    void forget() { read_ = -1; }

private:
    Micros t0_ = 0;
    Micros last_ = -1;
    Micros read_ = -1;
};

}  // namespace lifeline
