// The one table of the system calls the tracer stops on: for each, its name, its
// number on every architecture, its group (which event it makes) and how its
// arguments are read at its start. Adding a call is adding a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace lifeline {

// The architectures whose calls the tracer knows. A column of the table each.
enum class Arch { X86_64 };
inline constexpr int kArchCount = 1;

enum class Call {
    Other,
    Execve, Execveat,
    Fork, Vfork, Clone, Clone3,
    Write, Writev, Pwrite64, Pwritev, Pwritev2,
    Kill, Tkill, Tgkill, RtSigqueueinfo, RtTgsigqueueinfo,
    RtSigaction,
    Nanosleep, ClockNanosleep, Pause, RtSigsuspend,
    Pselect6, Ppoll, Select, Poll,
    Wait4, Waitid,
    Read,
    RestartSyscall,
    Close, Dup2, Dup3, CloseRange, Fcntl, Unshare, IoUringSetup,
};
inline constexpr int kCallCount = static_cast<int>(Call::IoUringSetup) + 1;

// Which event a call makes at its end; Descriptors makes none but may change what
// the standard descriptors lead to.
enum class Group { None, Exec, Fork, Write, Send, Action, Block, Descriptors };

// Whether a call of the Block group suspends its process: always, or only in some forms.
enum class Blocks { No, Maybe, Always };

struct SyscallStop;
struct CallState;

struct CallInfo {
    Call call;
    const char *name;
    int nr[kArchCount];  // -1 where the architecture has none
    Group group;
    Blocks blocks;
    // Reads what the call's event needs from its arguments at its start; may be null.
    void (*decode)(pid_t tid, const SyscallStop &s, CallState &c);
    // For Blocks::Maybe: whether this form may block (false for WNOHANG, a zero
    // timeout, input already there).
    bool (*may_block)(pid_t pid, pid_t tid, const SyscallStop &s);
};

const CallInfo &call_info(Call c);
inline const char *call_name(Call c) { return call_info(c).name; }
inline Group group_of(Call c) { return call_info(c).group; }
inline bool is_wait(Call c) { return c == Call::Wait4 || c == Call::Waitid; }
// The call with this number on that architecture, or Call::Other.
Call call_of(Arch arch, std::uint64_t nr);

}  // namespace lifeline
