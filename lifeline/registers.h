// Everything that depends on the processor: system call numbers, how a stopped
// thread's call and arguments are read, and the kernel's structure layouts that
// differ between architectures. One source file per architecture implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace lifeline {

// The calls the tracer stops on.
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
};
inline constexpr int kCallCount = static_cast<int>(Call::RestartSyscall) + 1;

const char *call_name(Call c);
// The native number of the call, or -1 where this architecture has none.
int syscall_number(Call c);

// A thread stopped at a system call, as PTRACE_GET_SYSCALL_INFO reports it.
struct SyscallStop {
    enum class Op { None, Entry, Exit, Seccomp };
    Op op = Op::None;
    Call call = Call::Other;  // entry and seccomp stops, native calls only
    std::uint64_t args[6] = {};
    long long ret = 0;        // exit stops: the result, or -errno
};
bool read_syscall(pid_t tid, SyscallStop &out);

// clone's flags argument (its position differs between architectures).
std::uint64_t clone_flags(const SyscallStop &s);

// The kernel's struct sigaction as rt_sigaction reads it.
inline constexpr std::size_t kKernelSigactionSize = 32;
struct KernelSigaction {
    std::uint64_t handler = 0;
    std::uint64_t flags = 0;
};
KernelSigaction decode_sigaction(const unsigned char (&raw)[kKernelSigactionSize]);

}  // namespace lifeline
