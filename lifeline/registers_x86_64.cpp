// x86-64: the native system call numbers and PTRACE_GET_SYSCALL_INFO.
#include "registers.h"

#include <cstring>
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>

#if !defined(__x86_64__)
#error "this file is for x86-64; add registers_ARCH.cpp for another architecture"
#endif

namespace lifeline {

namespace {

struct Entry {
    Call call;
    int nr;
    const char *name;
};

// In the order of the enum, so that a call's entry is at its own index.
constexpr Entry kCalls[] = {
    {Call::Other, -1, "?"},
    {Call::Execve, SYS_execve, "execve"},
    {Call::Execveat, SYS_execveat, "execveat"},
    {Call::Fork, SYS_fork, "fork"},
    {Call::Vfork, SYS_vfork, "vfork"},
    {Call::Clone, SYS_clone, "clone"},
    {Call::Clone3, SYS_clone3, "clone3"},
    {Call::Write, SYS_write, "write"},
    {Call::Writev, SYS_writev, "writev"},
    {Call::Pwrite64, SYS_pwrite64, "pwrite64"},
    {Call::Pwritev, SYS_pwritev, "pwritev"},
    {Call::Pwritev2, SYS_pwritev2, "pwritev2"},
    {Call::Kill, SYS_kill, "kill"},
    {Call::Tkill, SYS_tkill, "tkill"},
    {Call::Tgkill, SYS_tgkill, "tgkill"},
    {Call::RtSigqueueinfo, SYS_rt_sigqueueinfo, "rt_sigqueueinfo"},
    {Call::RtTgsigqueueinfo, SYS_rt_tgsigqueueinfo, "rt_tgsigqueueinfo"},
    {Call::RtSigaction, SYS_rt_sigaction, "rt_sigaction"},
    {Call::Nanosleep, SYS_nanosleep, "nanosleep"},
    {Call::ClockNanosleep, SYS_clock_nanosleep, "clock_nanosleep"},
    {Call::Pause, SYS_pause, "pause"},
    {Call::RtSigsuspend, SYS_rt_sigsuspend, "rt_sigsuspend"},
    {Call::Pselect6, SYS_pselect6, "pselect6"},
    {Call::Ppoll, SYS_ppoll, "ppoll"},
    {Call::Select, SYS_select, "select"},
    {Call::Poll, SYS_poll, "poll"},
    {Call::Wait4, SYS_wait4, "wait4"},
    {Call::Waitid, SYS_waitid, "waitid"},
    {Call::Read, SYS_read, "read"},
    {Call::RestartSyscall, SYS_restart_syscall, "restart_syscall"},
};
static_assert(sizeof kCalls / sizeof kCalls[0] == kCallCount);

Call call_of(std::uint64_t nr)
{
    for (const Entry &e : kCalls)
        if (e.nr >= 0 && static_cast<std::uint64_t>(e.nr) == nr)
            return e.call;
    return Call::Other;
}

}  // namespace

const char *call_name(Call c) { return kCalls[static_cast<int>(c)].name; }
int syscall_number(Call c) { return kCalls[static_cast<int>(c)].nr; }

bool read_syscall(pid_t tid, SyscallStop &out)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0)
        return false;
    out = SyscallStop{};
    // A 32-bit process's calls have other numbers; the filter lets them all pass.
    bool native = info.arch == AUDIT_ARCH_X86_64;
    switch (info.op) {
    case PTRACE_SYSCALL_INFO_ENTRY:
        out.op = SyscallStop::Op::Entry;
        if (native)
            out.call = call_of(info.entry.nr);
        std::memcpy(out.args, info.entry.args, sizeof out.args);
        break;
    case PTRACE_SYSCALL_INFO_SECCOMP:
        out.op = SyscallStop::Op::Seccomp;
        if (native)
            out.call = call_of(info.seccomp.nr);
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

KernelSigaction decode_sigaction(const unsigned char (&raw)[kKernelSigactionSize])
{
    // handler, flags, restorer, mask: eight bytes each.
    KernelSigaction sa;
    std::memcpy(&sa.handler, raw, 8);
    std::memcpy(&sa.flags, raw + 8, 8);
    return sa;
}

}  // namespace lifeline
