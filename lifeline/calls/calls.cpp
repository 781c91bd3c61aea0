#include "calls/calls.h"

#include "calls/call_state.h"
#include "calls/registers.h"
#include "calls/tracee.h"
#include "calls/tracee_memory.h"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

namespace lifeline {

namespace {

// --- what each call's start records -------------------------------------------

void decode_execve(pid_t tid, const SyscallStop &s, CallState &c)
{
    c.path = TraceeMemory(tid).string(RemoteAddr(s.args[0]), PATH_MAX, nullptr, &c.unread);
    c.argv = read_argv(tid, s.arch, s.args[1], &c.unread, &c.argc);
}

void decode_execveat(pid_t tid, const SyscallStop &s, CallState &c)
{
    const std::uint64_t *a = s.args;
    c.path = TraceeMemory(tid).string(RemoteAddr(a[1]), PATH_MAX, nullptr, &c.unread);
    int dirfd = static_cast<int>(a[0]);
    if (!c.path.starts_with("/") && dirfd != AT_FDCWD) {
        std::string dir = read_link(proc_path(tid, "fd/") + std::to_string(dirfd));
        if (!dir.empty())
            c.path = c.path.empty() && (a[4] & AT_EMPTY_PATH) ? dir : dir + "/" + c.path;
    }
    c.argv = read_argv(tid, s.arch, a[2], &c.unread, &c.argc);
}

void decode_vfork(pid_t, const SyscallStop &, CallState &c) { c.flags = CLONE_VFORK | CLONE_VM; }

void decode_clone(pid_t tid, const SyscallStop &s, CallState &c)
{
    c.flags = clone_flags(s);
    c.exit_signal = c.flags & CSIGNAL;
    if (c.flags & CLONE_UNTRACED)
        c.untraced = set_clone_flags(tid, s, c.flags & ~std::uint64_t{CLONE_UNTRACED});
}

void decode_clone3(pid_t tid, const SyscallStop &s, CallState &c)
{
    // struct clone_args, of 64-bit fields on every architecture: flags first, exit_signal fifth.
    std::uint64_t args[5] = {};
    if (TraceeMemory(tid).read(RemotePtr<decltype(args)>(s.args[0]), args)) {
        c.flags = args[0];
        c.exit_signal = args[4];
        if (c.flags & CLONE_UNTRACED)
            c.untraced = write_word(tid, s.args[0], c.flags & ~std::uint64_t{CLONE_UNTRACED});
    }
}

void decode_sigaction_call(pid_t tid, const SyscallStop &s, CallState &c)
{
    unsigned char raw[kKernelSigactionSize] = {};
    std::size_t size = sigaction_size(s.arch, s.call);
    if (auto r = RemoteRange::of(RemoteAddr(s.args[1]), size); r && TraceeMemory(tid).read(*r, raw)) {
        c.has_action = true;
        c.action = decode_sigaction(s.arch, s.call, raw);
    }
}

// i386's signal: the handler is the argument, and the kernel adds these flags.
void decode_signal(pid_t, const SyscallStop &s, CallState &c)
{
    c.has_action = true;
    c.action = {s.args[1], SA_RESETHAND | SA_NODEFER};
}

// --- which forms of a blocking call may block ---------------------------------

bool read_may_block(pid_t pid, pid_t, const SyscallStop &) { return !input_ready(pid); }
bool wait4_may_block(pid_t, pid_t, const SyscallStop &s) { return (s.args[2] & WNOHANG) == 0; }
bool waitid_may_block(pid_t, pid_t, const SyscallStop &s) { return (s.args[3] & WNOHANG) == 0; }
bool poll_may_block(pid_t, pid_t, const SyscallStop &s) { return static_cast<int>(s.args[2]) != 0; }
// The timeout: of the architecture's longs, or of 64-bit fields for the time64 calls of i386.
bool ppoll_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[2], word_size(s.arch)); }
bool ppoll64_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[2], 8); }
bool select_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[4], word_size(s.arch)); }
bool select64_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[4], 8); }
// i386's first select: one argument, a block of the five of the later select.
bool old_select_may_block(pid_t, pid_t tid, const SyscallStop &s)
{
    std::uint32_t args[5];
    return !TraceeMemory(tid).read(RemotePtr<decltype(args)>(s.args[0]), args) || !zero_timeout(tid, args[4], 4);
}

constexpr auto No = Blocks::No;
constexpr auto Maybe = Blocks::Maybe;
constexpr auto Always = Blocks::Always;

// In the order of the enum, so that a call's row is at its own index.
// Numbers: x86-64 (<asm/unistd_64.h>), i386 (<asm/unistd_32.h>) and aarch64 (<asm/unistd.h>
// there, the generic table: no fork, dup2, poll or pause), written out, as each build has
// one architecture's header only; the unit tests hold them to the headers and to libseccomp's.
constexpr CallInfo kCalls[] = {
    {Call::Other, "?", {-1, -1}, Group::None, No, nullptr, nullptr},
    {Call::Execve, "execve", {59, 11, 221}, Group::Exec, No, decode_execve, nullptr},
    {Call::Execveat, "execveat", {322, 358, 281}, Group::Exec, No, decode_execveat, nullptr},
    {Call::Fork, "fork", {57, 2, -1}, Group::Fork, No, nullptr, nullptr},
    {Call::Vfork, "vfork", {58, 190, -1}, Group::Fork, No, decode_vfork, nullptr},
    {Call::Clone, "clone", {56, 120, 220}, Group::Fork, No, decode_clone, nullptr},
    {Call::Clone3, "clone3", {435, 435, 435}, Group::Fork, No, decode_clone3, nullptr},
    {Call::Write, "write", {1, 4, 64}, Group::Write, No, nullptr, nullptr},
    {Call::Writev, "writev", {20, 146, 66}, Group::Write, No, nullptr, nullptr},
    {Call::Pwrite64, "pwrite64", {18, 181, 68}, Group::Write, No, nullptr, nullptr},
    {Call::Pwritev, "pwritev", {296, 334, 70}, Group::Write, No, nullptr, nullptr},
    {Call::Pwritev2, "pwritev2", {328, 379, 287}, Group::Write, No, nullptr, nullptr},
    // Bytes moved into a descriptor without write: from another descriptor, or (vmsplice,
    // the sends) from the caller's memory.
    {Call::CopyFileRange, "copy_file_range", {326, 377, 285}, Group::Write, No, nullptr, nullptr},
    {Call::Sendfile, "sendfile", {40, 187, 71}, Group::Write, No, nullptr, nullptr},
    {Call::Sendfile64, "sendfile64", {-1, 239, -1}, Group::Write, No, nullptr, nullptr},
    {Call::Splice, "splice", {275, 313, 76}, Group::Write, No, nullptr, nullptr},
    {Call::Vmsplice, "vmsplice", {278, 316, 75}, Group::Write, No, nullptr, nullptr},
    {Call::Tee, "tee", {276, 315, 77}, Group::Write, No, nullptr, nullptr},
    {Call::Sendto, "sendto", {44, 369, 206}, Group::Write, No, nullptr, nullptr},
    {Call::Sendmsg, "sendmsg", {46, 370, 211}, Group::Write, No, nullptr, nullptr},
    {Call::Sendmmsg, "sendmmsg", {307, 345, 269}, Group::Write, No, nullptr, nullptr},
    // Stopped only for its sends, each seen as the call it stands for (as_socket_call).
    {Call::Socketcall, "socketcall", {-1, 102, -1}, Group::Write, No, nullptr, nullptr},
    {Call::Kill, "kill", {62, 37, 129}, Group::Send, No, nullptr, nullptr},
    {Call::Tkill, "tkill", {200, 238, 130}, Group::Send, No, nullptr, nullptr},
    {Call::Tgkill, "tgkill", {234, 270, 131}, Group::Send, No, nullptr, nullptr},
    {Call::RtSigqueueinfo, "rt_sigqueueinfo", {129, 178, 138}, Group::Send, No, nullptr, nullptr},
    {Call::RtTgsigqueueinfo, "rt_tgsigqueueinfo", {297, 335, 240}, Group::Send, No, nullptr, nullptr},
    {Call::RtSigaction, "rt_sigaction", {13, 174, 134}, Group::Action, No, decode_sigaction_call, nullptr},
    {Call::Sigaction, "sigaction", {-1, 67, -1}, Group::Action, No, decode_sigaction_call, nullptr},
    {Call::Signal, "signal", {-1, 48, -1}, Group::Action, No, decode_signal, nullptr},
    {Call::Nanosleep, "nanosleep", {35, 162, 101}, Group::Block, Always, nullptr, nullptr},
    {Call::ClockNanosleep, "clock_nanosleep", {230, 267, 115}, Group::Block, Always, nullptr, nullptr},
    {Call::ClockNanosleepTime64, "clock_nanosleep_time64", {-1, 407, -1}, Group::Block, Always, nullptr, nullptr},
    {Call::Pause, "pause", {34, 29, -1}, Group::Block, Always, nullptr, nullptr},
    {Call::RtSigsuspend, "rt_sigsuspend", {130, 179, 133}, Group::Block, Always, nullptr, nullptr},
    {Call::Sigsuspend, "sigsuspend", {-1, 72, -1}, Group::Block, Always, nullptr, nullptr},
    {Call::Pselect6, "pselect6", {270, 308, 72}, Group::Block, Maybe, nullptr, select_may_block},
    {Call::Pselect6Time64, "pselect6_time64", {-1, 413, -1}, Group::Block, Maybe, nullptr, select64_may_block},
    {Call::Ppoll, "ppoll", {271, 309, 73}, Group::Block, Maybe, nullptr, ppoll_may_block},
    {Call::PpollTime64, "ppoll_time64", {-1, 414, -1}, Group::Block, Maybe, nullptr, ppoll64_may_block},
    // i386's _newselect is the select of the others.
    {Call::Select, "select", {23, 142, -1}, Group::Block, Maybe, nullptr, select_may_block},
    {Call::OldSelect, "old_select", {-1, 82, -1}, Group::Block, Maybe, nullptr, old_select_may_block},
    {Call::Poll, "poll", {7, 168, -1}, Group::Block, Maybe, nullptr, poll_may_block},
    {Call::Wait4, "wait4", {61, 114, 260}, Group::Block, Maybe, nullptr, wait4_may_block},
    {Call::Waitid, "waitid", {247, 284, 95}, Group::Block, Maybe, nullptr, waitid_may_block},
    // i386's waitpid: wait4's first three arguments.
    {Call::Waitpid, "waitpid", {-1, 7, -1}, Group::Block, Maybe, nullptr, wait4_may_block},
    {Call::Read, "read", {0, 3, 63}, Group::Block, Maybe, nullptr, read_may_block},
    {Call::RestartSyscall, "restart_syscall", {219, 0, 128}, Group::None, No, nullptr, nullptr},
    // Stopped only in the forms that touch descriptors 0-2 (filter.cpp).
    {Call::Close, "close", {3, 6, 57}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Dup2, "dup2", {33, 63, -1}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Dup3, "dup3", {292, 330, 24}, Group::Descriptors, No, nullptr, nullptr},
    {Call::CloseRange, "close_range", {436, 436, 436}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Unshare, "unshare", {272, 310, 97}, Group::Descriptors, No, nullptr, nullptr},
    {Call::IoUringSetup, "io_uring_setup", {425, 425, 425}, Group::Descriptors, No, nullptr, nullptr},
};
static_assert(sizeof kCalls / sizeof kCalls[0] == kCallCount);

// A row with fewer numbers than columns gets 0s: no call here has 0 on aarch64.
constexpr bool every_column_given()
{
    for (int i = 1; i < kCallCount; ++i)
        if (kCalls[i].nr[static_cast<int>(Arch::AArch64)] == 0)
            return false;
    return true;
}
static_assert(every_column_given(), "a row of the call table without its aarch64 number (-1 for none)");

constexpr bool in_enum_order()
{
    for (int i = 0; i < kCallCount; ++i)
        if (static_cast<int>(kCalls[i].call) != i)
            return false;
    return true;
}
static_assert(in_enum_order());

}  // namespace

const CallInfo &call_info(Call c) { return kCalls[static_cast<int>(c)]; }

void put_back_untraced(pid_t tid, const CallState &c, bool child)
{
    if (!c.untraced)
        return;
    if (c.call == Call::Clone) {
        if (clone_flags_outlive_call(c.entry.arch))
            set_clone_flags(tid, c.entry, c.flags);
        return;
    }
    // A child that shares the memory has it back from its creator.
    if (child && (c.flags & CLONE_VM))
        return;
    // Only while it holds what was written there: the caller may have used the memory since.
    std::uint64_t now = 0;
    if (TraceeMemory(tid).read(RemotePtr<std::uint64_t>(c.entry.args[0]), now) && now == (c.flags & ~std::uint64_t{CLONE_UNTRACED}))
        write_word(tid, c.entry.args[0], c.flags);
}

int written_fd(const SyscallStop &s)
{
    switch (s.call) {
    case Call::CopyFileRange:
    case Call::Splice:
        return static_cast<int>(s.args[2]);
    case Call::Tee:
        return static_cast<int>(s.args[1]);
    default:
        return static_cast<int>(s.args[0]);
    }
}

int source_fd(const SyscallStop &s)
{
    switch (s.call) {
    case Call::CopyFileRange:
    case Call::Splice:
    case Call::Tee:
        return static_cast<int>(s.args[0]);
    case Call::Sendfile:
    case Call::Sendfile64:
        return static_cast<int>(s.args[1]);
    default:
        return -1;
    }
}

bool as_socket_call(pid_t tid, SyscallStop &s)
{
    // <linux/net.h>: the call's number, then a pointer to its arguments, 32-bit each.
    constexpr std::uint64_t kSend = 9, kSendto = 11, kSendmsg = 16, kSendmmsg = 20;
    const std::uint64_t which = s.args[0];
    Call call = which == kSend || which == kSendto ? Call::Sendto
                : which == kSendmsg                ? Call::Sendmsg
                : which == kSendmmsg               ? Call::Sendmmsg
                                                   : Call::Other;
    // send has no address: sendto's last two arguments are none.
    const std::size_t count = which == kSend ? 4 : which == kSendto ? 6 : which == kSendmsg ? 3 : 4;
    std::uint32_t args[6] = {};
    auto r = RemoteRange::of(RemoteAddr(s.args[1]), count * sizeof args[0]);
    if (call == Call::Other || !r || !TraceeMemory(tid).read(*r, args))
        return false;
    s.call = call;
    for (std::size_t i = 0; i < 6; ++i)
        s.args[i] = args[i];
    return true;
}

Call call_of(Arch arch, std::uint64_t nr)
{
    for (const CallInfo &e : kCalls) {
        int n = e.nr[static_cast<int>(arch)];
        if (n >= 0 && static_cast<std::uint64_t>(n) == nr)
            return e.call;
    }
    return Call::Other;
}

}  // namespace lifeline
