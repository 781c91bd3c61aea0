// The front: the process lifeline's caller started, and the command's parent. It
// takes the signals sent to lifeline and relays them to the tracer, stops when the
// tracer says the job stopped (so that a shell sees it stopped), is continued by the
// tracer when the job goes on without it, and, once the tracer has written its
// outputs and ended, ends as the command ended: with its exit status, or killed by
// the same signal.
#pragma once

#include "trace/job.h"

#include <csignal>
#include <sys/types.h>

namespace lifeline {

[[noreturn]] void run_front(pid_t command, pid_t tracer, const Job &job);

}  // namespace lifeline
