// The one table of the system calls the tracer stops on: for each, its name, its
// number on every architecture, its group (which event it makes) and how its
// arguments are read at its start. Adding a call is adding a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace lifeline {

// The architectures whose calls the tracer knows, as the kernel reports a call's: a
// column of the table each. On x86-64, I386 is the 32-bit entry (int 0x80, or a whole
// i386 program). x32 calls come as X86_64 with the x32 bit set in the number: they match
// no row and pass the filter untraced (most kernels refuse them; tracing them would take
// a column and layouts of their own). A build traces its machine's columns only
// (machine_arches in registers.h).
enum class Arch { X86_64, I386, AArch64 };
inline constexpr int kArchCount = 3;

enum class Call {
    Other,
    Execve, Execveat,
    Fork, Vfork, Clone, Clone3,
    Write, Writev, Pwrite64, Pwritev, Pwritev2,
    CopyFileRange, Sendfile, Sendfile64, Splice, Vmsplice, Tee, Sendto, Sendmsg, Sendmmsg, Socketcall,
    Kill, Tkill, Tgkill, RtSigqueueinfo, RtTgsigqueueinfo,
    RtSigaction, Sigaction, Signal,
    Nanosleep, ClockNanosleep, ClockNanosleepTime64, Pause, RtSigsuspend, Sigsuspend,
    Pselect6, Pselect6Time64, Ppoll, PpollTime64, Select, OldSelect, Poll,
    Wait4, Waitid, Waitpid,
    Read,
    RestartSyscall,
    Close, Dup2, Dup3, CloseRange, Unshare, IoUringSetup,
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
inline bool is_wait(Call c) { return c == Call::Wait4 || c == Call::Waitid || c == Call::Waitpid; }
// The call with this number on that architecture, or Call::Other.
Call call_of(Arch arch, std::uint64_t nr);

// A write-family call's descriptors: the one it writes to, and the one its bytes come
// from, or -1 when they come from the caller's memory.
int written_fd(const SyscallStop &s);
int source_fd(const SyscallStop &s);

// i386's socketcall, the one call of its older socket interface: its sends (the only
// forms the filter stops) made the calls they stand for, with their arguments read
// from the caller's memory. False, the stop left as it was, when they cannot be read.
bool as_socket_call(pid_t tid, SyscallStop &s);

// A child made with CLONE_UNTRACED would run untraced under the filter, whose
// every stop then fails its call. So the call's seccomp stop takes the flag out
// of the clone flags register or of clone_args (CallState::untraced), and this
// puts it back where the process keeps it: in the caller at the call's end, and in
// a new child (child) at its first stop, so that both see them as they were made.
void put_back_untraced(pid_t tid, const CallState &c, bool child);

}  // namespace lifeline
