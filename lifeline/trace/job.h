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
    // The front sends the siginfo_t of each signal it takes here, a datagram each,
    // and the tracer receives them; owned by Start.
    int relays = -1;
};

// The front rings the tracer with this signal after each record it sent; the tracer
// queues it to the front with a stop request's value: the signal to stop with, and
// the request's number. The tracer continues the front with a SIGCONT queued with the
// number of the last request it takes back, so that a request the front reads after
// that continue is not obeyed.
int relay_signal();
inline int stop_request(int sig, unsigned number) { return sig | static_cast<int>(number << 8); }
inline int requested_signal(int value) { return value & 0xff; }
inline unsigned request_number(int value) { return static_cast<unsigned>(value) >> 8; }

}  // namespace lifeline
