// Job control in the tracer: what the front took and relayed (front_process.h), passed on
// to the processes that would have received it untraced, and the job's stop and
// continue, so that the shell sees its job as it would untraced.
//
// The job is the command's process group. It is stopped when every traced process
// of that group is stopped: the front then stops with the signal that stopped the
// command (or the last to stop); when the front is continued, the job's processes
// are continued and its group gets the terminal back.
#pragma once

#include "calls/process_table.h"
#include "record/event.h"
#include "trace/job.h"

#include <csignal>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lifeline {

class JobControl {
public:
    void begin(const Job &job, pid_t root);
    // The loop took sig with info at now: the front's relays count, nothing else.
    void received(int sig, const siginfo_t &info, const ProcessTable &table, Micros now);
    // A traced process is about to receive sig.
    void delivered(pid_t pid, int sig, Micros at);
    // A traced process is in a group-stop by sig, went on, or ended.
    void stopped(pid_t pid, int sig);
    void woke(pid_t pid);
    void ended(pid_t pid);
    // Passes on what is due and tells the front when the job stopped; returns the
    // milliseconds until the next signal is due to be passed on, at most timeout.
    int act(ProcessTable &table, Micros now, int timeout);
    // The front was seen stopped.
    void front_stopped(ProcessTable &table, Micros now);

private:
    struct Member {
        int stop_sig = 0;              // in a group-stop by it, or 0
        std::map<int, Micros> got;     // when each signal was last delivered
    };
    void pass_on(ProcessTable &table, int sig, Micros received);
    bool in_job(pid_t pid) const;
    void check_stopped(ProcessTable &table);

    Job job_;
    pid_t root_ = 0;
    std::unordered_map<pid_t, Member> members_;
    std::vector<std::pair<int, Micros>> forwards_;
    bool changed_ = false;
    bool job_stopped_ = false;  // the front was told to stop, or was stopped, and has not been continued
};

}  // namespace lifeline
