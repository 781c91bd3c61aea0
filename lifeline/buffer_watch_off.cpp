// The buffer view where lifeline is built without libelf: never available.
#include "buffer_watch.h"

namespace lifeline {

struct BufferWatch::State {};

// watch_ is false whatever the last argument asks for.
BufferWatch::BufferWatch(EventSink &, Clock &, std::size_t, bool) : watch_(false) {}
BufferWatch::~BufferWatch() = default;

bool BufferWatch::built(std::string *reason)
{
    // The reason is optional; a null pointer gets just the result.
    if (reason)
        *reason = "built without libelf";
    return false;
}

void BufferWatch::forked(pid_t, pid_t, pid_t, ForkKind, bool, Event &) {}
void BufferWatch::exec_entry(pid_t, pid_t) {}
// The one event changed here: stdio is cleared whether or not the other arguments differ, while
// forks and ends leave their event as it came.
void BufferWatch::exec_done(pid_t, pid_t, pid_t, bool, Event &e) { e.stdio = false; }
const char *BufferWatch::write_entry(pid_t, pid_t, int, std::uint64_t, std::uint64_t, std::size_t,
                                     std::optional<std::string> &)
{
    // No write is credited to a stream, and the caller's optional string stays untouched.
    return nullptr;
}
void BufferWatch::exit_stop(pid_t, pid_t) {}
void BufferWatch::thread_gone(pid_t) {}
void BufferWatch::process_ended(pid_t, Event &) {}
void BufferWatch::settle(pid_t, pid_t) {}
bool BufferWatch::trap(pid_t, pid_t) { return false; }

}  // namespace lifeline
