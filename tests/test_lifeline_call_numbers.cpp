// The call table's columns, held to libseccomp's tables of every architecture, and on
// x86-64 the i386 column to the kernel's header too.
#include "calls/calls.h"

#include <gtest/gtest.h>
#include <seccomp.h>
#include <string>

using namespace lifeline;

// Checks the table of call numbers both ways: a call's number must be the one an outside source
// gives, and looking that number up must lead back to the call. The first case walks the table for
// three architectures against libseccomp. The second, on x86-64 builds alone, holds the i386
// column to the constants of <asm/unistd_32.h>, which covers the send calls that the first may
// pass over. That header replaces the native numbers, so anything added below it sees i386's.
TEST(LifelineCallTable, EveryColumnIsItsArchitecturesNumbers)
{
    const struct {
        Arch arch;
        std::uint32_t token;
        const char *name;
    } columns[] = {{Arch::X86_64, SCMP_ARCH_X86_64, "x86-64"}, {Arch::I386, SCMP_ARCH_X86, "i386"},
                   {Arch::AArch64, SCMP_ARCH_AARCH64, "aarch64"}};
    for (const auto &col : columns) {
        // Entry 0 is left out but is part of kCallCount, hence the "- 1" in the second case's row
        // count.
        for (int i = 1; i < kCallCount; ++i) {
            const Call call = static_cast<Call>(i);
            std::string name = call_name(call);
            // i386's select is the others' _newselect; its old one has the name.
            if (col.arch == Arch::I386 && call == Call::Select)
                name = "_newselect";
            else if (col.arch == Arch::I386 && call == Call::OldSelect)
                name = "select";
            SCOPED_TRACE(std::string(col.name) + " " + name);
            // Negative both for a name libseccomp does not know and for one that has no real
            // number on this architecture.
            const int want = seccomp_syscall_resolve_name_arch(col.token, name.c_str());
            // The enumerator is the index, so Arch's order and the order of the nr columns have to
            // stay the same.
            const int nr = call_info(call).nr[static_cast<int>(col.arch)];
            if (nr < 0) {
                EXPECT_LT(want, 0) << "the table says the architecture has no such call";
                continue;
            }
            // libseccomp names i386's direct socket calls by numbers of its own, for
            // socketcall's sake: the kernel's header holds those below.
            if (col.arch == Arch::I386 && want < 0 &&
                (call == Call::Sendto || call == Call::Sendmsg || call == Call::Sendmmsg))
                continue;
            EXPECT_EQ(nr, want);
            // The way back is a lookup of its own: on i386, 4 has to give Call::Write.
            EXPECT_EQ(call_of(col.arch, static_cast<std::uint64_t>(nr)), call);
        }
    }
}

#if defined(__x86_64__)
// Last: the native header, which other headers bring in, defines the same names with
// other numbers, and a system header's redefinition passes without a word.
#include <asm/unistd_32.h>
// write is 4 on i386 and 1 on x86-64, so this one name shows which header came last, and a wrong
// order stops the build.
static_assert(__NR_write == 4, "<asm/unistd_32.h> must come after every other header");

TEST(LifelineCallTable, TheI386NumbersAreTheKernels)
{
    // The names cross at select: Call::Select goes with __NR__newselect, and Call::OldSelect with
    // __NR_select.
    const struct {
        Call call;
        int nr;
    } rows[] = {
        {Call::Execve, __NR_execve}, {Call::Execveat, __NR_execveat},
        {Call::Fork, __NR_fork}, {Call::Vfork, __NR_vfork}, {Call::Clone, __NR_clone}, {Call::Clone3, __NR_clone3},
        {Call::Write, __NR_write}, {Call::Writev, __NR_writev}, {Call::Pwrite64, __NR_pwrite64},
        {Call::Pwritev, __NR_pwritev}, {Call::Pwritev2, __NR_pwritev2},
        {Call::CopyFileRange, __NR_copy_file_range}, {Call::Sendfile, __NR_sendfile},
        {Call::Sendfile64, __NR_sendfile64}, {Call::Splice, __NR_splice}, {Call::Vmsplice, __NR_vmsplice},
        {Call::Tee, __NR_tee}, {Call::Sendto, __NR_sendto}, {Call::Sendmsg, __NR_sendmsg},
        {Call::Sendmmsg, __NR_sendmmsg}, {Call::Socketcall, __NR_socketcall},
        {Call::Kill, __NR_kill}, {Call::Tkill, __NR_tkill}, {Call::Tgkill, __NR_tgkill},
        {Call::RtSigqueueinfo, __NR_rt_sigqueueinfo}, {Call::RtTgsigqueueinfo, __NR_rt_tgsigqueueinfo},
        {Call::RtSigaction, __NR_rt_sigaction}, {Call::Sigaction, __NR_sigaction}, {Call::Signal, __NR_signal},
        {Call::Nanosleep, __NR_nanosleep}, {Call::ClockNanosleep, __NR_clock_nanosleep},
        {Call::ClockNanosleepTime64, __NR_clock_nanosleep_time64}, {Call::Pause, __NR_pause},
        {Call::RtSigsuspend, __NR_rt_sigsuspend}, {Call::Sigsuspend, __NR_sigsuspend},
        {Call::Pselect6, __NR_pselect6}, {Call::Pselect6Time64, __NR_pselect6_time64},
        {Call::Ppoll, __NR_ppoll}, {Call::PpollTime64, __NR_ppoll_time64},
        {Call::Select, __NR__newselect}, {Call::OldSelect, __NR_select}, {Call::Poll, __NR_poll},
        {Call::Wait4, __NR_wait4}, {Call::Waitid, __NR_waitid}, {Call::Waitpid, __NR_waitpid},
        {Call::Read, __NR_read}, {Call::RestartSyscall, __NR_restart_syscall},
        {Call::Close, __NR_close}, {Call::Dup2, __NR_dup2}, {Call::Dup3, __NR_dup3},
        {Call::CloseRange, __NR_close_range},
        {Call::Unshare, __NR_unshare}, {Call::IoUringSetup, __NR_io_uring_setup},
    };
    // A call added to the table stops the build until it has a row here.
    static_assert(sizeof rows / sizeof rows[0] == kCallCount - 1, "a row of the table without its number here");
    for (const auto &r : rows) {
        SCOPED_TRACE(call_name(r.call));
        EXPECT_EQ(call_info(r.call).nr[static_cast<int>(Arch::I386)], r.nr);
        EXPECT_EQ(call_of(Arch::I386, static_cast<std::uint64_t>(r.nr)), r.call);
    }
}
#endif
