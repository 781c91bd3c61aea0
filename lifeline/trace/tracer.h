// The tracing core: runs a command under ptrace and a seccomp filter, and turns
// what its processes do into Events. It knows nothing of how they are drawn.
#pragma once

#include "base/error.h"
#include "record/event.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lifeline {

struct TraceOptions {
    std::vector<std::string> command;
    std::size_t data_bytes = 4096;  // bytes kept of each write
    // Watch the stdio buffers: a Buffer event each time text enters one, at a stop each.
    bool stdio = false;
    // Whether the run's events are kept for the result; without, only live sees them.
    bool keep_events = true;
    // The most text of all writes together kept for the result; later writes keep
    // their counts without their text.
    std::size_t keep_bytes = std::size_t{64} << 20;
    // Called with every event in timeline order while the command runs; may be empty.
    std::function<void(const Event &)> live;
    // Called with every kept event as soon as it is kept, in the order recorded (a
    // Block at its end, so not quite in time order); may be empty.
    std::function<void(const Event &)> recorded;
    // Called with a line of lifeline's own to say (what could not be observed, and
    // why); may be empty.
    std::function<void(const std::string &)> warn;
    // Count the stops, and those that recorded nothing (TraceResult), for measuring.
    bool count_stops = false;
};

struct TraceResult {
    Run run;
    // The command could not be started: execvp's errno (the picture still shows
    // the attempts), else 0.
    int exec_error = 0;
    // The stops of the run, and those that recorded nothing (a call's stop at its
    // start counts as recording what its end recorded): what the filter could spare.
    long long stops = 0;
    long long idle_stops = 0;
    // lifeline's front, stopped with the job the command was killed in: to be killed
    // by SIGKILL once the outputs are written, as the command was; else 0.
    pid_t kill_front = 0;
};

// Runs the command to the end of its last process. Throws TraceError.
TraceResult trace(const TraceOptions &options);

}  // namespace lifeline
