// Reading a stopped tracee: what its calls point to in its memory (through the one
// reader, tracee_memory.h), its /proc files, what its descriptors lead to.
#pragma once

#include "calls/calls.h"
#include "calls/registers.h"
#include "calls/tracee_memory.h"
#include "record/event.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline {

// Writes the eight bytes at addr (the process's own memory, as a debugger does).
bool write_word(pid_t tid, std::uint64_t addr, std::uint64_t value);

// A vector of string pointers, as a process of that architecture lays it out: the whole
// strings within a bound of their text (128 KiB), and in `given` how many it has.
std::vector<std::string> read_argv(pid_t tid, Arch arch, std::uint64_t addr, bool *denied = nullptr,
                                   std::size_t *given = nullptr);
// The first bytes (at most max) that a write-family call, as read at its start, wrote n bytes from.
std::string read_written(pid_t tid, const SyscallStop &call, long long n, std::size_t max, bool *denied = nullptr);
// sendmmsg, once it sent `messages`: the bytes they held in all, as the kernel set each
// one's length, and the first of their text (at most max, appended to out); nothing when
// the lengths cannot be read.
std::optional<long long> read_sent_messages(pid_t tid, const SyscallStop &call, long long messages, std::size_t max,
                                            std::string &out, bool *denied = nullptr);

std::string proc_path(pid_t tid, const char *what);
std::string read_link(const std::string &path);
std::string read_text(const std::string &path);
// The program and arguments /proc shows, for an exec whose call was not seen.
void read_proc_exec(pid_t tid, std::string &path, std::vector<std::string> &argv);

struct ProcStatus {
    bool ok = false;
    char state = 0;
    pid_t tgid = 0;
    pid_t ppid = 0;
    std::uint64_t caught = 0;
    std::uint64_t ignored = 0;
    std::uint64_t pending = 0;  // the thread's and the process's
    long long sleeps = 0;       // voluntary context switches
    // Its numbers in each PID namespace, lifeline's first (from NSpid); one when the
    // process is in lifeline's.
    std::vector<pid_t> nspid;
};
ProcStatus read_status(pid_t tid);
// The identity of the process's PID namespace (its inode), 0 when it cannot be read.
std::uint64_t pid_namespace(pid_t pid);

// Whether a signal set of /proc's form holds sig.
inline bool has_signal(std::uint64_t mask, int sig)
{
    return sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1) != 0;
}

// What the thread's descriptor fd leads to; Unknown when the process does not let
// lifeline look. Never waits on another process (a file system's server, say).
Sink sink_of(pid_t tid, int fd);
// Whether something is there for a read of the process's standard input; a
// regular file always has. Never waits on another process either.
bool input_ready(pid_t pid);
// Whether a struct timespec or timeval at addr, of two fields of `field` bytes each, is zero.
bool zero_timeout(pid_t tid, std::uint64_t addr, std::size_t field);

}  // namespace lifeline
