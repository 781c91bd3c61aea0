// The traced processes' lives: forks and clones (the new tracee adopted, its stops
// that came first handled in order), execs, a thread's and a process's end, and the
// new tracees whose creator ended before its fork event was seen.
#pragma once

#include "calls/blocked_call.h"
#include "calls/call_events.h"
#include "calls/descriptor_cache.h"
#include "calls/process_table.h"
#include "record/clock.h"
#include "record/event.h"
#include "record/event_log.h"
#include "stdio/buffer_watch.h"
#include "trace/job_control.h"

#include <functional>
#include <sys/types.h>
#include <unordered_map>

namespace lifeline {

class ProcessLives {
public:
    // The loop's handling of a stop, for the stops a new tracee waited in until adopted.
    using HandleStop = std::function<void(pid_t tid, int status)>;

    ProcessLives(EventLog &log, ProcessTable &table, Clock &clock, CallEvents &call_events,
                 BufferWatch &buffers, JobControl &jobs, DescriptorCache &descriptors, HandleStop handle)
        : log_(log), table_(table), clock_(clock), call_events_(call_events), buffers_(buffers),
          jobs_(jobs), descriptors_(descriptors), handle_(std::move(handle))
    {
    }
    // The command's first process.
    void add_root(pid_t root);
    // A fork, vfork or clone event (PTRACE_EVENT_*), an exec event, a thread's end.
    void fork_event(Thread &t, int event);
    void exec_event(Thread &t);
    void died(pid_t tid, int status);
    // The thread went on: a child of a clone whose CLONE_UNTRACED was taken out gets
    // it back at its first stop.
    void woke(Thread &t);
    void adopt_stranded();
    // Every thread left ends at now, and the run with it unless a process's end did.
    void end_all(Micros now);

    pid_t root() const { return root_; }
    const Ending &root_status() const { return root_status_; }
    Micros duration() const { return duration_; }

private:
    void end_thread(Thread &t, Micros now, bool by_exec = false);
    void adopt(pid_t tid, pid_t pid, const Process &fresh);

    EventLog &log_;
    ProcessTable &table_;
    Clock &clock_;
    CallEvents &call_events_;
    BufferWatch &buffers_;
    JobControl &jobs_;
    DescriptorCache &descriptors_;
    HandleStop handle_;
    pid_t root_ = 0;
    Ending root_status_;
    Micros duration_ = 0;
    // New children of a clone whose CLONE_UNTRACED was taken out, until their first stop.
    std::unordered_map<pid_t, CallState> untraced_children_;
};

}  // namespace lifeline
