// Writes in progress, and whether they block: a write blocks when its thread is seen
// asleep in it, looked at once it has lasted a while and less often the longer it
// runs, so that a write that returns at once costs nothing but its entry here.
#pragma once

#include "calls/process_table.h"
#include "record/event.h"
#include "record/event_log.h"

#include <sys/types.h>
#include <vector>

namespace lifeline {

class BlockedWrites {
public:
    // A write of thread tid began at `start` (its CallState's), or returned.
    void began(pid_t tid, Micros start);
    void ended(pid_t tid);
    // Looks at the writes due: one whose thread sleeps in it blocks (CallTrack::asleep).
    // Returns when the next look is due, or -1.
    Micros check(Micros now, ProcessTable &table, EventLog &log);

private:
    struct Write {
        pid_t tid = 0;
        Micros start = 0;
        Micros due = 0;
    };
    std::vector<Write> writes_;  // a few at most, one a thread
};

}  // namespace lifeline
