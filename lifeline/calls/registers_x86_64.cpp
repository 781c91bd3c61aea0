// x86-64: PTRACE_GET_SYSCALL_INFO and the kernel's layouts, for 64-bit calls and for
// the 32-bit entry's (i386, with the compat layouts).
#include "calls/registers.h"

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

bool arch_of(std::uint32_t audit, Arch &out)
{
    if (audit == AUDIT_ARCH_X86_64) {
        out = Arch::X86_64;
        return true;
    }
    if (audit == AUDIT_ARCH_I386) {
        out = Arch::I386;
        return true;
    }
    return false;
}

template <typename T>
T field(const unsigned char *raw, std::size_t at)
{
    T v;
    std::memcpy(&v, raw + at, sizeof v);
    return v;
}

}  // namespace

bool read_syscall(pid_t tid, SyscallStop &out)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0)
        return false;
    out = SyscallStop{};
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

std::uint64_t clone_flags(const SyscallStop &s) { return s.args[0]; }

bool set_clone_flags(pid_t tid, const SyscallStop &s, std::uint64_t flags)
{
    // The 32-bit entry takes its first argument in ebx, the 64-bit one in rdi.
    const std::size_t reg = s.arch == Arch::I386 ? offsetof(user_regs_struct, rbx) : offsetof(user_regs_struct, rdi);
    return ptrace(PTRACE_POKEUSER, tid, reg, flags) == 0;
}

bool read_result(pid_t tid, const SyscallStop &, long long &ret)
{
    errno = 0;
    long rax = ptrace(PTRACE_PEEKUSER, tid, offsetof(user_regs_struct, rax), 0);
    if (errno != 0)
        return false;
    ret = rax;
    return true;
}

bool clone_flags_outlive_call(Arch) { return true; }

std::size_t word_size(Arch arch) { return arch == Arch::I386 ? 4 : 8; }

std::size_t sigaction_size(Arch arch, Call call)
{
    if (arch == Arch::X86_64)
        return 32;
    return call == Call::Sigaction ? 16 : 20;
}

KernelSigaction decode_sigaction(Arch arch, Call call, const unsigned char (&raw)[kKernelSigactionSize])
{
    if (arch == Arch::X86_64)  // handler, flags, restorer, mask: eight bytes each
        return {field<std::uint64_t>(raw, 0), field<std::uint64_t>(raw, 8)};
    if (call == Call::Sigaction)  // handler, a 32-bit mask, flags, restorer
        return {field<std::uint32_t>(raw, 0), field<std::uint32_t>(raw, 8)};
    // handler, flags, restorer: four bytes each; the mask's eight follow.
    return {field<std::uint32_t>(raw, 0), field<std::uint32_t>(raw, 4)};
}

ChildInfo decode_child_info(Arch arch, const unsigned char (&raw)[kChildInfoSize])
{
    // si_signo, si_errno, si_code; then si_pid, si_uid, si_status, with the union
    // aligned to a pointer: at 16 on x86-64, at 12 in the 32-bit layout.
    const std::size_t at = arch == Arch::I386 ? 12 : 16;
    ChildInfo c;
    c.code = field<std::int32_t>(raw, 8);
    c.pid = field<std::int32_t>(raw, at);
    c.status = field<std::int32_t>(raw, at + 8);
    return c;
}

Arch native_arch() { return Arch::X86_64; }

std::span<const Arch> machine_arches()
{
    static constexpr Arch arches[] = {Arch::X86_64, Arch::I386};
    return arches;
}

std::uint32_t seccomp_arch(Arch arch) { return arch == Arch::I386 ? SCMP_ARCH_X86 : SCMP_ARCH_X86_64; }

}  // namespace lifeline
