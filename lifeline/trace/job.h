// The job lifeline's command runs as, and how lifeline's two processes tell each
// other of it: the front, which its caller started, and the tracer (start.h).
#pragma once

#include <sys/types.h>

namespace lifeline {

// Where the command runs, as job control needs it.
struct Job {
    pid_t front = 0;          // lifeline's own first process
    pid_t own_group = 0;      // the group lifeline was started in
    pid_t command_group = 0;  // the command's: its own, or lifeline's
    int tty = -1;             // the controlling terminal, or -1; owned by Start
};

// Front and tracer tell each other with this signal, queued with a value: the front
// a signal it took and who sent it, the tracer the signal to stop with.
int relay_signal();
inline int relay_value(int sig, pid_t sender) { return sig | static_cast<int>(sender) << 8; }
inline int relayed_signal(int value) { return value & 0xff; }
inline pid_t relayed_sender(int value) { return static_cast<pid_t>(value >> 8); }

}  // namespace lifeline
