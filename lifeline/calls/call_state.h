// A traced call as lifeline read it at its start: the contract between call
// decoding (calls.h), the block state (blocked_call.h) and the events (call_events.h).
#pragma once

#include "calls/calls.h"
#include "calls/registers.h"
#include "record/event.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lifeline {

// A traced call as read at its start.
struct CallState {
    Call call = Call::Other;
    SyscallStop entry;
    Micros start = 0;
    long long sleeps = -1;   // the thread's voluntary switches at the start
    bool done = false;       // exec or fork: already recorded at its ptrace event
    std::string path;        // exec
    std::vector<std::string> argv;
    std::size_t argc = 0;    // exec: the arguments given, argv's whole ones and those past its bound
    bool unread = false;     // exec: path and argv could not be read
    std::uint64_t flags = 0;  // fork family, as the process gave them
    std::uint64_t exit_signal = SIGCHLD;
    bool untraced = false;    // fork family: CLONE_UNTRACED was taken out of the call (calls.h)
    Sink sink = Sink::Other;  // write family
    Sink source = Sink::Other;  // write family: what source_fd() leads to, where it has one
    const char *stream = nullptr;  // write: the stdio stream whose buffer it empties
    std::optional<std::string> written;  // write: its first bytes, when read at its start
    bool has_action = false;  // rt_sigaction
    KernelSigaction action;
    std::vector<Span> stopped;  // group-stops while the call was suspended
};

}  // namespace lifeline
