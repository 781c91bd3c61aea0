// Signals sent to lifeline itself: a SIGTERM or SIGHUP is passed on to the traced
// processes, and a stop of the command stops lifeline too, so that the shell sees
// its job as it would untraced.
#pragma once

#include "event.h"
#include "process_table.h"

#include <utility>
#include <vector>

namespace lifeline {

class JobControl {
public:
    // lifeline took sig, sent by sender, at now.
    void received(int sig, pid_t sender, const ProcessTable &table, Micros now);
    // A traced process is about to receive sig.
    static void delivered(Process &p, int sig, Micros at);
    // The command's process stopped (a group-stop) or went on.
    void command_stopped(bool stopped) { root_stopped_ = stopped; }
    // Passes on what is due and stops lifeline when the command stopped; returns the
    // milliseconds until the next signal is due to be passed on, at most timeout.
    int act(ProcessTable &table, Micros now, int timeout);

private:
    void pass_on(ProcessTable &table, int sig, Micros received);

    std::vector<std::pair<int, Micros>> forwards_;
    // The stop signal lifeline itself was sent, and when (on the monotonic clock).
    int stop_sig_ = 0;
    Micros stop_sig_at_ = 0;
    bool root_stopped_ = false;
};

}  // namespace lifeline
