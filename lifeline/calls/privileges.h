// What an exec'd program's file grants that the traced process runs without: the
// kernel gives a traced process no privileges by an exec (ptrace's rule, and the
// no_new_privs that the filter needs without CAP_SYS_ADMIN).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline {

// What a program's file says, and what the process that runs it has.
struct Grant {
    std::uint32_t mode = 0;  // the file's
    uid_t owner = 0;
    gid_t group = 0;
    bool nosuid = false;     // its file system ignores set-ID bits and capabilities
    std::uint64_t file_caps = 0;   // the file's permitted capabilities
    uid_t euid = 0;                // the process's, after the exec
    gid_t egid = 0;
    std::uint64_t permitted = 0;   // its permitted capabilities
    std::uint64_t bounding = 0;    // its bounding set, which limits what a file grants
};

// "set-user-ID", "set-group-ID", "file capabilities": what the file would have given
// that the process did not get; empty when it runs as it would untraced.
std::vector<std::string> not_granted(const Grant &g);

// The same for process pid at its exec event, from /proc; empty when it cannot be read.
std::vector<std::string> privileges_not_granted(pid_t pid);

}  // namespace lifeline
