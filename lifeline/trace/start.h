// Starting the command. lifeline splits in two: the front, the process its caller
// started, stays the command's parent and ends as the command ended (front_process.h); the
// tracer, a child of the front in a process group of its own, traces the command and
// draws it. A stopped job stops the front, which a shell waits for, while the tracer
// goes on serving the traced processes outside the job.
//
// The command is forked with the signal state lifeline was started with, in a group
// of its own when lifeline leads one (as a shell's job does), holding the terminal
// when lifeline's group does; it waits until it is traced, then loads the filter and
// execs. Its failure to start is reported through a shared page, as it has nothing
// else to tell it by.
#pragma once

#include "base/fd.h"
#include "trace/filter.h"
#include "trace/job.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline {

class Start {
public:
    // Forks the command and the tracer, which seizes it; returns in the tracer only,
    // as the front ends in its own loop. Throws TraceError. From here on lifeline has
    // every signal blocked.
    Start(const std::vector<std::string> &command, const Filter &filter);
    Start(const Start &) = delete;
    Start &operator=(const Start &) = delete;

    pid_t pid() const { return child_; }
    const Job &job() const { return job_; }
    // Lets the command load the filter and exec; throws TraceError.
    void go();
    // After the command's end: throws TraceError when the filter could not be loaded.
    void check() const;
    // execvp's errno when the command could not be started, else 0.
    int exec_error() const;

private:
    struct Report;
    // The shared page, unmapped also when the constructor throws.
    struct Page {
        Report *report = nullptr;
        ~Page();
    };
    Page page_;
    Fd go_write_;
    Fd tty_;
    Fd relays_;  // the tracer's end of Job::relays
    pid_t child_ = -1;
    Job job_;
};

}  // namespace lifeline
