#include "calls/blocked_writes.h"

#include "calls/call_events.h"
#include "calls/tracee.h"

#include <algorithm>

namespace lifeline {

void BlockedWrites::began(pid_t tid, Micros start)
{
    ended(tid);
    writes_.push_back({tid, start, start + kBlockThreshold});
}

void BlockedWrites::ended(pid_t tid)
{
    auto it = std::find_if(writes_.begin(), writes_.end(), [&](const Write &w) { return w.tid == tid; });
    if (it != writes_.end()) {
        *it = writes_.back();
        writes_.pop_back();
    }
}

Micros BlockedWrites::check(Micros now, ProcessTable &table, EventLog &log)
{
    Micros next = -1;
    for (std::size_t i = 0; i < writes_.size();) {
        Write &w = writes_[i];
        bool done = false;
        // Only a write due is looked at, so that one that returns at once costs no
        // lookup; one that ended unseen is let go then.
        if (w.due <= now) {
            Thread *t = table.thread(w.tid);
            done = !t || t->calls.phase() != Phase::MayBlock || t->calls.call().start != w.start;
            // Sleeping, or waiting on the disk; a thread at a stop not yet handled says nothing.
            const char state = done ? 0 : read_status(t->tid).state;
            if (state == 'S' || state == 'D') {
                BlockRows rows(log, *t);
                t->calls.asleep(rows);
                done = true;
            } else if (!done) {
                w.due = now + std::max(kBlockThreshold, now - w.start);
            }
        }
        if (done) {
            w = writes_.back();
            writes_.pop_back();
            continue;
        }
        if (next < 0 || w.due < next)
            next = w.due;
        ++i;
    }
    return next;
}

}  // namespace lifeline
