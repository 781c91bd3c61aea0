// The front: the process lifeline's caller started, and the command's parent. It
// takes the signals sent to lifeline and relays them to the tracer, stops when the
// tracer says the job stopped (so that a shell sees it stopped), and, once the
// tracer has written its outputs and ended, ends as the command ended: with its exit
// status, or killed by the same signal.
#pragma once

#include "start.h"

#include <csignal>
#include <sys/types.h>

namespace lifeline {

// Front and tracer tell each other with this signal, queued with a value: the front
// a signal it took and who sent it, the tracer the signal to stop with.
int relay_signal();
inline int relay_value(int sig, pid_t sender) { return sig | static_cast<int>(sender) << 8; }
inline int relayed_signal(int value) { return value & 0xff; }
inline pid_t relayed_sender(int value) { return static_cast<pid_t>(value >> 8); }

[[noreturn]] void run_front(pid_t command, pid_t tracer, const Job &job);

}  // namespace lifeline
