/*
 * Describes the traced system calls in one table, kCalls, and holds the functions that its rows
 * point to. call_of() searches the rows for a number, and call_info() uses the resulting Call as
 * an index, so the rows must follow the enum's order; two static assertions hold them to it. The
 * decoders copy what an event needs from the arguments into a CallState, and the may_block
 * functions tell whether this form of a call can suspend its process.
 */
#include "calls.h"

#include "blocked_call.h"
#include "registers.h"
#include "tracee.h"

#include <asm/unistd_64.h>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

namespace lifeline {

namespace {

// --- what each call's start records -------------------------------------------

void decode_execve(pid_t tid, const SyscallStop &s, CallState &c)
{
    // Read at the start, because a successful exec replaces the memory that holds these strings.
    c.path = read_string(tid, s.args[0], PATH_MAX);
    c.argv = read_argv(tid, s.args[1]);
}

// Makes a path relative to a directory descriptor readable by putting that directory before it.
// With descriptor 5 on /opt/tools, "run" becomes "/opt/tools/run"; an empty path with
// AT_EMPTY_PATH means the descriptor's own file, so the link's target stands alone.
void decode_execveat(pid_t tid, const SyscallStop &s, CallState &c)
{
    const std::uint64_t *a = s.args;
    c.path = read_string(tid, a[1], PATH_MAX);
    // The kernel takes an int here, so the upper half of the register is dropped; otherwise the
    // negative AT_FDCWD might not compare equal.
    int dirfd = static_cast<int>(a[0]);
    if (!c.path.starts_with("/") && dirfd != AT_FDCWD) {
        std::string dir = read_link(proc_path(tid, "fd/") + std::to_string(dirfd));
        // If the link cannot be read, the path stays as the program gave it.
        if (!dir.empty())
            c.path = c.path.empty() && (a[4] & AT_EMPTY_PATH) ? dir : dir + "/" + c.path;
    }
    c.argv = read_argv(tid, a[2]);
}

// vfork has no flags argument, so it gets the flags of the equivalent clone; exit_signal keeps its
// default, SIGCHLD.
void decode_vfork(pid_t, const SyscallStop &, CallState &c) { c.flags = CLONE_VFORK | CLONE_VM; }

void decode_clone(pid_t, const SyscallStop &s, CallState &c)
{
    c.flags = clone_flags(s);
    // The low byte of the flags is the exit signal: 0x1200011 gives 0x11, which is 17, SIGCHLD.
    // Zero means that no signal is sent.
    c.exit_signal = c.flags & CSIGNAL;
}

void decode_clone3(pid_t tid, const SyscallStop &s, CallState &c)
{
    // struct clone_args: flags first, exit_signal fifth.
    std::uint64_t args[5] = {};
    // If the read fails, flags stay 0 and the exit signal stays SIGCHLD.
    if (read_value(tid, s.args[0], args)) {
        c.flags = args[0];
        c.exit_signal = args[4];
    }
}

void decode_sigaction_call(pid_t tid, const SyscallStop &s, CallState &c)
{
    unsigned char raw[kKernelSigactionSize];
    // A null address only queries the present action, so has_action stays false, as it does when
    // the read fails.
    if (s.args[1] != 0 && read_value(tid, s.args[1], raw)) {
        c.has_action = true;
        c.action = decode_sigaction(raw);
    }
}

// --- which forms of a blocking call may block ---------------------------------

bool read_may_block(pid_t pid, pid_t, const SyscallStop &) { return !input_ready(pid); }
bool wait4_may_block(pid_t, pid_t, const SyscallStop &s) { return (s.args[2] & WNOHANG) == 0; }
bool waitid_may_block(pid_t, pid_t, const SyscallStop &s) { return (s.args[3] & WNOHANG) == 0; }
// The timeout is an int in the low half of the register: 0 returns at once, and a negative one
// waits without limit.
bool poll_may_block(pid_t, pid_t, const SyscallStop &s) { return static_cast<int>(s.args[2]) != 0; }
bool ppoll_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[2]); }
// Serves both select and pselect6, which pass the address of their timeout as the fifth argument.
bool select_may_block(pid_t, pid_t tid, const SyscallStop &s) { return !zero_timeout(tid, s.args[4]); }

constexpr auto No = Blocks::No;
constexpr auto Maybe = Blocks::Maybe;
constexpr auto Always = Blocks::Always;

// In the order of the enum, so that a call's row is at its own index.
// Numbers: x86-64.
constexpr CallInfo kCalls[] = {
    {Call::Other, "?", {-1}, Group::None, No, nullptr, nullptr},
    {Call::Execve, "execve", {__NR_execve}, Group::Exec, No, decode_execve, nullptr},
    {Call::Execveat, "execveat", {__NR_execveat}, Group::Exec, No, decode_execveat, nullptr},
    {Call::Fork, "fork", {__NR_fork}, Group::Fork, No, nullptr, nullptr},
    {Call::Vfork, "vfork", {__NR_vfork}, Group::Fork, No, decode_vfork, nullptr},
    {Call::Clone, "clone", {__NR_clone}, Group::Fork, No, decode_clone, nullptr},
    {Call::Clone3, "clone3", {__NR_clone3}, Group::Fork, No, decode_clone3, nullptr},
    {Call::Write, "write", {__NR_write}, Group::Write, No, nullptr, nullptr},
    {Call::Writev, "writev", {__NR_writev}, Group::Write, No, nullptr, nullptr},
    {Call::Pwrite64, "pwrite64", {__NR_pwrite64}, Group::Write, No, nullptr, nullptr},
    {Call::Pwritev, "pwritev", {__NR_pwritev}, Group::Write, No, nullptr, nullptr},
    {Call::Pwritev2, "pwritev2", {__NR_pwritev2}, Group::Write, No, nullptr, nullptr},
    {Call::Kill, "kill", {__NR_kill}, Group::Send, No, nullptr, nullptr},
    {Call::Tkill, "tkill", {__NR_tkill}, Group::Send, No, nullptr, nullptr},
    {Call::Tgkill, "tgkill", {__NR_tgkill}, Group::Send, No, nullptr, nullptr},
    {Call::RtSigqueueinfo, "rt_sigqueueinfo", {__NR_rt_sigqueueinfo}, Group::Send, No, nullptr, nullptr},
    {Call::RtTgsigqueueinfo, "rt_tgsigqueueinfo", {__NR_rt_tgsigqueueinfo}, Group::Send, No, nullptr, nullptr},
    {Call::RtSigaction, "rt_sigaction", {__NR_rt_sigaction}, Group::Action, No, decode_sigaction_call, nullptr},
    {Call::Nanosleep, "nanosleep", {__NR_nanosleep}, Group::Block, Always, nullptr, nullptr},
    {Call::ClockNanosleep, "clock_nanosleep", {__NR_clock_nanosleep}, Group::Block, Always, nullptr, nullptr},
    {Call::Pause, "pause", {__NR_pause}, Group::Block, Always, nullptr, nullptr},
    {Call::RtSigsuspend, "rt_sigsuspend", {__NR_rt_sigsuspend}, Group::Block, Always, nullptr, nullptr},
    {Call::Pselect6, "pselect6", {__NR_pselect6}, Group::Block, Maybe, nullptr, select_may_block},
    {Call::Ppoll, "ppoll", {__NR_ppoll}, Group::Block, Maybe, nullptr, ppoll_may_block},
    {Call::Select, "select", {__NR_select}, Group::Block, Maybe, nullptr, select_may_block},
    {Call::Poll, "poll", {__NR_poll}, Group::Block, Maybe, nullptr, poll_may_block},
    {Call::Wait4, "wait4", {__NR_wait4}, Group::Block, Maybe, nullptr, wait4_may_block},
    {Call::Waitid, "waitid", {__NR_waitid}, Group::Block, Maybe, nullptr, waitid_may_block},
    {Call::Read, "read", {__NR_read}, Group::Block, Maybe, nullptr, read_may_block},
    {Call::RestartSyscall, "restart_syscall", {__NR_restart_syscall}, Group::None, No, nullptr, nullptr},
    // Stopped only in the forms that touch descriptors 0-2 (filter.cpp).
    {Call::Close, "close", {__NR_close}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Dup2, "dup2", {__NR_dup2}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Dup3, "dup3", {__NR_dup3}, Group::Descriptors, No, nullptr, nullptr},
    {Call::CloseRange, "close_range", {__NR_close_range}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Fcntl, "fcntl", {__NR_fcntl}, Group::Descriptors, No, nullptr, nullptr},
    {Call::Unshare, "unshare", {__NR_unshare}, Group::Descriptors, No, nullptr, nullptr},
    {Call::IoUringSetup, "io_uring_setup", {__NR_io_uring_setup}, Group::Descriptors, No, nullptr, nullptr},
};
// A value added to the enum before its last one without a row here, or a row without a value,
// stops the build.
static_assert(sizeof kCalls / sizeof kCalls[0] == kCallCount);

// Checks each row against its index. If the rows of Waitid and Read were swapped,
// call_info(Call::Read) would hand out waitid's name and test.
constexpr bool in_enum_order()
{
    for (int i = 0; i < kCallCount; ++i)
        if (static_cast<int>(kCalls[i].call) != i)
            return false;
    return true;
}
static_assert(in_enum_order());

}  // namespace

// No search and no range check: c has to be one of the enum's named values.
const CallInfo &call_info(Call c) { return kCalls[static_cast<int>(c)]; }

Call call_of(Arch arch, std::uint64_t nr)
{
    for (const CallInfo &e : kCalls) {
        int n = e.nr[static_cast<int>(arch)];
        // Zero is a real number, that of read, so only negative entries are passed over. Without
        // that test, -1 turned unsigned would match a number with all bits set.
        if (n >= 0 && static_cast<std::uint64_t>(n) == nr)
            return e.call;
    }
    return Call::Other;
}

}  // namespace lifeline
