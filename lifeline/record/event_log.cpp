#include "record/event_log.h"

#include <algorithm>
#include <utility>

namespace lifeline {

void EventLog::record(Event &&e)
{
    ++given_;
    if (live_ && keep_)
        queue_.emplace(when(e), e);
    else if (live_)
        queue_.emplace(when(e), std::move(e));
    if (!keep_)
        return;
    // Past the ceiling a write keeps its counts but not its text, so that memory
    // stays bounded however much the command writes.
    if (!e.data.empty()) {
        if (kept_bytes_ + e.data.size() > keep_bytes_) {
            e.data.clear();
            e.data.shrink_to_fit();
            e.dropped = true;
            ++dropped_;
        } else {
            kept_bytes_ += e.data.size();
        }
    }
    if (recorded_)
        recorded_(e);
    events_.push_back(std::move(e));
}

void EventLog::open_row(Event e)
{
    ++given_;
    if (live_)
        queue_.emplace(e.t, std::move(e));
}

void EventLog::flush(Micros mark)
{
    if (!live_)
        return;
    while (!queue_.empty() && queue_.begin()->first < mark) {
        Event e = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        live_(e);
    }
}

Events EventLog::take()
{
    auto earlier = [](const Event &a, const Event &b) { return a.t < b.t; };
    if (std::is_sorted(events_.begin(), events_.end(), earlier))
        return std::move(events_);
    // Events are large and nearly in order: their places are sorted, and each moved once.
    std::vector<std::pair<Micros, std::size_t>> order;
    order.reserve(events_.size());
    for (std::size_t i = 0; i < events_.size(); ++i)
        order.emplace_back(events_[i].t, i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Events sorted;
    for (const auto &[t, i] : order)
        sorted.push_back(std::move(events_[i]));
    events_.clear();
    return sorted;
}

}  // namespace lifeline
