// Job control in the tracer: what the front took and relayed (front_process.h), passed on
// to the processes that would have received it untraced, and the job's stop and
// continue, so that the shell sees its job as it would untraced.
//
// The job is the command's process group. It is stopped when every traced process
// of that group is stopped: the front then stops with the signal that stopped the
// command (or the last to stop); when the front is continued, the job's processes
// are continued and its group gets the terminal back; when the job is continued
// without it (a SIGCONT sent to a process of the job), so is the front.
//
// Each signal the front took is passed on once to each process of the job, unless
// that process received the same signal from the same sender meanwhile or shortly
// before (a signal sent to a group that both are in), one for one, or, for a
// standard signal, has it pending, where a second one would merge untraced too. At
// its arrival a signal passed on is told the siginfo the front was told.
#pragma once

#include "calls/process_table.h"
#include "record/event.h"
#include "trace/job.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace lifeline {

class JobControl {
public:
    void begin(const Job &job, pid_t root);
    // A signal the front took, as it was told of it, at now.
    void received(const siginfo_t &info, const ProcessTable &table, Micros now);
    // A traced process is about to receive sig with info, at `at`. Returns whether
    // lifeline passed it on: info is then what the process would be told untraced,
    // to be set in its place, and sender the real sender (0 when not known).
    bool arrived(pid_t pid, int sig, siginfo_t &info, ProcessTable &table, Micros at, pid_t &sender);
    // A traced process is in a group-stop by sig, went on, or ended.
    void stopped(pid_t pid, int sig);
    void woke(pid_t pid);
    void ended(pid_t pid);
    // Passes on what is due and tells the front when the job stopped or went on;
    // returns the milliseconds until the next signal is due to be passed on, at most
    // timeout.
    int act(ProcessTable &table, Micros now, int timeout);
    // The front was seen stopped.
    void front_stopped(ProcessTable &table, Micros now);
    // Every traced process has ended: a front left stopped goes on, to end as the command
    // did. Killed outright while its job stood stopped, the command ended without going
    // on, and so must the front: then returns true, to have it killed once lifeline is done.
    bool release_front(bool killed_outright);

private:
    // A signal a process received from someone other than lifeline.
    struct Direct {
        int sig = 0;
        int code = 0;
        pid_t sender = 0;
        Micros at = 0;
    };
    struct Member {
        int stop_sig = 0;             // in a group-stop by it, or 0
        std::vector<Direct> direct;   // received lately, not yet matched with one the front took
    };
    struct Forward {
        siginfo_t info;
        Micros received;
    };
    struct Passed {
        pid_t pid;
        siginfo_t info;
    };
    void pass_on(ProcessTable &table, const siginfo_t &info, Micros received);
    bool in_job(pid_t pid) const;
    void check_stopped(ProcessTable &table);
    void continue_front();

    Job job_;
    pid_t root_ = 0;
    std::unordered_map<pid_t, Member> members_;
    std::vector<Forward> forwards_;
    // Signals passed on and not yet arrived, by the number queued with them.
    std::unordered_map<std::uint64_t, Passed> passed_;
    std::uint64_t key_ = 0;     // told apart from a number the command queues itself
    std::uint64_t next_ = 0;
    unsigned requests_ = 0;     // stop requests made to the front
    bool changed_ = false;
    bool job_stopped_ = false;  // the front was told to stop, or was stopped, and has not been continued
    bool resumed_ = false;      // a process of the stopped job went on without lifeline
};

}  // namespace lifeline
