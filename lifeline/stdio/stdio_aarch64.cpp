// aarch64: the FILE layout and the debug registers of the stdio buffer view. The GNU C
// library's FILE is the same 64-bit layout as on x86-64.
#include "stdio/stdio_arch.h"
#include "stdio/stdio_view.h"

#include <asm/ptrace.h>
#include <cerrno>
#include <cstddef>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#if !defined(__aarch64__)
#error "this file is for aarch64; add stdio_ARCH.cpp for another architecture"
#endif

namespace lifeline::stdio {

namespace arch {

const FileLayout kFile{0, 32, 40, 56, 64, 112, 116, 104};
const unsigned kGlobDat = R_AARCH64_GLOB_DAT;
const char *const kLoader = "ld-linux-aarch64.so.1";

// A 32-bit arm program's registers are the smaller set.
bool native_process(pid_t tid, std::uint64_t *stack)
{
    user_pt_regs regs;
    iovec io{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) != 0 || io.iov_len != sizeof regs)
        return false;
    if (stack)
        *stack = regs.sp;
    return true;
}

}  // namespace arch

#if defined(__GLIBC__)
static_assert(offsetof(_IO_FILE, _flags) == 0 && offsetof(_IO_FILE, _IO_write_base) == 32 &&
              offsetof(_IO_FILE, _IO_write_ptr) == 40 && offsetof(_IO_FILE, _IO_buf_base) == 56 &&
              offsetof(_IO_FILE, _IO_buf_end) == 64 && offsetof(_IO_FILE, _fileno) == 112);
#endif

namespace {

// The ARM debug registers, as ptrace offers them: a set of watchpoints (NT_ARM_HW_WATCH)
// and one of breakpoints (NT_ARM_HW_BREAK), each an address and a control word. Slot i
// of the view is watchpoint i, or breakpoint i where set_break put one.
using Regs = user_hwdebug_state;

// Control: enable (bit 0), EL0 only (privilege 10 at bits 1-2), the access (bits 3-4:
// 00 execute, 10 store) and the bytes of the doubleword that count (bits 5-12).
constexpr std::uint32_t kStoreOfEight = 1u | (2u << 1) | (2u << 3) | (0xffu << 5);
constexpr std::uint32_t kExecution = 1u | (2u << 1) | (0x0fu << 5);

int get(pid_t tid, int set, Regs &r)
{
    r = Regs{};
    iovec io{&r, sizeof r};
    return ptrace(PTRACE_GETREGSET, tid, set, &io) == 0 ? 0 : errno;
}

// The kernel takes the slots up to the last one given.
int put(pid_t tid, int set, const Regs &r, int slot)
{
    iovec io{const_cast<Regs *>(&r), offsetof(Regs, dbg_regs) + (static_cast<std::size_t>(slot) + 1) * sizeof r.dbg_regs[0]};
    return ptrace(PTRACE_SETREGSET, tid, set, &io) == 0 ? 0 : errno;
}

// How many slots the processor offers: none on some machines (and under some
// hypervisors), and then the view goes without watchpoints.
int slots(const Regs &r) { return static_cast<int>(r.dbg_info & 0xff); }

int set(pid_t tid, int which, int slot, std::uint64_t addr, std::uint32_t ctrl)
{
    if (slot < 0 || slot >= kWatchSlots)
        return EINVAL;
    Regs r;
    if (int err = get(tid, which, r))
        return err;
    if (slot >= slots(r))
        return ENOSPC;
    // Disabled while its address changes, so it never fires on a half-made setting.
    r.dbg_regs[slot].ctrl = 0;
    if (int err = put(tid, which, r, slot))
        return err;
    r.dbg_regs[slot].addr = addr;
    r.dbg_regs[slot].ctrl = ctrl;
    return put(tid, which, r, slot);
}

int clear(pid_t tid, int which, int slot)
{
    Regs r;
    if (int err = get(tid, which, r))
        return err;
    if (slot >= slots(r))
        return 0;
    r.dbg_regs[slot] = {};
    return put(tid, which, r, slot);
}

}  // namespace

int set_watch(pid_t tid, int slot, std::uint64_t addr)
{
    return addr % 8 != 0 ? EINVAL : set(tid, NT_ARM_HW_WATCH, slot, addr, kStoreOfEight);
}

int set_break(pid_t tid, int slot, std::uint64_t addr)
{
    return addr % 4 != 0 ? EINVAL : set(tid, NT_ARM_HW_BREAK, slot, addr, kExecution);
}

int clear_watch(pid_t tid, int slot)
{
    if (slot < 0 || slot >= kWatchSlots)
        return EINVAL;
    int err = clear(tid, NT_ARM_HW_WATCH, slot);
    int berr = clear(tid, NT_ARM_HW_BREAK, slot);
    return err ? err : berr;
}

unsigned watch_hits(pid_t tid, const siginfo_t &si)
{
    if (si.si_signo != SIGTRAP || si.si_code != TRAP_HWBKPT)
        return 0;
    // No status register: the kernel reports the address that fired, the data's for a
    // watchpoint (somewhere in the store, which may begin below the doubleword), the
    // instruction's for a breakpoint.
    const auto at = reinterpret_cast<std::uint64_t>(si.si_addr);
    Regs r;
    if (get(tid, NT_ARM_HW_BREAK, r) == 0)
        for (int i = 0; i < std::min(slots(r), kWatchSlots); ++i)
            if ((r.dbg_regs[i].ctrl & 1) && r.dbg_regs[i].addr == at)
                return 1u << i;
    if (get(tid, NT_ARM_HW_WATCH, r) != 0)
        return 0;
    // The nearest enabled watchpoint, as the kernel picks the one to report.
    int best = -1;
    std::uint64_t best_distance = 0;
    for (int i = 0; i < std::min(slots(r), kWatchSlots); ++i) {
        if (!(r.dbg_regs[i].ctrl & 1))
            continue;
        const std::uint64_t lo = r.dbg_regs[i].addr, hi = lo + 8;
        const std::uint64_t d = at < lo ? lo - at : at >= hi ? at - hi + 1 : 0;
        if (best < 0 || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best < 0 ? 0 : 1u << best;
}

bool traps_before_store() { return true; }

int pause_watch(pid_t tid, unsigned slots_paused, bool paused)
{
    Regs r;
    if (int err = get(tid, NT_ARM_HW_WATCH, r))
        return err;
    int last = -1;
    for (int i = 0; i < std::min(slots(r), kWatchSlots); ++i) {
        if (!(slots_paused & (1u << i)) || r.dbg_regs[i].addr == 0)
            continue;
        r.dbg_regs[i].ctrl = paused ? 0 : kStoreOfEight;
        last = i;
    }
    return last < 0 ? 0 : put(tid, NT_ARM_HW_WATCH, r, last);
}

bool stepped(const siginfo_t &si) { return si.si_signo == SIGTRAP && si.si_code == TRAP_TRACE; }

std::uint64_t watch_address(const Buffer &b) { return b.file + arch::kFile.write_ptr; }

}  // namespace lifeline::stdio
