// A traced call at its stops: the filter's stop at its start (what the call is, where
// a write's bytes go, whether it may block), its exit stop, and a write whose exit
// stop never comes as its thread is killed inside it.
#pragma once

#include "calls/blocked_call.h"
#include "calls/blocked_writes.h"
#include "calls/call_events.h"
#include "calls/descriptor_cache.h"
#include "calls/process_table.h"
#include "record/clock.h"
#include "record/event_log.h"
#include "stdio/buffer_watch.h"
#include "trace/tracer.h"

#include <sys/types.h>

namespace lifeline {

class CallStops {
public:
    CallStops(const TraceOptions &options, EventLog &log, Clock &clock, CallEvents &call_events,
              BufferWatch &buffers, DescriptorCache &descriptors, BlockedWrites &writes)
        : opt_(options), log_(log), clock_(clock), call_events_(call_events), buffers_(buffers),
          descriptors_(descriptors), writes_(writes)
    {
    }
    // The filter stopped a call at its start.
    void seccomp_stop(Thread &t);
    // A call's exit stop.
    void syscall_stop(Thread &t);
    // The thread is about to end (PTRACE_EVENT_EXIT).
    void exiting(Thread &t);

private:
    void begin(Thread &t, CallState &&c);
    void unreadable(pid_t pid);

    const TraceOptions &opt_;
    EventLog &log_;
    Clock &clock_;
    CallEvents &call_events_;
    BufferWatch &buffers_;
    DescriptorCache &descriptors_;
    BlockedWrites &writes_;
    bool told_unreadable_ = false;
};

}  // namespace lifeline
