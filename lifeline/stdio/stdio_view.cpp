// The stdio buffer view: finding the GNU C library's stream objects in a tracee through
// its loaded image (loaded_image.h) and reading them, with the one reader of tracee
// memory.
#include "stdio/stdio_view.h"

#include "calls/tracee_memory.h"
#include "stdio/loaded_image.h"
#include "stdio/stdio_arch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <link.h>
#include <unistd.h>
#include <vector>

namespace lifeline::stdio {

namespace {

// The C library's flag word: a magic number in the high half, the buffering in the low.
constexpr std::uint32_t kMagicMask = 0xffff0000, kMagic = 0xfbad0000;
constexpr std::uint32_t kUnbuffered = 0x2, kLineBuffered = 0x200;

// What printf and the rest use are the pointer variables, which a program may set to
// another FILE; the library's own objects are only where they start.
constexpr const char *kPointerNames[kStreams] = {"stdout", "stderr"};
// Defined by the GNU C library alone.
constexpr const char *kMarker = "_IO_2_1_stdout_";
// The head of its list of every stream, which fopen adds to.
constexpr const char *kList = "_IO_list_all";
// Bound on the streams followed in that list.
constexpr std::size_t kMaxFiles = 256;

// The C library's flag word: whether it is a FILE at all, and how it is buffered.
bool is_file(std::uint32_t flags) { return (flags & kMagicMask) == kMagic; }
Mode mode_of(std::uint32_t flags)
{
    return flags & kUnbuffered ? Mode::None : flags & kLineBuffered ? Mode::Line : Mode::Full;
}

// A FILE's buffer, from the first bytes of its object.
void fill(Buffer &b, const unsigned char *head)
{
    const arch::FileLayout &L = arch::kFile;
    auto field = [&](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, head + at, sizeof v);
        return v;
    };
    std::uint32_t flags;
    std::memcpy(&flags, head + L.flags, sizeof flags);
    std::int32_t fd;
    std::memcpy(&fd, head + L.fileno, sizeof fd);
    b.fd = fd;
    b.mode = mode_of(flags);
    std::uint64_t buf_base = field(L.buf_base), buf_end = field(L.buf_end);
    b.base = field(L.write_base);
    b.end = field(L.write_ptr);
    if (buf_end > buf_base) {
        b.start = buf_base;
        b.size = buf_end - buf_base;
    }
    // Another thread may be changing the stream as this one is stopped: only a
    // consistent reading counts as bytes held.
    if (b.size != 0 && buf_base <= b.base && b.base <= b.end && b.end <= buf_end)
        b.held = b.end - b.base;
}

std::string unreadable() { return std::string("memory unreadable: ") + std::strerror(errno); }

}  // namespace

const char *stream_name(Stream s) { return s == Stream::Out ? "stdout" : "stderr"; }

const char *mode_name(Mode m)
{
    switch (m) {
    case Mode::Full:
        return "full";
    case Mode::Line:
        return "line";
    case Mode::None:
        return "none";
    }
    return "?";
}

View::~View() = default;

Verdict View::judge(pid_t pid, pid_t tid)
{
    Image img;
    image::Program p = image::program_of(pid, TraceeMemory(tid), true);
    img.judged = true;
    img.final = !p.available;
    img.reason = p.reason;
    img.dynamic = p.dynamic.value();
    img.entries = p.entries;
    img.entry = p.entry;
    images_.insert_or_assign(pid, std::move(img));
    return {p.available, p.reason};
}

// The streams are found through the loader's list of what it loaded, which the
// program's dynamic section leads to, and the C library's own tables: all read from
// the process's memory, so no file is opened, whatever the process's root, privileges
// or a library replaced on disk since it was loaded.
void View::locate(Image &img, pid_t pid, pid_t tid)
{
    const TraceeMemory mem(tid);
    img.reason.clear();
    if (!img.judged) {
        image::Program p = image::program_of(pid, mem, false);
        img.judged = true;
        img.dynamic = p.dynamic.value();
        img.entries = p.entries;
        if (!p.available) {
            img.final = true;
            img.reason = p.reason;
            return;
        }
    }
    image::Search found = image::find_libc(mem, RemotePtr<Elf64_Dyn>(img.dynamic), img.entries);
    if (found.outcome != image::Search::Outcome::Found) {
        img.final = found.outcome == image::Search::Outcome::Never;
        img.reason = found.reason;
        return;
    }
    const LinkMap &libc = found.libc;
    std::shared_ptr<const Library> lib = library(tid, libc, img.reason);
    if (!lib) {
        img.final = true;
        return;
    }
    TraceeMemory::Batch batch = mem.batch();
    std::uint64_t in_use[kStreams] = {};
    for (int s = 0; s < kStreams; ++s) {
        if (lib->slot[s] == 0)
            continue;
        auto slot = RemoteRange::of(RemoteAddr(libc.addr + lib->slot[s]), sizeof in_use[s]);
        if (!slot) {
            img.final = true;
            img.reason = "the C library's tables are implausible";
            return;
        }
        batch.add(*slot, &in_use[s]);
    }
    if (!batch.read()) {
        img.reason = unreadable();
        return;
    }
    for (int s = 0; s < kStreams; ++s) {
        img.pointer[s] = lib->slot[s] != 0 ? in_use[s] : libc.addr + lib->variable[s];
        // Zero until the loader has relocated the library.
        if (img.pointer[s] == 0) {
            img.reason = "C library not relocated yet";
            return;
        }
        if (!RemoteRange::of(RemoteAddr(img.pointer[s]), 8)) {
            img.final = true;
            img.reason = "the C library's tables are implausible";
            return;
        }
    }
    img.list = lib->list != 0 ? libc.addr + lib->list : 0;
    img.final = true;
}

void View::seed()
{
    // The C library lifeline itself runs on is most often the very build its tracees
    // load: looked up first in lifeline's own memory, where no tracee's is read for it.
    seeded_ = true;
    LinkMap own{};
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) {
            const char *slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (!info->dlpi_name || !image::is_libc_name(slash ? slash + 1 : info->dlpi_name))
                return 0;
            auto &map = *static_cast<LinkMap *>(data);
            for (std::size_t i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
                    map.addr = info->dlpi_addr;
                    map.dynamic = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
                }
            return 1;
        },
        &own);
    std::string ignored;
    if (own.dynamic != 0)
        library(getpid(), own, ignored);
}

std::shared_ptr<const View::Library> View::library(pid_t tid, const LinkMap &libc, std::string &reason)
{
    if (!seeded_)
        seed();
    const TraceeMemory mem(tid);
    // The same build loaded by another process has the same offsets: looked up once.
    std::string id = image::build_id(mem, RemoteAddr(libc.addr));
    if (!id.empty())
        if (auto it = libraries_.find(id); it != libraries_.end())
            return it->second;
    const image::Tables t = image::tables_of(mem, libc);
    std::vector<std::vector<image::Symbol>> hashed;
    if (!image::hashed_symbols(mem, t, {kPointerNames[0], kPointerNames[1], kMarker, kList}, hashed)) {
        reason = "C library without a GNU hash table";
        return nullptr;
    }
    auto lib = std::make_shared<Library>();
    for (int s = 0; s < kStreams; ++s)
        for (const image::Symbol &sym : hashed[static_cast<std::size_t>(s)])
            lib->variable[s] = sym.sym.st_value;
    if (hashed[2].empty() || !lib->variable[0] || !lib->variable[1]) {
        reason = "another C library";
        return nullptr;
    }
    for (const image::Symbol &sym : hashed[3])
        lib->list = sym.sym.st_value;
    // The GOT slots through which the library reaches the pointer variables in use: a
    // program's copy of them, if it has one.
    std::vector<Elf64_Rela> rela;
    if (!image::relocations(mem, t, rela)) {
        reason = std::string("C library unreadable: ") + std::strerror(errno);
        return nullptr;
    }
    for (const Elf64_Rela &r : rela) {
        if (ELF64_R_TYPE(r.r_info) != arch::kGlobDat)
            continue;
        for (int s = 0; s < kStreams; ++s)
            for (const image::Symbol &sym : hashed[static_cast<std::size_t>(s)])
                if (sym.index == ELF64_R_SYM(r.r_info))
                    lib->slot[s] = r.r_offset;
    }
    if (!id.empty())
        libraries_[id] = lib;
    return lib;
}

Snapshot View::read(pid_t pid, pid_t tid, bool bytes, Alongside *along)
{
    Snapshot snap;
    Image &img = images_[pid];
    if (!img.final)
        locate(img, pid, tid);
    if (!img.reason.empty()) {
        snap.reason = img.reason;
        return snap;
    }
    const TraceeMemory mem(tid);
    const arch::FileLayout &L = arch::kFile;
    auto failed = [&](std::string why) {
        snap.reason = std::move(why);
        return snap;
    };
    // A stream pointer whose FILE would pass the end of the address space.
    auto outside = [&](int s) { return failed(std::string(kPointerNames[s]) + " points outside the address space"); };
    // Reads for both streams at once, as each costs about as much as its bytes: the
    // pointers with the FILEs they pointed to last time, which is all while the program
    // keeps its streams; else the FILEs they point to now; then the bytes held.
    TraceeMemory::Batch batch = mem.batch();
    std::uint64_t file[kStreams] = {};
    unsigned char head[kStreams][128];
    static_assert(sizeof head[0] >= 116);
    struct Piece {
        RemoteRange range;
        void *buf;
    } pieces[2 * kStreams];
    int count = 0;
    // The pointers' places were checked as they were found, the FILEs' as they were read.
    for (int s = 0; s < kStreams; ++s) {
        pieces[count++] = {*RemoteRange::of(RemoteAddr(img.pointer[s]), sizeof file[s]), &file[s]};
        if (img.file[s] != 0)
            pieces[count++] = {*RemoteRange::of(RemoteAddr(img.file[s]), L.header), head[s]};
    }
    // The library's own variables and objects lie together in its data: one piece then
    // covers them all, as each piece of a read costs about as much as a page.
    unsigned char span[1024];
    RemoteAddr lo = pieces[0].range.start(), hi = pieces[0].range.end();
    for (int i = 1; i < count; ++i) {
        lo = std::min(lo, pieces[i].range.start());
        hi = std::max(hi, pieces[i].range.end());
    }
    const auto joined = RemoteRange::between(lo, hi);
    if (joined && joined->size() <= sizeof span)
        batch.add(*joined, span);
    else
        for (int i = 0; i < count; ++i)
            batch.add(pieces[i].range, pieces[i].buf);
    const bool in_span = joined && joined->size() <= sizeof span;
    // The caller's bytes come last, so that a fault in them leaves the streams read.
    bool together;
    auto along_at = along && along->addr != 0 ? RemoteRange::of(RemoteAddr(along->addr), along->n) : std::nullopt;
    if (along_at && along->n != 0 && batch.total() != 0) {
        batch.add(*along_at, along->buf);
        together = along->read = batch.read_but_last(along->got);
    } else {
        together = batch.read();
    }
    if (together && in_span)
        for (int i = 0; i < count; ++i)
            std::memcpy(pieces[i].buf, span + *pieces[i].range.start().since(lo), pieces[i].range.size());
    bool again = !together || file[0] != img.file[0] || file[1] != img.file[1];
    if (again) {
        if (!together) {
            for (int s = 0; s < kStreams; ++s)
                batch.add(*RemoteRange::of(RemoteAddr(img.pointer[s]), sizeof file[s]), &file[s]);
            if (!batch.read())
                return failed(unreadable());
        }
        // A program may set stdout to null: no stream then.
        for (int s = 0; s < kStreams; ++s) {
            if (file[s] == 0)
                continue;
            auto at = RemoteRange::of(RemoteAddr(file[s]), L.header);
            if (!at) {
                img.file[s] = 0;
                return outside(s);
            }
            batch.add(*at, head[s]);
        }
        if (!batch.read())
            return failed(unreadable());
        for (int s = 0; s < kStreams; ++s)
            img.file[s] = file[s];
    }
    for (int s = 0; s < kStreams; ++s)
        snap.streams[s].file = file[s];
    for (int s = 0; s < kStreams; ++s) {
        Buffer &b = snap.streams[s];
        if (b.file == 0)
            continue;
        std::uint32_t flags;
        std::memcpy(&flags, head[s] + L.flags, sizeof flags);
        if (!is_file(flags))
            return failed(std::string(kPointerNames[s]) + " is not a FILE");
        fill(b, head[s]);
        if (bytes) {
            b.data.resize(std::min<std::uint64_t>(b.held, max_bytes_));
            // Within [buf_base, buf_end), so within the address space.
            batch.add(*RemoteRange::of(RemoteAddr(b.base), b.data.size()), b.data.data());
        }
    }
    if (!batch.read())
        return failed(unreadable());
    snap.available = true;
    if (bytes)
        read_others(img, tid, snap);
    return snap;
}

// The library's list of every stream, from its head to a null: each FILE but those of
// stdout and stderr, that holds bytes. One read a stream, as long as the list is
// plausible; one that loops or runs on past the bound is not walked again.
void View::read_others(Image &img, pid_t tid, Snapshot &snap)
{
    if (img.list == 0 || img.list_broken)
        return;
    const TraceeMemory mem(tid);
    const arch::FileLayout &L = arch::kFile;
    std::uint64_t at = 0;
    if (!mem.read(RemotePtr<std::uint64_t>(img.list), at))
        return;
    std::vector<std::uint64_t> seen;
    for (; at != 0;) {
        if (seen.size() == kMaxFiles || std::find(seen.begin(), seen.end(), at) != seen.end()) {
            img.list_broken = true;
            snap.others.clear();
            return;
        }
        seen.push_back(at);
        unsigned char head[128];
        auto r = RemoteRange::of(RemoteAddr(at), L.header);
        if (!r || !mem.read(*r, head))
            return;
        std::uint32_t flags;
        std::memcpy(&flags, head + L.flags, sizeof flags);
        std::uint64_t next;
        std::memcpy(&next, head + L.chain, sizeof next);
        Buffer b;
        b.file = at;
        fill(b, head);
        at = next;
        if (!is_file(flags) || b.file == snap.streams[0].file || b.file == snap.streams[1].file || b.held == 0)
            continue;
        b.data.resize(std::min<std::uint64_t>(b.held, max_bytes_));
        if (!mem.read(*RemoteRange::of(RemoteAddr(b.base), b.data.size()), b.data.data()))
            continue;
        snap.others.push_back(std::move(b));
    }
}

std::string View::bytes(pid_t tid, std::uint64_t from, std::uint64_t to) const
{
    std::string out(to > from ? std::min<std::uint64_t>(to - from, max_bytes_) : 0, '\0');
    auto r = RemoteRange::of(RemoteAddr(from), out.size());
    if (!out.empty() && (!r || !TraceeMemory(tid).read(*r, out.data())))
        out.clear();
    return out;
}

std::optional<Growth> growth(const Buffer &before, const Buffer &after)
{
    if (after.file == 0 || after.held == 0 || before.file != after.file || before.start != after.start)
        return std::nullopt;
    // An unsettled reading (held 0 with pointers apart) is an empty buffer.
    bool was_empty = before.held == 0;
    if (!was_empty && (before.base != after.base || after.end <= before.end))
        return std::nullopt;
    return Growth{was_empty ? after.base : before.end, after.end};
}

std::optional<Stream> flushed_stream(const Snapshot &s, int fd, std::uint64_t addr, std::uint64_t count)
{
    if (!s.available || count == 0)
        return std::nullopt;
    for (Stream st : {Stream::Out, Stream::Err}) {
        const Buffer &b = s[st];
        // A short write is followed by one of the rest, from within the held part. An
        // unbuffered stream passes every text straight on, one byte through its buffer or
        // more from the caller's: all direct writes alike.
        if (b.file != 0 && b.mode != Mode::None && b.fd == fd && b.held != 0 && addr >= b.base && addr < b.end && addr + count == b.end)
            return st;
    }
    return std::nullopt;
}

}  // namespace lifeline::stdio
