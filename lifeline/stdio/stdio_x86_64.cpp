// x86-64: the FILE layout and the debug registers of the stdio buffer view.
#include "stdio/stdio_arch.h"
#include "stdio/stdio_view.h"

#include <cerrno>
#include <cstddef>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#if !defined(__x86_64__)
#error "this file is for x86-64; add stdio_ARCH.cpp for another architecture"
#endif

namespace lifeline::stdio {

namespace arch {

const FileLayout kFile{0, 32, 40, 56, 64, 112, 116, 104};
const unsigned kGlobDat = R_X86_64_GLOB_DAT;
const char *const kLoader = "ld-linux-x86-64.so.2";

// An i386 program's registers are the smaller set.
bool native_process(pid_t tid, std::uint64_t *stack)
{
    user_regs_struct regs;
    iovec io{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) != 0 || io.iov_len != sizeof regs)
        return false;
    if (stack)
        *stack = regs.rsp;
    return true;
}

}  // namespace arch

// The C library this is built against has the same layout: a check on the numbers above.
#if defined(__GLIBC__)
static_assert(offsetof(_IO_FILE, _flags) == 0 && offsetof(_IO_FILE, _IO_write_base) == 32 &&
              offsetof(_IO_FILE, _IO_write_ptr) == 40 && offsetof(_IO_FILE, _IO_buf_base) == 56 &&
              offsetof(_IO_FILE, _IO_buf_end) == 64 && offsetof(_IO_FILE, _fileno) == 112 &&
              offsetof(_IO_FILE, _chain) == 104);
#endif

namespace {

constexpr unsigned long kStatus = 6, kControl = 7;

unsigned long debugreg(unsigned long i) { return offsetof(struct user, u_debugreg) + i * sizeof(long); }

int peek(pid_t tid, unsigned long reg, unsigned long &out)
{
    errno = 0;
    long v = ptrace(PTRACE_PEEKUSER, tid, debugreg(reg), 0);
    if (errno != 0)
        return errno;
    out = static_cast<unsigned long>(v);
    return 0;
}

int poke(pid_t tid, unsigned long reg, unsigned long value)
{
    return ptrace(PTRACE_POKEUSER, tid, debugreg(reg), value) == 0 ? 0 : errno;
}

// DR7: local enable at bit 2i; at 16 + 4i two bits of condition (01: data writes)
// and two of length (10: eight bytes).
unsigned long control_bits(int slot) { return (1ul << (2 * slot)) | (0xful << (16 + 4 * slot)); }
unsigned long write_of_eight(int slot) { return (1ul << (2 * slot)) | (0x9ul << (16 + 4 * slot)); }
// Condition and length 00: before the instruction at the address runs.
unsigned long execution(int slot) { return 1ul << (2 * slot); }

int set(pid_t tid, int slot, std::uint64_t addr, unsigned long how)
{
    if (slot < 0 || slot >= kWatchSlots)
        return EINVAL;
    unsigned long dr7 = 0;
    if (int err = peek(tid, kControl, dr7))
        return err;
    // Disabled while its address changes, so it never fires on a half-made setting.
    dr7 &= ~control_bits(slot);
    if (int err = poke(tid, kControl, dr7))
        return err;
    if (int err = poke(tid, static_cast<unsigned long>(slot), addr))
        return err;
    return poke(tid, kControl, dr7 | how);
}

}  // namespace

int set_watch(pid_t tid, int slot, std::uint64_t addr)
{
    return addr % 8 != 0 ? EINVAL : set(tid, slot, addr, write_of_eight(slot));
}

int set_break(pid_t tid, int slot, std::uint64_t addr) { return set(tid, slot, addr, execution(slot)); }

int clear_watch(pid_t tid, int slot)
{
    if (slot < 0 || slot >= kWatchSlots)
        return EINVAL;
    unsigned long dr7 = 0;
    if (int err = peek(tid, kControl, dr7))
        return err;
    if (int err = poke(tid, kControl, dr7 & ~control_bits(slot)))
        return err;
    return poke(tid, static_cast<unsigned long>(slot), 0);
}

unsigned watch_hits(pid_t tid, const siginfo_t &si)
{
    if (si.si_signo != SIGTRAP || si.si_code != TRAP_HWBKPT)
        return 0;
    unsigned long dr6 = 0;
    if (peek(tid, kStatus, dr6) != 0)
        return 0;
    poke(tid, kStatus, 0);
    return static_cast<unsigned>(dr6 & 0xf);
}

bool traps_before_store() { return false; }
int pause_watch(pid_t, unsigned, bool) { return ENOTSUP; }
bool stepped(const siginfo_t &) { return false; }

std::uint64_t watch_address(const Buffer &b) { return b.file + arch::kFile.write_ptr; }

}  // namespace lifeline::stdio
