// Everything that depends on the processor: how a stopped thread's call and
// arguments are read, and the kernel's structure layouts that differ between
// architectures. One source file per architecture implements it; the call
// numbers are a column of the call table (calls.cpp).
#pragma once

#include "calls/calls.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace lifeline {

// A thread stopped at a system call, as PTRACE_GET_SYSCALL_INFO reports it.
struct SyscallStop {
    enum class Op { None, Entry, Exit, Seccomp };
    Op op = Op::None;
    bool known_arch = false;  // entry and seccomp stops: an architecture of the table
    Arch arch = Arch::X86_64;
    Call call = Call::Other;  // entry and seccomp stops, known architectures only
    std::uint64_t args[6] = {};
    long long ret = 0;        // exit stops: the result, or -errno
};
bool read_syscall(pid_t tid, SyscallStop &out);

// clone's flags argument: the first on every architecture here, though the order of
// the others differs (i386 puts tls before child_tid); and writing it: at a seccomp
// stop the call then runs with the new value.
std::uint64_t clone_flags(const SyscallStop &s);
bool set_clone_flags(pid_t tid, const SyscallStop &s, std::uint64_t flags);
// Whether that register still holds the flags once the call returned: not where the
// result comes back in it (aarch64's x0).
bool clone_flags_outlive_call(Arch arch);

// What the thread's last call (which began at `entry`) returned, from its registers:
// for a thread that ended inside a call, read at its exit stop; -ENOSYS for a call
// the kernel skipped.
bool read_result(pid_t tid, const SyscallStop &entry, long long &ret);

// The bytes of a pointer, a long and a size_t (and so of the old time_t and of each
// field of struct iovec) in a process of this architecture.
std::size_t word_size(Arch arch);

// The struct that rt_sigaction reads, or i386's sigaction its older one: how many bytes,
// and the fields kept.
inline constexpr std::size_t kKernelSigactionSize = 32;  // the largest of them
struct KernelSigaction {
    std::uint64_t handler = 0;
    std::uint64_t flags = 0;
};
std::size_t sigaction_size(Arch arch, Call call);
KernelSigaction decode_sigaction(Arch arch, Call call, const unsigned char (&raw)[kKernelSigactionSize]);

// What waitid's siginfo_t says of the child, from its first bytes.
inline constexpr std::size_t kChildInfoSize = 32;
struct ChildInfo {
    int code = 0;  // si_code: CLD_*
    pid_t pid = 0;
    int status = 0;
};
ChildInfo decode_child_info(Arch arch, const unsigned char (&raw)[kChildInfoSize]);

// The architecture lifeline is built for, and every one whose calls a process on such a
// machine may make that the table has a column for, the native one first.
Arch native_arch();
std::span<const Arch> machine_arches();
// The seccomp filter's token for the architecture (SCMP_ARCH_*).
std::uint32_t seccomp_arch(Arch arch);

}  // namespace lifeline
