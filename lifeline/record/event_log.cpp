#include "record/event_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lifeline {

void EventLog::record(Event e)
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
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(std::move(e));
    ++kept_;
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

std::vector<Event> EventLog::take()
{
    auto kept = [this](std::size_t i) -> Event & { return blocks_[i / kBlock][i % kBlock]; };
    bool in_order = true;
    for (std::size_t i = 1; i < kept_ && in_order; ++i)
        in_order = kept(i - 1).t <= kept(i).t;
    std::vector<Event> events;
    events.reserve(kept_);
    if (in_order) {
        for (std::vector<Event> &block : blocks_) {
            std::move(block.begin(), block.end(), std::back_inserter(events));
            block = {};  // freed as it goes, so that the run is held about once, not twice
        }
    } else {
        // Events are large and nearly in order: their places are sorted, and each moved once.
        std::vector<std::pair<Micros, std::size_t>> order;
        order.reserve(kept_);
        for (std::size_t i = 0; i < kept_; ++i)
            order.emplace_back(kept(i).t, i);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[t, i] : order)
            events.push_back(std::move(kept(i)));
    }
    blocks_.clear();
    kept_ = 0;
    return events;
}

}  // namespace lifeline
