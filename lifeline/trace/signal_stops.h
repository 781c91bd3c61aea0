// Signals and job stops at the tracees: a group-stop, the wake-up that ends it (or a
// new tracee's first stop), and a signal about to be delivered, told to the job's
// control and recorded with its action and sender.
#pragma once

#include "calls/process_table.h"
#include "record/clock.h"
#include "record/event_log.h"
#include "stdio/buffer_watch.h"
#include "trace/job_control.h"
#include "trace/process_lives.h"

namespace lifeline {

class SignalStops {
public:
    SignalStops(EventLog &log, ProcessTable &table, Clock &clock, BufferWatch &buffers, JobControl &jobs,
                ProcessLives &lives)
        : log_(log), table_(table), clock_(clock), buffers_(buffers), jobs_(jobs), lives_(lives)
    {
    }
    void group_stop(Thread &t, int sig);
    void wake(Thread &t);
    void signal_stop(Thread &t, int sig);

private:
    EventLog &log_;
    ProcessTable &table_;
    Clock &clock_;
    BufferWatch &buffers_;
    JobControl &jobs_;
    ProcessLives &lives_;
};

}  // namespace lifeline
