// aarch64: PTRACE_GET_SYSCALL_INFO and the kernel's layouts, for 64-bit calls. A 32-bit
// arm program's calls (AUDIT_ARCH_ARM) have no column of the table: they pass the filter
// and are not traced, as x32's are on x86-64.
#include "calls/registers.h"

#include <asm/ptrace.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <linux/audit.h>
#include <seccomp.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#if !defined(__aarch64__)
#error "this file is for aarch64; add registers_ARCH.cpp for another architecture"
#endif

namespace lifeline {

namespace {

template <typename T>
T field(const unsigned char *raw, std::size_t at)
{
    T v;
    std::memcpy(&v, raw + at, sizeof v);
    return v;
}

// The general registers: no PTRACE_PEEKUSER for them here, only the whole set.
bool get_regs(pid_t tid, user_pt_regs &regs)
{
    iovec io{&regs, sizeof regs};
    return ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) == 0 && io.iov_len == sizeof regs;
}

}  // namespace

bool read_syscall(pid_t tid, SyscallStop &out)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0)
        return false;
    out = SyscallStop{};
    out.known_arch = info.arch == AUDIT_ARCH_AARCH64;
    out.arch = Arch::AArch64;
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

bool set_clone_flags(pid_t tid, const SyscallStop &, std::uint64_t flags)
{
    // x0 is the first argument and, once the call returns, its result.
    user_pt_regs regs;
    if (!get_regs(tid, regs))
        return false;
    regs.regs[0] = flags;
    iovec io{&regs, sizeof regs};
    return ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &io) == 0;
}

bool clone_flags_outlive_call(Arch) { return false; }

bool read_result(pid_t tid, const SyscallStop &entry, long long &ret)
{
    user_pt_regs regs;
    if (!get_regs(tid, regs))
        return false;
    ret = static_cast<long long>(regs.regs[0]);
    // A call the kernel skipped for the signal, or set to restart, leaves its first
    // argument in x0 (x86-64's register says -ENOSYS): so does one whose result equals
    // it, which cannot be told apart and is taken as not made.
    if (regs.regs[0] == entry.args[0])
        ret = -ENOSYS;
    return true;
}

std::size_t word_size(Arch) { return 8; }

// handler, flags, restorer, mask: eight bytes each, as on x86-64.
std::size_t sigaction_size(Arch, Call) { return 32; }

KernelSigaction decode_sigaction(Arch, Call, const unsigned char (&raw)[kKernelSigactionSize])
{
    return {field<std::uint64_t>(raw, 0), field<std::uint64_t>(raw, 8)};
}

ChildInfo decode_child_info(Arch, const unsigned char (&raw)[kChildInfoSize])
{
    // si_signo, si_errno, si_code; then, at 16, si_pid, si_uid, si_status.
    ChildInfo c;
    c.code = field<std::int32_t>(raw, 8);
    c.pid = field<std::int32_t>(raw, 16);
    c.status = field<std::int32_t>(raw, 24);
    return c;
}

Arch native_arch() { return Arch::AArch64; }

std::span<const Arch> machine_arches()
{
    static constexpr Arch arches[] = {Arch::AArch64};
    return arches;
}

std::uint32_t seccomp_arch(Arch) { return SCMP_ARCH_AARCH64; }

}  // namespace lifeline
