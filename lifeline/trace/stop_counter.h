// The stops of a run, and those that recorded nothing, counted for measuring what the
// filter could spare (TraceOptions::count_stops): a call's stop at its start counts as
// recording what its end recorded.
#pragma once

#include <sys/types.h>
#include <unordered_map>

namespace lifeline {

class StopCounter {
public:
    // A stop of thread tid with the wait status `status`, and whether it recorded an event.
    void count(pid_t tid, int status, bool recorded);
    long long stops() const { return stops_; }
    long long idle_stops() const { return idle_stops_; }

private:
    long long stops_ = 0, idle_stops_ = 0;
    // Threads whose call's first stop recorded nothing and was counted idle.
    std::unordered_map<pid_t, bool> idle_entry_;
};

}  // namespace lifeline
