// What the standard descriptors 0-2 of each traced process lead to, remembered
// between writes so that most writes need no look-up in /proc. Only open ones are
// remembered: a closed number may be handed out again by any call that makes a
// descriptor (open, dup, fcntl, pipe, socket, accept...), which the filter lets pass.
// Sound because the filter stops every call that can change what an open 0-2 leads
// to (close, dup2, dup3 and close_range of them, unshare of the descriptor table,
// io_uring_setup), and each of those forgets what was remembered; a process whose
// table another can change unseen is never remembered at all.
#pragma once

#include "record/event.h"

#include <array>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

namespace lifeline {

class DescriptorCache {
public:
    // What fd leads to in pid, or nothing when it must be looked up.
    std::optional<Sink> known(pid_t pid, int fd) const;
    // A look-up's answer, kept where it can be.
    void learn(pid_t pid, int fd, Sink sink);
    // A call that may change the process's descriptors began or ended.
    void changed(pid_t pid);
    // The process can have its descriptors changed unseen from now on (io_uring,
    // a descriptor table shared with another process or unshared by one thread).
    void give_up(pid_t pid);
    // A new process or thread; flags are clone's (CLONE_FILES, CLONE_THREAD), or
    // nullopt when the call that made it was not seen.
    void made(pid_t creator, pid_t child, std::optional<std::uint64_t> flags);
    // The process ran a new program (close-on-exec may have closed 0-2), or ended.
    void exec(pid_t pid) { changed(pid); }
    void ended(pid_t pid) { table_.erase(pid); }

private:
    struct Known {
        bool given_up = false;
        std::array<std::optional<Sink>, 3> sinks;
    };
    std::unordered_map<pid_t, Known> table_;
};

}  // namespace lifeline
