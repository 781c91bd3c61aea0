// x86-64: PTRACE_GET_SYSCALL_INFO and the kernel's layouts.
#include "registers.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <seccomp.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#if !defined(__x86_64__)
#error "this file is for x86-64; add registers_ARCH.cpp for another architecture"
#endif

namespace lifeline {

namespace {

// Leaves out untouched when it returns false, so the caller's default arch stays in place.
bool arch_of(std::uint32_t audit, Arch &out)
{
    if (audit == AUDIT_ARCH_X86_64) {
        out = Arch::X86_64;
        return true;
    }
    return false;
}

}  // namespace

bool read_syscall(pid_t tid, SyscallStop &out)
{
    __ptrace_syscall_info info{};
    // The request returns how many bytes the kernel had to give, so zero or less means nothing was
    // learned; out is then left as it was.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0)
        return false;
    // Cleared first because each kind of stop fills only some fields: an exit stop sets ret but no
    // call or arguments, so call stays Other there.
    out = SyscallStop{};
    // A 32-bit process's calls have other numbers; the filter lets them all pass.
    out.known_arch = arch_of(info.arch, out.arch);
    switch (info.op) {
    case PTRACE_SYSCALL_INFO_ENTRY:
        out.op = SyscallStop::Op::Entry;
        if (out.known_arch)
            out.call = call_of(out.arch, info.entry.nr);
        std::memcpy(out.args, info.entry.args, sizeof out.args);
        break;
    case PTRACE_SYSCALL_INFO_SECCOMP:
        out.op = SyscallStop::Op::Seccomp;
        if (out.known_arch)
            out.call = call_of(out.arch, info.seccomp.nr);
        std::memcpy(out.args, info.seccomp.args, sizeof out.args);
        break;
    case PTRACE_SYSCALL_INFO_EXIT:
        out.op = SyscallStop::Op::Exit;
        out.ret = info.exit.rval;
        break;
    default:
        out.op = SyscallStop::Op::None;
        break;
    }
    return true;
}

// Holds for clone, whose flags come first here; clone3's first argument is a pointer to a
// structure instead.
std::uint64_t clone_flags(const SyscallStop &s) { return s.args[0]; }

bool set_clone_flags(pid_t tid, const SyscallStop &, std::uint64_t flags)
{
    // rdi carries the first argument, so the change counts only while the thread is stopped before
    // the call runs.
    return ptrace(PTRACE_POKEUSER, tid, offsetof(user_regs_struct, rdi), flags) == 0;
}

bool read_result(pid_t tid, long long &ret)
{
    // The peeked word is itself the return value, so a result of -1 (-EPERM) looks like a failure;
    // only errno, cleared beforehand, tells them apart.
    errno = 0;
    long rax = ptrace(PTRACE_PEEKUSER, tid, offsetof(user_regs_struct, rax), 0);
    if (errno != 0)
        return false;
    ret = rax;
    return true;
}

KernelSigaction decode_sigaction(const unsigned char (&raw)[kKernelSigactionSize])
{
    // handler, flags, restorer, mask: eight bytes each.
    KernelSigaction sa;
    std::memcpy(&sa.handler, raw, 8);
    std::memcpy(&sa.flags, raw + 8, 8);
    return sa;
}

Arch native_arch() { return Arch::X86_64; }

std::uint32_t seccomp_arch(Arch) { return SCMP_ARCH_X86_64; }

}  // namespace lifeline
