/*
 * Tallies wait statuses as they come, keeping each thread's seccomp stop verdict until its exit
 * stop can revise it.
 */
#include "trace/stop_counter.h"

#include "calls/stop_status.h"

namespace lifeline {

void StopCounter::count(pid_t tid, int status, bool recorded)
{
    ++stops_;
    StopKind kind = classify(status).kind;
    if (kind == StopKind::Seccomp) {
        idle_entry_[tid] = !recorded;
    } else if (kind == StopKind::SyscallExit) {
        auto it = idle_entry_.find(tid);
        if (it != idle_entry_.end()) {
            // An idle entry raised the count to 1; a recording exit takes it back to 0, an idle
            // one makes it 2.
            if (recorded && it->second)
                --idle_stops_;
            idle_entry_.erase(it);
        }
    } else if (kind == StopKind::Ended) {
        idle_entry_.erase(tid);
    }
    if (!recorded)
        ++idle_stops_;
}

}  // namespace lifeline
