// Starting the command: forked with the signal state lifeline was started with,
// held until it is traced, then let go to load the filter and exec. Its failure to
// start is reported through a shared page, as it has nothing else to tell it by.
#pragma once

#include "fd.h"
#include "filter.h"

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline {

class Start {
public:
    // Forks the command and seizes it; throws TraceError. From here on lifeline
    // has every signal blocked, for the loop to take with sigtimedwait.
    Start(const std::vector<std::string> &command, const Filter &filter);
    Start(const Start &) = delete;
    Start &operator=(const Start &) = delete;

    pid_t pid() const { return child_; }
    // The signals the loop takes: all of them.
    const sigset_t &signals() const { return all_; }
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
    pid_t child_ = -1;
    sigset_t all_{};
};

}  // namespace lifeline
