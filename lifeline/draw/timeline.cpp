/*
 * Turns the moments of a run into a horizontal axis on which long quiet gaps take widths chosen by
 * the caller. The gathered times are sorted and split into adjoining kept and cut stretches, and
 * TimeScale gives each stretch a range of positions. Lookup searches those ranges by time, so the
 * stretches must come in time order.
 */
#include "draw/timeline.h"

#include <algorithm>

namespace lifeline {

std::vector<Micros> moments_of(const Run &run, const RunModel &m)
{
    std::vector<Micros> times;
    for (const Event &e : run.events) {
        times.push_back(e.t);
        if (e.end >= 0)
            times.push_back(e.end);
    }
    for (const RunProcess &p : m.processes)
        times.insert(times.end(), {p.start, p.exit, p.gone});
    return times;
}

std::vector<Stretch> timeline(std::vector<Micros> moments, Micros origin, Micros end, Micros idle)
{
    // Gives clamp ordered bounds and leaves at least two distinct moments, so the result is never
    // empty.
    end = std::max(end, origin + 1);
    moments.push_back(origin);
    moments.push_back(end);
    // A time outside the run lands on its edge, where unique drops the repeat.
    for (Micros &t : moments)
        t = std::clamp(t, origin, end);
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    std::vector<Stretch> out;
    Micros kept = origin;  // where the stretch kept to scale began
    for (std::size_t i = 1; i < moments.size(); ++i) {
        const Micros a = moments[i - 1], b = moments[i];
        if (b - a <= idle)
            continue;
        // Two cuts that touch have nothing kept between them. Moments 0, 5000, 30000 and 31000
        // with idle 10000 give kept 0 to 5000, cut 5000 to 30000, kept 30000 to 31000.
        if (a > kept)
            out.push_back({kept, a, false});
        out.push_back({a, b, true});
        kept = b;
    }
    if (end > kept)
        out.push_back({kept, end, false});
    return out;
}

TimeScale::TimeScale(const std::vector<Stretch> &stretches, double left, double right,
                     const std::vector<double> &cut_widths)
    : right_(right)
{
    Micros kept = 0;
    double cuts = 0;
    std::size_t n = 0;
    for (const Stretch &s : stretches) {
        if (s.cut)
            cuts += n < cut_widths.size() ? cut_widths[n++] : 0;
        else
            kept += s.t1 - s.t0;
    }
    const double room = std::max(right - left - cuts, 0.0);
    // Only cut stretches: they share the width by their widths alone.
    const double per_us = kept > 0 ? room / static_cast<double>(kept) : 0;
    // With nothing kept, cut widths 20 and 30 over 100 units double to 40 and 60.
    const double stretch = kept > 0 || cuts <= 0 ? 1 : (right - left) / cuts;
    double x = left;
    n = 0;
    for (const Stretch &s : stretches) {
        const double w = s.cut ? (n < cut_widths.size() ? cut_widths[n++] : 0) * stretch
                               : per_us * static_cast<double>(s.t1 - s.t0);
        pieces_.push_back({s, x, x + w});
        x += w;
    }
    if (!pieces_.empty())
        pieces_.back().x1 = right;
}

double TimeScale::x(Micros t) const
{
    // Finds the first piece ending after t, so a time on a boundary belongs to the later piece.
    auto p = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                              [](Micros v, const Piece &q) { return v < q.time.t1; });
    if (p == pieces_.end())
        return right_;
    if (t <= p->time.t0)
        return p->x0;
    return p->x0 + (p->x1 - p->x0) * static_cast<double>(t - p->time.t0) / static_cast<double>(p->time.t1 - p->time.t0);
}

bool TimeScale::cut() const
{
    return std::any_of(pieces_.begin(), pieces_.end(), [](const Piece &p) { return p.time.cut; });
}

}  // namespace lifeline
