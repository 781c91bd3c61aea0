// The stdio buffer view: locating the GNU C library's stream objects in a tracee and
// reading them, with process_vm_readv and the process's auxiliary vector alone.
#include "stdio/stdio_view.h"

#include "base/fd.h"
#include "stdio/stdio_arch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <elf.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace lifeline::stdio {

// The public head of the loader's struct link_map (<link.h>) in a 64-bit process, and
// where struct r_debug keeps the first of them.
struct LinkMap {
    std::uint64_t addr;  // the load bias
    std::uint64_t name;
    std::uint64_t dynamic;
    std::uint64_t next, prev;
};
constexpr std::uint64_t kDebugMap = 8;  // r_debug.r_map, after the int r_version
#if defined(__GLIBC__) && defined(__LP64__)
static_assert(offsetof(link_map, l_addr) == offsetof(LinkMap, addr) &&
              offsetof(link_map, l_name) == offsetof(LinkMap, name) &&
              offsetof(link_map, l_ld) == offsetof(LinkMap, dynamic) &&
              offsetof(link_map, l_next) == offsetof(LinkMap, next) && offsetof(r_debug, r_map) == kDebugMap);
#endif

namespace {

// The C library's flag word: a magic number in the high half, the buffering in the low.
constexpr std::uint32_t kMagicMask = 0xffff0000, kMagic = 0xfbad0000;
constexpr std::uint32_t kUnbuffered = 0x2, kLineBuffered = 0x200;

// What printf and the rest use are the pointer variables, which a program may set to
// another FILE; the library's own objects are only where they start.
constexpr const char *kPointerNames[kStreams] = {"stdout", "stderr"};
// Defined by the GNU C library alone.
constexpr const char *kMarker = "_IO_2_1_stdout_";

bool read_exact(pid_t tid, std::uint64_t addr, void *buf, std::size_t n)
{
    errno = EFAULT;
    if (addr == 0)
        return false;
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (got >= 0)
        errno = got == static_cast<ssize_t>(n) ? 0 : EFAULT;  // a part read: the rest is unmapped
    return got == static_cast<ssize_t>(n);
}

// Several reads from the tracee in one call, all or nothing.
class Batch {
public:
    void add(std::uint64_t addr, void *buf, std::size_t n)
    {
        if (n == 0 || count_ == kMax)
            return;
        local_[count_] = {buf, n};
        remote_[count_] = {reinterpret_cast<void *>(addr), n};
        total_ += n;
        ++count_;
    }
    std::size_t total() const { return total_; }
    // All of it but the last element, which may be read in part or not at all (its
    // bytes read are in `last`); empties the batch.
    bool read_but_last(pid_t tid, std::size_t &last)
    {
        last = 0;
        if (count_ == 0)
            return true;
        const std::size_t before = total_ - local_[count_ - 1].iov_len;
        auto n = static_cast<unsigned long>(count_);
        ssize_t got = process_vm_readv(tid, local_, n, remote_, n, 0);
        count_ = 0;
        total_ = 0;
        if (got < 0 || static_cast<std::size_t>(got) < before) {
            if (got >= 0 || errno == 0)
                errno = EFAULT;
            return false;
        }
        last = static_cast<std::size_t>(got) - before;
        errno = 0;
        return true;
    }
    // Empties the batch.
    bool read(pid_t tid)
    {
        bool ok = true;
        for (int i = 0; i < count_; ++i)
            if (remote_[i].iov_base == nullptr) {
                errno = EFAULT;
                ok = false;
            }
        if (ok && count_ != 0) {
            auto n = static_cast<unsigned long>(count_);
            ok = process_vm_readv(tid, local_, n, remote_, n, 0) == static_cast<ssize_t>(total_);
            if (ok)
                errno = 0;
            else if (errno == 0)
                errno = EFAULT;  // a part read: the rest is unmapped
        }
        count_ = 0;
        total_ = 0;
        return ok;
    }

private:
    static constexpr int kMax = 5;  // two streams of two reads each, and one alongside
    iovec local_[kMax], remote_[kMax];
    int count_ = 0;
    std::size_t total_ = 0;
};

// How many bytes of [addr, addr + n) were readable, from its start.
std::size_t read_some(pid_t tid, std::uint64_t addr, void *buf, std::size_t n)
{
    if (addr == 0 || n == 0)
        return 0;
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// A string of the tracee, at most max bytes long; nullopt when unreadable or longer.
std::optional<std::string> c_string(pid_t tid, std::uint64_t addr, std::size_t max)
{
    std::string out;
    char buf[256];
    while (out.size() < max) {
        std::size_t got = read_some(tid, addr + out.size(), buf, sizeof buf);
        if (got == 0)
            return std::nullopt;
        const char *nul = static_cast<const char *>(std::memchr(buf, '\0', got));
        out.append(buf, nul ? static_cast<std::size_t>(nul - buf) : got);
        if (nul)
            return out.size() <= max ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
}

// A /proc file whole: read in large pieces, as the kernel makes it up at each read.
std::string text_file(const std::string &path)
{
    std::string out;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return out;
    char buf[8192];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string base_name(std::string_view path)
{
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_libc_name(const std::string &name)
{
    return name.starts_with("libc.so") || (name.starts_with("libc-") && name.ends_with(".so"));
}

// The entries of the auxiliary vector that the view needs, of a 64-bit process.
struct Aux {
    std::uint64_t phdr = 0, phnum = 0, entry = 0;
};
void add_aux(std::uint64_t type, std::uint64_t value, Aux &out)
{
    if (type == AT_PHDR)
        out.phdr = value;
    else if (type == AT_PHNUM)
        out.phnum = value;
    else if (type == AT_ENTRY)
        out.entry = value;
}
bool aux_of(pid_t pid, Aux &out)
{
    const std::string auxv = text_file("/proc/" + std::to_string(pid) + "/auxv");
    for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
        std::uint64_t type, value;
        std::memcpy(&type, auxv.data() + at, 8);
        std::memcpy(&value, auxv.data() + at + 8, 8);
        add_aux(type, value, out);
    }
    return !auxv.empty();
}
// The same from the stack, at the exec stop, where the stack pointer is at the argument
// count, then the argument and environment pointers, each list ended by a null, then
// the vector: cheaper than the /proc file a new process has not had made yet.
constexpr std::size_t kMaxStackWords = std::size_t{1} << 20;
bool aux_at_start(pid_t tid, std::uint64_t sp, Aux &out)
{
    std::vector<std::uint64_t> words(512);
    std::size_t have = read_some(tid, sp, words.data(), words.size() * 8) / 8;
    auto word = [&](std::size_t at, std::uint64_t &v) {
        while (at >= have) {
            // The stack ends where a read falls short.
            if (have < words.size() || words.size() >= kMaxStackWords)
                return false;
            words.resize(words.size() * 2);
            have += read_some(tid, sp + have * 8, words.data() + have, (words.size() - have) * 8) / 8;
        }
        v = words[at];
        return true;
    };
    std::uint64_t argc = 0, v = 0;
    if (!word(0, argc) || argc >= kMaxStackWords)
        return false;
    std::size_t i = 1 + argc + 1;
    while (word(i, v) && v != 0)
        ++i;
    for (++i;; i += 2) {
        std::uint64_t type = 0, value = 0;
        if (!word(i, type) || !word(i + 1, value))
            return false;
        if (type == AT_NULL)
            return true;
        add_aux(type, value, out);
    }
}

// Bounds on what a process's own memory may make the view read.
constexpr std::size_t kMaxHeaders = 256, kMaxDynamic = 512, kMaxModules = 4096, kMaxChain = 1 << 16;
constexpr std::uint64_t kMaxRelocations = std::uint64_t{16} << 20;

// A module's dynamic section, as far as its end or the bound.
std::vector<Elf64_Dyn> dynamic_of(pid_t tid, std::uint64_t addr, std::size_t entries)
{
    // A piece at a time: a long read would touch pages the process itself never has.
    constexpr std::size_t kPiece = 48;
    std::vector<Elf64_Dyn> d;
    for (std::size_t at = 0; at < std::min(entries, kMaxDynamic); at += kPiece) {
        const std::size_t want = std::min({kPiece, entries - at, kMaxDynamic - at});
        d.resize(at + want);
        const std::size_t got = read_some(tid, addr + at * sizeof(Elf64_Dyn), d.data() + at, want * sizeof(Elf64_Dyn));
        d.resize(at + got / sizeof(Elf64_Dyn));
        auto end = std::find_if(d.begin() + static_cast<std::ptrdiff_t>(at), d.end(),
                                [](const Elf64_Dyn &e) { return e.d_tag == DT_NULL; });
        if (end != d.end() || got < want * sizeof(Elf64_Dyn)) {
            d.erase(end, d.end());
            break;
        }
    }
    return d;
}

// What the view needs of the C library, found in its loaded image: the tables its
// dynamic section names.
struct Tables {
    std::uint64_t bias = 0;
    std::uint64_t gnu_hash = 0, symtab = 0, syment = sizeof(Elf64_Sym), strtab = 0, strsz = 0;
    std::uint64_t rela = 0, relasz = 0, relaent = sizeof(Elf64_Rela);
};
Tables tables_of(pid_t tid, const LinkMap &m)
{
    Tables t;
    t.bias = m.addr;
    // The loader adds the bias to these addresses in place where the section is
    // writable (as on this architecture), else they stay as linked: an address below
    // the bias is one as linked, as a module lies above its bias.
    auto at = [&](std::uint64_t v) { return v >= m.addr ? v : v + m.addr; };
    for (const Elf64_Dyn &d : dynamic_of(tid, m.dynamic, kMaxDynamic)) {
        switch (d.d_tag) {
        case DT_GNU_HASH: t.gnu_hash = at(d.d_un.d_ptr); break;
        case DT_SYMTAB: t.symtab = at(d.d_un.d_ptr); break;
        case DT_SYMENT: t.syment = d.d_un.d_val; break;
        case DT_STRTAB: t.strtab = at(d.d_un.d_ptr); break;
        case DT_STRSZ: t.strsz = d.d_un.d_val; break;
        case DT_RELA: t.rela = at(d.d_un.d_ptr); break;
        case DT_RELASZ: t.relasz = d.d_un.d_val; break;
        case DT_RELAENT: t.relaent = d.d_un.d_val; break;
        default: break;
        }
    }
    return t;
}

// Reads all of the pieces in one call, or fails.
bool read_all(pid_t tid, std::vector<iovec> &local, std::vector<iovec> &remote)
{
    std::size_t total = 0;
    for (const iovec &v : local)
        total += v.iov_len;
    if (local.empty())
        return true;
    ssize_t got = process_vm_readv(tid, local.data(), local.size(), remote.data(), remote.size(), 0);
    if (got >= 0 && static_cast<std::size_t>(got) != total)
        errno = EFAULT;  // a part read: the rest is unmapped
    return got >= 0 && static_cast<std::size_t>(got) == total;
}

// The dynamic symbols of the names asked for, through the module's GNU hash table as
// the loader finds them: a few reads, each for every name at once, instead of
// thousands of symbols. Only defined symbols are in the table. False when there is no
// such table or it cannot be read.
struct Symbol {
    std::size_t index;
    Elf64_Sym sym;
};
bool hashed_symbols(pid_t tid, const Tables &t, const std::vector<const char *> &names,
                    std::vector<std::vector<Symbol>> &found)
{
    std::uint32_t head[4];
    if (t.gnu_hash == 0 || t.symtab == 0 || t.strtab == 0 || t.syment != sizeof(Elf64_Sym) ||
        !read_exact(tid, t.gnu_hash, head, sizeof head) || head[0] == 0)
        return false;
    const std::uint32_t buckets = head[0], offset = head[1];
    const std::uint64_t bucket_at = t.gnu_hash + sizeof head + std::uint64_t{head[2]} * 8;  // 64-bit bloom words
    const std::uint64_t chain_at = bucket_at + std::uint64_t{buckets} * 4;
    const std::size_t n = names.size();
    std::vector<std::uint32_t> hash(n), first(n);
    std::vector<iovec> local, remote;
    auto add = [&](void *buf, std::uint64_t addr, std::size_t len) {
        local.push_back({buf, len});
        remote.push_back({reinterpret_cast<void *>(addr), len});
    };
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t h = 5381;
        for (const char *c = names[k]; *c; ++c)
            h = h * 33 + static_cast<unsigned char>(*c);
        hash[k] = h;
        add(&first[k], bucket_at + std::uint64_t{h % buckets} * 4, 4);
    }
    if (!read_all(tid, local, remote))
        return false;
    // Each bucket's chain ends at a hash with its low bit set; the first piece of each
    // is read at once, the rest of a long one as needed.
    constexpr std::size_t kPiece = 16;
    std::vector<std::uint32_t> links(n * kPiece);
    local.clear();
    remote.clear();
    for (std::size_t k = 0; k < n; ++k)
        if (first[k] >= offset)
            add(&links[k * kPiece], chain_at + std::uint64_t{first[k] - offset} * 4, kPiece * 4);
    const bool pieces = read_all(tid, local, remote);
    struct Candidate {
        std::size_t name;
        std::uint32_t index;
        Elf64_Sym sym;
        char text[64];
    };
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t piece[kPiece];
        std::size_t have = 0, used = 0;
        if (pieces && first[k] >= offset) {
            std::memcpy(piece, &links[k * kPiece], sizeof piece);
            have = kPiece;
        }
        for (std::uint32_t i = first[k], steps = 0; i >= offset && steps < kMaxChain; ++i, ++steps, ++used) {
            if (used == have) {
                have = read_some(tid, chain_at + std::uint64_t{i - offset} * 4, piece, sizeof piece) / 4;
                used = 0;
                if (have == 0)
                    return false;
            }
            if ((piece[used] | 1) == (hash[k] | 1))
                candidates.push_back({k, i, {}, {}});
            if (piece[used] & 1)
                break;
        }
    }
    // The candidates' symbols, then their names.
    local.clear();
    remote.clear();
    for (Candidate &c : candidates)
        add(&c.sym, t.symtab + std::uint64_t{c.index} * sizeof c.sym, sizeof c.sym);
    if (!read_all(tid, local, remote))
        return false;
    local.clear();
    remote.clear();
    for (Candidate &c : candidates) {
        const std::size_t len = std::strlen(names[c.name]) + 1;
        if (len <= sizeof c.text && c.sym.st_name < t.strsz && t.strsz - c.sym.st_name >= len)
            add(c.text, t.strtab + c.sym.st_name, len);
        else
            c.text[0] = '\0';
    }
    if (!read_all(tid, local, remote))
        return false;
    found.assign(n, {});
    for (const Candidate &c : candidates)
        if (std::strncmp(c.text, names[c.name], sizeof c.text) == 0)
            found[c.name].push_back({c.index, c.sym});
    return true;
}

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

namespace {

// What the view needs of a program, read from its image in memory at or after its
// exec stop, before the loader has mapped any library: where its dynamic section is.
struct Program {
    Verdict verdict;
    std::uint64_t dynamic = 0, entries = 0;
    std::uint64_t entry = 0;
};
Program program_of(pid_t pid, pid_t tid, bool at_exec)
{
    Program p;
    auto no = [&](std::string why) {
        p.verdict = {false, std::move(why)};
        return p;
    };
    std::uint64_t sp = 0;
    if (!arch::native_process(tid, &sp))
        return no("a program of another architecture");
    Aux aux;
    const bool read = at_exec ? aux_at_start(tid, sp, aux) : aux_of(pid, aux);
    if (!read || aux.phdr == 0 || aux.phnum == 0 || aux.phnum > kMaxHeaders)
        return no("program unreadable");
    p.entry = aux.entry;
    // The headers, and with them the loader's name, which follows them in most programs.
    const std::size_t headers = aux.phnum * sizeof(Elf64_Phdr);
    std::vector<unsigned char> block(headers + 256);
    const std::size_t got = read_some(tid, aux.phdr, block.data(), block.size());
    if (got < headers)
        return no("program unreadable");
    std::vector<Elf64_Phdr> ph(aux.phnum);
    std::memcpy(ph.data(), block.data(), headers);
    // As the loader places it: by where its header table is, else where it was linked.
    std::uint64_t bias = 0;
    const Elf64_Phdr *interp = nullptr, *dynamic = nullptr;
    for (const Elf64_Phdr &h : ph) {
        if (h.p_type == PT_PHDR)
            bias = aux.phdr - h.p_vaddr;
        else if (h.p_type == PT_INTERP)
            interp = &h;
        else if (h.p_type == PT_DYNAMIC)
            dynamic = &h;
    }
    if (!interp)
        return no("statically linked");
    std::optional<std::string> path;
    const std::uint64_t name = bias + interp->p_vaddr;
    if (name >= aux.phdr && name - aux.phdr < got &&
        std::memchr(block.data() + (name - aux.phdr), '\0', got - (name - aux.phdr)))
        path = reinterpret_cast<const char *>(block.data() + (name - aux.phdr));
    else
        path = c_string(tid, name, 4096);
    if (!path)
        return no("program unreadable");
    if (std::string loader = base_name(*path); loader != arch::kLoader)
        return no("another C library (loader " + loader + ")");
    if (!dynamic)
        return no("program unreadable");
    p.dynamic = bias + dynamic->p_vaddr;
    p.entries = dynamic->p_memsz / sizeof(Elf64_Dyn);
    p.verdict = {true, ""};
    return p;
}

}  // namespace

View::~View() = default;

Verdict View::judge(pid_t pid, pid_t tid)
{
    Image img;
    Program p = program_of(pid, tid, true);
    img.judged = true;
    img.final = !p.verdict.available;
    img.reason = p.verdict.reason;
    img.dynamic = p.dynamic;
    img.entries = p.entries;
    img.entry = p.entry;
    images_.insert_or_assign(pid, std::move(img));
    return p.verdict;
}

// The streams are found through the loader's list of what it loaded, which the
// program's dynamic section leads to, and the C library's own tables: all read from
// the process's memory, so no file is opened, whatever the process's root, privileges
// or a library replaced on disk since it was loaded.
void View::locate(Image &img, pid_t pid, pid_t tid)
{
    img.reason.clear();
    if (!img.judged) {
        Program p = program_of(pid, tid, false);
        img.judged = true;
        img.dynamic = p.dynamic;
        img.entries = p.entries;
        if (!p.verdict.available) {
            img.final = true;
            img.reason = p.verdict.reason;
            return;
        }
    }
    auto unreadable = [&] { img.reason = std::string("memory unreadable: ") + std::strerror(errno); };
    std::uint64_t debug = 0;
    bool has_debug = false;
    for (const Elf64_Dyn &d : dynamic_of(tid, img.dynamic, img.entries))
        if (d.d_tag == DT_DEBUG) {
            has_debug = true;
            debug = d.d_un.d_ptr;
        }
    if (!has_debug) {
        img.final = true;
        img.reason = "no list of loaded libraries";
        return;
    }
    // The loader fills in the list before the program runs, and the library's pointers
    // as it relocates it: until then, ask again at the next reading.
    std::uint64_t at = 0;
    if (debug != 0 && !read_exact(tid, debug + kDebugMap, &at, sizeof at))
        return unreadable();
    LinkMap libc{};
    if (at != 0 && !read_exact(tid, at, &libc, sizeof libc))
        return unreadable();
    bool found = false;
    for (std::size_t n = 0; at != 0 && n < kMaxModules; ++n) {
        // Each entry's name is read with the next entry: one read for each.
        char name[256];
        LinkMap next{};
        iovec local[2] = {{&next, sizeof next}, {name, sizeof name}};
        iovec remote[2] = {{reinterpret_cast<void *>(libc.next), sizeof next},
                           {reinterpret_cast<void *>(libc.name), sizeof name}};
        const int last = libc.next == 0 ? 1 : 0;
        ssize_t got = process_vm_readv(tid, local + last, 2 - last, remote + last, 2 - last, 0);
        const std::size_t before = last ? 0 : sizeof next;
        if (got <= static_cast<ssize_t>(before))
            return unreadable();
        std::optional<std::string> full;
        if (std::memchr(name, '\0', static_cast<std::size_t>(got) - before))
            full = std::string(name);
        else
            full = c_string(tid, libc.name, 4096);
        if (full && is_libc_name(base_name(*full))) {
            found = true;
            break;
        }
        at = libc.next;
        libc = next;
    }
    if (!found) {
        img.reason = "C library not loaded yet";
        return;
    }
    std::shared_ptr<const Library> lib = library(tid, libc, img.reason);
    if (!lib) {
        img.final = true;
        return;
    }
    Batch batch;
    std::uint64_t in_use[kStreams] = {};
    for (int s = 0; s < kStreams; ++s)
        if (lib->slot[s] != 0)
            batch.add(libc.addr + lib->slot[s], &in_use[s], sizeof in_use[s]);
    if (!batch.read(tid))
        return unreadable();
    for (int s = 0; s < kStreams; ++s) {
        img.pointer[s] = lib->slot[s] != 0 ? in_use[s] : libc.addr + lib->variable[s];
        // Zero until the loader has relocated the library.
        if (img.pointer[s] == 0) {
            img.reason = "C library not relocated yet";
            return;
        }
    }
    img.final = true;
}

namespace {

// A loaded library's build ID, from the notes its first page holds, where the first
// segment starts with the file's headers; empty when it has none there.
std::string build_id(pid_t tid, std::uint64_t base)
{
    unsigned char page[4096];
    const std::size_t got = read_some(tid, base, page, sizeof page);
    Elf64_Ehdr eh;
    if (got < sizeof eh)
        return {};
    std::memcpy(&eh, page, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_phoff + std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > got)
        return {};
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, page + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_NOTE || ph.p_vaddr + ph.p_filesz > got)
            continue;
        for (std::uint64_t at = ph.p_vaddr; at + sizeof(Elf64_Nhdr) <= ph.p_vaddr + ph.p_filesz;) {
            Elf64_Nhdr nh;
            std::memcpy(&nh, page + at, sizeof nh);
            const std::uint64_t name = at + sizeof nh, desc = name + ((nh.n_namesz + 3) & ~3u);
            const std::uint64_t next = desc + ((nh.n_descsz + 3) & ~3u);
            if (next > ph.p_vaddr + ph.p_filesz)
                break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(page + name, "GNU", 4) == 0)
                return std::string(reinterpret_cast<const char *>(page + desc), nh.n_descsz);
            at = next;
        }
    }
    return {};
}

}  // namespace

void View::seed()
{
    // The C library lifeline itself runs on is most often the very build its tracees
    // load: looked up first in lifeline's own memory, where no tracee's is read for it.
    seeded_ = true;
    LinkMap own{};
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) {
            if (!info->dlpi_name || !is_libc_name(base_name(info->dlpi_name)))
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
    // The same build loaded by another process has the same offsets: looked up once.
    std::string id = build_id(tid, libc.addr);
    if (!id.empty())
        if (auto it = libraries_.find(id); it != libraries_.end())
            return it->second;
    const Tables t = tables_of(tid, libc);
    std::vector<std::vector<Symbol>> hashed;
    if (!hashed_symbols(tid, t, {kPointerNames[0], kPointerNames[1], kMarker}, hashed)) {
        reason = "C library without a GNU hash table";
        return nullptr;
    }
    auto lib = std::make_shared<Library>();
    for (int s = 0; s < kStreams; ++s)
        for (const Symbol &sym : hashed[static_cast<std::size_t>(s)])
            lib->variable[s] = sym.sym.st_value;
    if (hashed[2].empty() || !lib->variable[0] || !lib->variable[1]) {
        reason = "another C library";
        return nullptr;
    }
    // The GOT slots through which the library reaches the pointer variables in use: a
    // program's copy of them, if it has one.
    if (t.rela != 0 && t.relaent == sizeof(Elf64_Rela) && t.relasz <= kMaxRelocations) {
        std::vector<Elf64_Rela> rela(t.relasz / sizeof(Elf64_Rela));
        if (!read_exact(tid, t.rela, rela.data(), rela.size() * sizeof(Elf64_Rela))) {
            reason = std::string("C library unreadable: ") + std::strerror(errno);
            return nullptr;
        }
        for (const Elf64_Rela &r : rela) {
            if (ELF64_R_TYPE(r.r_info) != arch::kGlobDat)
                continue;
            for (int s = 0; s < kStreams; ++s)
                for (const Symbol &sym : hashed[static_cast<std::size_t>(s)])
                    if (sym.index == ELF64_R_SYM(r.r_info))
                        lib->slot[s] = r.r_offset;
        }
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
    const arch::FileLayout &L = arch::kFile;
    // Reads for both streams at once, as each costs about as much as its bytes: the
    // pointers with the FILEs they pointed to last time, which is all while the program
    // keeps its streams; else the FILEs they point to now; then the bytes held.
    Batch batch;
    std::uint64_t file[kStreams] = {};
    unsigned char head[kStreams][128];
    static_assert(sizeof head[0] >= 116);
    struct Piece {
        std::uint64_t addr;
        void *buf;
        std::size_t n;
    } pieces[2 * kStreams];
    int count = 0;
    for (int s = 0; s < kStreams; ++s) {
        pieces[count++] = {img.pointer[s], &file[s], sizeof file[s]};
        if (img.file[s] != 0)
            pieces[count++] = {img.file[s], head[s], L.header};
    }
    // The library's own variables and objects lie together in its data: one piece then
    // covers them all, as each piece of a read costs about as much as a page.
    unsigned char span[1024];
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (int i = 0; i < count; ++i) {
        lo = std::min(lo, pieces[i].addr);
        hi = std::max(hi, pieces[i].addr + pieces[i].n);
    }
    const bool joined = hi - lo <= sizeof span;
    if (joined)
        batch.add(lo, span, hi - lo);
    else
        for (int i = 0; i < count; ++i)
            batch.add(pieces[i].addr, pieces[i].buf, pieces[i].n);
    // The caller's bytes come last, so that a fault in them leaves the streams read.
    bool together;
    if (along && along->addr != 0 && along->n != 0 && batch.total() != 0) {
        batch.add(along->addr, along->buf, along->n);
        together = along->read = batch.read_but_last(tid, along->got);
    } else {
        together = batch.read(tid);
    }
    if (together && joined)
        for (int i = 0; i < count; ++i)
            std::memcpy(pieces[i].buf, span + (pieces[i].addr - lo), pieces[i].n);
    bool again = !together || file[0] != img.file[0] || file[1] != img.file[1];
    if (again) {
        for (int s = 0; s < kStreams && !together; ++s)
            batch.add(img.pointer[s], &file[s], sizeof file[s]);
        if (!together && !batch.read(tid)) {
            snap.reason = std::string("memory unreadable: ") + std::strerror(errno);
            return snap;
        }
        // A program may set stdout to null: no stream then.
        for (int s = 0; s < kStreams; ++s)
            if (file[s] != 0)
                batch.add(file[s], head[s], L.header);
        if (!batch.read(tid)) {
            snap.reason = std::string("memory unreadable: ") + std::strerror(errno);
            return snap;
        }
        for (int s = 0; s < kStreams; ++s)
            img.file[s] = file[s];
    }
    for (int s = 0; s < kStreams; ++s)
        snap.streams[s].file = file[s];
    for (int s = 0; s < kStreams; ++s) {
        Buffer &b = snap.streams[s];
        if (b.file == 0)
            continue;
        auto field = [&](std::size_t at) {
            std::uint64_t v;
            std::memcpy(&v, head[s] + at, sizeof v);
            return v;
        };
        std::uint32_t flags;
        std::memcpy(&flags, head[s] + L.flags, sizeof flags);
        std::int32_t fd;
        std::memcpy(&fd, head[s] + L.fileno, sizeof fd);
        if ((flags & kMagicMask) != kMagic) {
            snap.reason = std::string(kPointerNames[s]) + " is not a FILE";
            return snap;
        }
        b.fd = fd;
        b.mode = flags & kUnbuffered ? Mode::None : flags & kLineBuffered ? Mode::Line : Mode::Full;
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
        if (bytes) {
            b.data.resize(std::min<std::uint64_t>(b.held, max_bytes_));
            batch.add(b.base, b.data.data(), b.data.size());
        }
    }
    if (!batch.read(tid)) {
        snap.reason = std::string("memory unreadable: ") + std::strerror(errno);
        return snap;
    }
    snap.available = true;
    return snap;
}

std::string View::bytes(pid_t tid, std::uint64_t from, std::uint64_t to) const
{
    std::string out(to > from ? std::min<std::uint64_t>(to - from, max_bytes_) : 0, '\0');
    if (!out.empty() && !read_exact(tid, from, out.data(), out.size()))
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
