// The stdio buffer view against a program that lies about itself: each structure the
// view reads (auxiliary vector, program headers, dynamic section, the loader's list,
// the C library's hash table and notes, a FILE, a stream pointer) is corrupted in the
// traced fixture, from a table of seeds, and the view must neither crash nor take
// longer than its bound, and say why where it gives up.
#include "proctest.h"
#include "traced.h"
#include "calls/tracee_memory.h"
#include "stdio/loaded_image.h"
#include "stdio/stdio_arch.h"
#include "stdio/stdio_view.h"

#include <chrono>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <unistd.h>

using proctest::read_file;
using proctest::Traced;
using lifeline::RemoteAddr;
using lifeline::RemotePtr;
using lifeline::RemoteRange;
using lifeline::TraceeMemory;
namespace sv = lifeline::stdio;
namespace image = lifeline::stdio::image;

namespace {

const std::string kSteps = STDIO_STEPS;

enum class Part { Auxv, Headers, Dynamic, LoaderList, Hash, Notes, File, Pointer };
const char *part_name(Part p)
{
    constexpr const char *names[] = {"auxiliary vector", "program headers", "dynamic section", "loader's list",
                                     "hash table", "notes", "FILE", "stream pointer"};
    return names[static_cast<int>(p)];
}
constexpr Part kParts[] = {Part::Auxv, Part::Headers, Part::Dynamic, Part::LoaderList,
                           Part::Hash, Part::Notes, Part::File, Part::Pointer};

// Where a part lies in the stopped fixture; size 0 when it cannot be found.
struct Region {
    std::uint64_t at = 0, size = 0;
};

std::uint64_t word_of(const std::string &s, std::size_t at)
{
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

// The vector on the new stack, at the exec stop.
Region stack_auxv(pid_t pid)
{
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0)
        return {};
#if defined(__aarch64__)
    const std::uint64_t sp = regs.sp;
#else
    const std::uint64_t sp = regs.rsp;
#endif
    const TraceeMemory mem(pid);
    std::uint64_t w[4096];
    const std::size_t n = mem.read_some(*RemoteRange::array(RemotePtr<std::uint64_t>(sp), 4096), w) / 8;
    std::size_t i = 1 + (n ? w[0] : 0) + 1;
    while (i < n && w[i] != 0)
        ++i;
    const std::size_t from = ++i;
    while (i + 1 < n && w[i] != AT_NULL)
        i += 2;
    return i + 1 < n ? Region{sp + from * 8, (i + 2 - from) * 8} : Region{};
}

// The rest, once the C library is loaded and the view has found the streams.
Region find(Part part, pid_t pid, sv::View &view, const sv::Snapshot &s)
{
    const TraceeMemory mem(pid);
    const std::string auxv = read_file("/proc/" + std::to_string(pid) + "/auxv");
    std::uint64_t phdr = 0, phnum = 0;
    for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
        if (word_of(auxv, at) == AT_PHDR)
            phdr = word_of(auxv, at + 8);
        if (word_of(auxv, at) == AT_PHNUM)
            phnum = word_of(auxv, at + 8);
    }
    const image::Program prog = image::program_of(pid, mem, false);
    std::uint64_t first_entry = 0;
    for (const Elf64_Dyn &d : image::dynamic_of(mem, prog.dynamic, prog.entries))
        if (d.d_tag == DT_DEBUG && d.d_un.d_ptr != 0)
            mem.read(RemotePtr<std::uint64_t>(d.d_un.d_ptr + 8), first_entry);
    const image::Search libc = image::find_libc(mem, prog.dynamic, prog.entries);
    const image::Tables tables = image::tables_of(mem, libc.libc);
    // The build ID's note, found by its bytes in the library's first page.
    auto note = [&]() -> Region {
        const std::string id = image::build_id(mem, RemoteAddr(libc.libc.addr));
        std::string page(4096, '\0');
        mem.read_some(*RemoteRange::of(RemoteAddr(libc.libc.addr), page.size()), page.data());
        const std::size_t at = id.empty() ? std::string::npos : page.find(id);
        return at == std::string::npos || at < 16 ? Region{} : Region{libc.libc.addr + at - 16, 16 + id.size()};
    };
    switch (part) {
    case Part::Auxv:
        return {};
    case Part::Headers:
        return {phdr, phnum * sizeof(Elf64_Phdr)};
    case Part::Dynamic:
        return {prog.dynamic.value(), prog.entries * sizeof(Elf64_Dyn)};
    case Part::LoaderList:
        return {first_entry, sizeof(sv::LinkMap)};
    case Part::Hash: {
        std::uint32_t head[4] = {};
        mem.read(*RemoteRange::of(RemoteAddr(tables.gnu_hash), sizeof head), head);
        return {tables.gnu_hash, 16 + std::uint64_t{head[2]} * 8 + std::uint64_t{head[0]} * 4 + 256};
    }
    case Part::Notes:
        return note();
    case Part::File:
        return {s[sv::Stream::Out].file, sv::arch::kFile.header};
    case Part::Pointer:
        return {view.pointers(pid)[0], 8};
    }
    return {};
}

std::uint64_t libc_base(pid_t pid)
{
    const TraceeMemory mem(pid);
    const image::Program prog = image::program_of(pid, mem, false);
    return image::find_libc(mem, prog.dynamic, prog.entries).libc.addr;
}

// Values a liar would choose: the edges of every width, and addresses near the region.
std::uint64_t lie(std::mt19937_64 &rng, const Region &r)
{
    const std::uint64_t picks[] = {0, 1, 3, 0xfffffffd, 0xffffffff, 0x7fffffff, ~std::uint64_t{0},
                                   ~std::uint64_t{0} - 7, std::uint64_t{1} << 63, r.at, r.at + 8, r.at - 8};
    std::uniform_int_distribution<std::size_t> which(0, std::size(picks));
    const std::size_t k = which(rng);
    return k == std::size(picks) ? rng() : picks[k];
}

bool poke(pid_t pid, std::uint64_t at, const void *bytes, std::size_t n)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = pwrite(fd, bytes, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

// Corrupts one to three words of the region, as the seed picks.
void corrupt(pid_t pid, const Region &r, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const int writes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < writes; ++i) {
        const std::size_t width = r.size >= 8 && rng() % 2 ? 8 : 4;
        const std::uint64_t slots = r.size / 4 > 0 ? r.size / 4 : 1;
        std::uint64_t off = (rng() % slots) * 4;
        if (off + width > r.size)
            off = r.size >= width ? r.size - width : 0;
        const std::uint64_t v = lie(rng, r);
        poke(pid, r.at + off, &v, width);
    }
}

// Readings of a corrupted process: each either available or with a reason, the whole
// within a bound far below what walking a looping list at each would cost.
constexpr int kReadings = 1000;
constexpr double kBoundSeconds = 2.0;

void read_under_lies(sv::View &view, pid_t pid)
{
    char along[64];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReadings; ++i) {
        sv::View::Alongside a{0x1000, along, sizeof along};
        sv::Snapshot s = view.read(pid, pid, i % 2 == 0, i % 3 == 0 ? &a : nullptr);
        if (!s.available) {
            ASSERT_FALSE(s.reason.empty());
            continue;
        }
        for (const sv::Buffer &b : s.streams)
            ASSERT_LE(b.data.size(), 4096u);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, kBoundSeconds) << kReadings << " readings";
}

// One seed against one part: the fixture is corrupted where it stops, then read by a
// new view, which finds everything again.
void run(Part part, std::uint64_t seed)
{
    SCOPED_TRACE(std::string(part_name(part)) + ", seed " + std::to_string(seed));
    Traced t(kSteps, {"full", "hello:1", "stop", "out:x", "stop"});
    STARTED_OR_SKIP(t);
    if (part == Part::Auxv) {
        const Region r = stack_auxv(t.pid());
        ASSERT_NE(r.size, 0u);
        corrupt(t.pid(), r, seed);
        sv::View view(4096);
        sv::Verdict v = view.judge(t.pid(), t.pid());
        EXPECT_TRUE(v.available || !v.reason.empty());
        // The program may not get far on a vector it cannot use: nothing is asked of it.
        if (t.to_stop(t.pid()))
            read_under_lies(view, t.pid());
        return;
    }
    ASSERT_TRUE(t.to_stop(t.pid()));
    sv::View found(4096);
    const sv::Snapshot s = found.read(t.pid(), t.pid());
    ASSERT_TRUE(s.available) << s.reason;
    const Region r = find(part, t.pid(), found, s);
    ASSERT_NE(r.size, 0u) << "not found in the fixture";
    corrupt(t.pid(), r, seed);
    if (part == Part::Hash) {
        // The library's tables are read only for a build the view does not know yet.
        const Region id = find(Part::Notes, t.pid(), found, s);
        const std::uint8_t other = 0x5a;
        ASSERT_TRUE(poke(t.pid(), id.at + id.size - 1, &other, 1));
    }
    sv::View view(4096);
    read_under_lies(view, t.pid());
    // The old view, which has found the streams, reads them again as they are now.
    read_under_lies(found, t.pid());
}

}  // namespace

// The cases that killed or slowed the tracer: a build-ID note of size 0xfffffffd, a
// stream pointer at the top of the address space, a loader's list entry naming itself;
// and a list of streams that loops.
TEST(StdioLies, TheKnownLiesAreSurvivedQuickly)
{
    struct Case {
        Part part;
        std::uint64_t offset;  // in the region
        std::size_t width;
        std::uint64_t value;   // ~0 - 1: the region's own address
    } cases[] = {
        {Part::Notes, 4, 4, 0xfffffffd},
        {Part::Notes, 0, 4, 0xfffffffd},
        {Part::Pointer, 0, 8, ~std::uint64_t{0} - 0x40},
        {Part::Pointer, 0, 8, ~std::uint64_t{0} - 7},
        {Part::LoaderList, offsetof(sv::LinkMap, next), 8, ~std::uint64_t{0} - 1},
        // stdout's FILE naming itself as the next in the library's list of every stream.
        {Part::File, sv::arch::kFile.chain, 8, ~std::uint64_t{0} - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(part_name(c.part)) + " at " + std::to_string(c.offset));
        Traced t(kSteps, {"full", "hello:1", "stop"});
        STARTED_OR_SKIP(t);
        ASSERT_TRUE(t.to_stop(t.pid()));
        sv::View found(4096);
        const sv::Snapshot s = found.read(t.pid(), t.pid());
        ASSERT_TRUE(s.available) << s.reason;
        const Region r = find(c.part, t.pid(), found, s);
        ASSERT_NE(r.size, 0u);
        const std::uint64_t v = c.value == ~std::uint64_t{0} - 1 ? r.at : c.value;
        ASSERT_TRUE(poke(t.pid(), r.at + c.offset, &v, c.width));
        sv::View view(4096);
        read_under_lies(view, t.pid());
        read_under_lies(found, t.pid());
        const sv::Snapshot after = view.read(t.pid(), t.pid());
        if (c.part == Part::LoaderList) {
            EXPECT_EQ(after.reason, "the loader's list of libraries is implausible (it loops)");
        } else if (c.part == Part::Pointer) {
            EXPECT_EQ(found.read(t.pid(), t.pid()).reason, "stdout points outside the address space");
        } else if (c.part == Part::File) {
            EXPECT_TRUE(after.available) << after.reason;
            EXPECT_TRUE(after.others.empty());
        } else {
            // No ID then: the library's tables are read from the process, and found.
            EXPECT_EQ(image::build_id(TraceeMemory(t.pid()), RemoteAddr(libc_base(t.pid()))), "");
            EXPECT_TRUE(after.available) << after.reason;
        }
    }
}

// A few seeds for each part in the default run; many in the long one.
TEST(StdioLies, EveryStructureCorruptedFromSeeds)
{
    for (Part part : kParts)
        for (std::uint64_t seed = 1; seed <= 4; ++seed)
            run(part, seed);
}

TEST(StdioLies, EveryStructureCorruptedFromManySeeds)
{
    for (Part part : kParts)
        for (std::uint64_t seed = 100; seed < 160; ++seed)
            run(part, seed);
}
