// Time as drawings lay it out: from the command's start to the run's end, with every
// stretch in which nothing new happens cut to a narrow break of its own, so that the
// moments around it get the room. One rule for every drawing that has a time axis.
#pragma once

#include "draw/model.h"
#include "record/event.h"

#include <vector>

namespace lifeline {

// A piece of the run's time, [t0, t1]. `cut`: nothing new happens in it (no event
// begins or ends, no process starts, exits or is collected), so it is drawn as a break.
struct Stretch {
    Micros t0 = 0, t1 = 0;
    bool cut = false;
};

// Quiet stretches longer than this are cut: shorter ones are the machine's own time
// (a program loading, say) and stay to scale.
inline constexpr Micros kIdleStretch = 10000;

// The moments at which something new is drawn: every event's time and, for a call,
// its end; every process's start, exit and end as a zombie.
std::vector<Micros> moments_of(const Run &run, const RunModel &m);

// From `origin` to `end` (at least 1 µs later), the stretches in order: every gap
// between consecutive moments longer than `idle` is one cut stretch, and the time
// between those is kept to scale.
std::vector<Stretch> timeline(std::vector<Micros> moments, Micros origin, Micros end, Micros idle = kIdleStretch);

// Times to positions over [left, right]: each cut stretch takes its own width from
// `cut_widths` (one for each cut, in order), the stretches kept share the rest at one
// scale.
class TimeScale {
public:
    struct Piece {
        Stretch time;
        double x0, x1;
    };
    TimeScale(const std::vector<Stretch> &stretches, double left, double right, const std::vector<double> &cut_widths);

    double x(Micros t) const;
    const std::vector<Piece> &pieces() const { return pieces_; }
    bool cut() const;

private:
    std::vector<Piece> pieces_;
    double right_;
};

}  // namespace lifeline
