// The loaded-image reader: the loader's and the C library's structures in a tracee,
// read with the one reader of tracee memory and the process's auxiliary vector alone.
#include "stdio/loaded_image.h"

#include "base/fd.h"
#include "stdio/stdio_arch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace lifeline::stdio {

// Where struct r_debug keeps the first of the loader's list.
constexpr std::uint64_t kDebugMap = 8;  // r_debug.r_map, after the int r_version
#if defined(__GLIBC__) && defined(__LP64__)
static_assert(offsetof(link_map, l_addr) == offsetof(LinkMap, addr) &&
              offsetof(link_map, l_name) == offsetof(LinkMap, name) &&
              offsetof(link_map, l_ld) == offsetof(LinkMap, dynamic) &&
              offsetof(link_map, l_next) == offsetof(LinkMap, next) && offsetof(r_debug, r_map) == kDebugMap);
#endif

namespace image {

namespace {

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

// A string of the tracee, at most max bytes long; nullopt when unreadable or longer.
std::optional<std::string> c_string(const TraceeMemory &mem, std::uint64_t addr, std::size_t max)
{
    bool whole = false;
    std::string s = mem.string(RemoteAddr(addr), max + 1, &whole);
    return whole && s.size() <= max ? std::optional(std::move(s)) : std::nullopt;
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
bool aux_at_start(const TraceeMemory &mem, std::uint64_t sp, Aux &out)
{
    const RemotePtr<std::uint64_t> stack(sp);
    std::vector<std::uint64_t> words(512);
    auto more = [&](std::size_t from) {
        auto at = stack.at(from);
        auto r = at ? RemoteRange::array(*at, words.size() - from) : std::nullopt;
        return r ? mem.read_some(*r, words.data() + from) / 8 : 0;
    };
    std::size_t have = more(0);
    auto word = [&](std::size_t at, std::uint64_t &v) {
        while (at >= have) {
            // The stack ends where a read falls short.
            if (have < words.size() || words.size() >= kMaxStackWords)
                return false;
            words.resize(words.size() * 2);
            have += more(have);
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

// Reads all of the ranges, in as few calls as the batch allows; false with errno set
// when one is not all there, or cannot be.
struct Piece {
    std::optional<RemoteRange> range;
    void *buf;
};
bool read_all(const TraceeMemory &mem, const std::vector<Piece> &pieces)
{
    TraceeMemory::Batch batch = mem.batch();
    for (const Piece &p : pieces) {
        if (!p.range) {
            errno = EFAULT;
            return false;
        }
        if (batch.size() == TraceeMemory::Batch::kMax && !batch.read())
            return false;
        batch.add(*p.range, p.buf);
    }
    return batch.read();
}

}  // namespace

std::vector<Elf64_Dyn> dynamic_of(const TraceeMemory &mem, RemotePtr<Elf64_Dyn> addr, std::size_t entries)
{
    // A piece at a time: a long read would touch pages the process itself never has.
    constexpr std::size_t kPiece = 48;
    std::vector<Elf64_Dyn> d;
    for (std::size_t at = 0; at < std::min(entries, kMaxDynamic); at += kPiece) {
        const std::size_t want = std::min({kPiece, entries - at, kMaxDynamic - at});
        auto from = addr.at(at);
        auto r = from ? RemoteRange::array(*from, want) : std::nullopt;
        if (!r)
            break;
        d.resize(at + want);
        const std::size_t got = mem.read_some(*r, d.data() + at);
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

Program program_of(pid_t pid, const TraceeMemory &mem, bool at_exec)
{
    Program p;
    auto no = [&](std::string why) {
        p.available = false;
        p.reason = std::move(why);
        return p;
    };
    std::uint64_t sp = 0;
    if (!arch::native_process(mem.tid(), &sp))
        return no("a program of another architecture");
    Aux aux;
    const bool read = at_exec ? aux_at_start(mem, sp, aux) : aux_of(pid, aux);
    if (!read || aux.phdr == 0 || aux.phnum == 0 || aux.phnum > kMaxHeaders)
        return no("program unreadable");
    p.entry = aux.entry;
    // The headers, and with them the loader's name, which follows them in most programs.
    const std::size_t headers = aux.phnum * sizeof(Elf64_Phdr);
    std::vector<unsigned char> block(headers + 256);
    auto span = RemoteRange::of(RemoteAddr(aux.phdr), block.size());
    const std::size_t got = span ? mem.read_some(*span, block.data()) : 0;
    if (got < headers)
        return no("program unreadable");
    std::vector<Elf64_Phdr> ph(aux.phnum);
    std::memcpy(ph.data(), block.data(), headers);
    // As the loader places it: by where its header table is, else where it was linked.
    // The sums wrap as the loader's do: a bias is an offset modulo the address space.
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
    const RemoteAddr name(bias + interp->p_vaddr);
    if (auto off = name.since(RemoteAddr(aux.phdr)); off && *off < got &&
        std::memchr(block.data() + *off, '\0', got - *off))
        path = reinterpret_cast<const char *>(block.data() + *off);
    else
        path = c_string(mem, name.value(), 4096);
    if (!path)
        return no("program unreadable");
    if (std::string loader = base_name(*path); loader != arch::kLoader)
        return no("another C library (loader " + loader + ")");
    if (!dynamic)
        return no("program unreadable");
    p.dynamic = RemotePtr<Elf64_Dyn>(bias + dynamic->p_vaddr);
    p.entries = dynamic->p_memsz / sizeof(Elf64_Dyn);
    p.available = true;
    return p;
}

Search find_libc(const TraceeMemory &mem, RemotePtr<Elf64_Dyn> dynamic, std::uint64_t entries)
{
    Search s;
    auto fail = [&](Search::Outcome o, std::string why) {
        s.outcome = o;
        s.reason = std::move(why);
        return s;
    };
    auto unreadable = [&] { return fail(Search::Outcome::Unreadable, std::string("memory unreadable: ") + std::strerror(errno)); };
    std::uint64_t debug = 0;
    bool has_debug = false;
    for (const Elf64_Dyn &d : dynamic_of(mem, dynamic, entries))
        if (d.d_tag == DT_DEBUG) {
            has_debug = true;
            debug = d.d_un.d_ptr;
        }
    if (!has_debug)
        return fail(Search::Outcome::Never, "no list of loaded libraries");
    // The loader fills in the list before the program runs, and the library's pointers
    // as it relocates it: until then, ask again at the next reading.
    std::uint64_t at = 0;
    if (debug != 0) {
        auto head = RemoteAddr(debug).plus(kDebugMap);
        if (!head || !mem.read(RemotePtr<std::uint64_t>(*head), at))
            return unreadable();
    }
    LinkMap entry{};
    if (at != 0 && !mem.read(RemotePtr<LinkMap>(at), entry))
        return unreadable();
    // A list that comes back to an entry, or longer than any program's, is not the
    // loader's: given up at once, not walked again at every reading.
    std::unordered_set<std::uint64_t> seen;
    for (; at != 0; at = entry.next) {
        if (seen.size() == kMaxModules)
            return fail(Search::Outcome::Never, "the loader's list of libraries is implausible (too long)");
        if (!seen.insert(at).second)
            return fail(Search::Outcome::Never, "the loader's list of libraries is implausible (it loops)");
        // Each entry's name is read with the next entry: one read for each.
        char name[256];
        LinkMap next{};
        TraceeMemory::Batch batch = mem.batch();
        if (entry.next != 0) {
            auto at_next = RemoteRange::array(RemotePtr<LinkMap>(entry.next), 1);
            if (!at_next)
                return fail(Search::Outcome::Never, "the loader's list of libraries is implausible");
            batch.add(*at_next, &next);
        }
        auto name_at = RemoteRange::of(RemoteAddr(entry.name), sizeof name);
        std::size_t got = 0;
        if (name_at && !RemoteAddr(entry.name).null()) {
            batch.add(*name_at, name);
            if (!batch.read_but_last(got) || got == 0)
                return unreadable();
        } else if (!batch.read()) {
            return unreadable();
        }
        std::optional<std::string> full;
        if (got != 0 && std::memchr(name, '\0', got))
            full = std::string(name);
        else if (got != 0)
            full = c_string(mem, entry.name, 4096);
        if (full && is_libc_name(base_name(*full))) {
            s.outcome = Search::Outcome::Found;
            s.libc = entry;
            return s;
        }
        entry = next;
    }
    return fail(Search::Outcome::NotYet, "C library not loaded yet");
}

bool is_libc_name(const std::string &name)
{
    return name.starts_with("libc.so") || (name.starts_with("libc-") && name.ends_with(".so"));
}

std::string build_id(const TraceeMemory &mem, RemoteAddr base)
{
    unsigned char page[4096];
    auto r = RemoteRange::of(base, sizeof page);
    const std::size_t got = r ? mem.read_some(*r, page) : 0;
    Elf64_Ehdr eh;
    if (got < sizeof eh)
        return {};
    std::memcpy(&eh, page, sizeof eh);
    // Every offset below is checked against the bytes read, in 64 bits, where no sum
    // of the page's 32-bit sizes and offsets below its size wraps.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_phoff > got || std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > got - eh.e_phoff)
        return {};
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, page + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_NOTE || ph.p_vaddr > got || ph.p_filesz > got - ph.p_vaddr)
            continue;
        const std::uint64_t end = ph.p_vaddr + ph.p_filesz;
        for (std::uint64_t at = ph.p_vaddr; at + sizeof(Elf64_Nhdr) <= end;) {
            Elf64_Nhdr nh;
            std::memcpy(&nh, page + at, sizeof nh);
            const std::uint64_t name = at + sizeof nh;
            const std::uint64_t desc = name + ((std::uint64_t{nh.n_namesz} + 3) & ~std::uint64_t{3});
            const std::uint64_t next = desc + ((std::uint64_t{nh.n_descsz} + 3) & ~std::uint64_t{3});
            if (next > end || desc + nh.n_descsz > end)
                break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(page + name, "GNU", 4) == 0)
                return std::string(reinterpret_cast<const char *>(page + desc), nh.n_descsz);
            at = next;
        }
    }
    return {};
}

Tables tables_of(const TraceeMemory &mem, const LinkMap &m)
{
    Tables t;
    t.bias = m.addr;
    // The loader adds the bias to these addresses in place where the section is
    // writable (as on this architecture), else they stay as linked: an address below
    // the bias is one as linked, as a module lies above its bias.
    auto at = [&](std::uint64_t v) { return v >= m.addr ? v : v + m.addr; };
    for (const Elf64_Dyn &d : dynamic_of(mem, RemotePtr<Elf64_Dyn>(m.dynamic), kMaxDynamic)) {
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

bool hashed_symbols(const TraceeMemory &mem, const Tables &t, const std::vector<const char *> &names,
                    std::vector<std::vector<Symbol>> &found)
{
    std::uint32_t head[4];
    auto table = RemotePtr<std::uint32_t>(t.gnu_hash);
    auto head_at = RemoteRange::array(table, 4);
    if (t.gnu_hash == 0 || t.symtab == 0 || t.strtab == 0 || t.syment != sizeof(Elf64_Sym) || !head_at ||
        !mem.read(*head_at, head) || head[0] == 0)
        return false;
    const std::uint32_t buckets = head[0], offset = head[1];
    // After the four words, the 64-bit bloom words, then the buckets, then the chains.
    const auto bucket_at = RemotePtr<std::uint32_t>(t.gnu_hash).at(4 + std::uint64_t{head[2]} * 2);
    const auto chain_at = bucket_at ? bucket_at->at(buckets) : std::nullopt;
    if (!chain_at)
        return false;
    const std::size_t n = names.size();
    std::vector<std::uint32_t> hash(n), first(n);
    std::vector<Piece> pieces;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t h = 5381;
        for (const char *c = names[k]; *c; ++c)
            h = h * 33 + static_cast<unsigned char>(*c);
        hash[k] = h;
        auto b = bucket_at->at(h % buckets);
        pieces.push_back({b ? RemoteRange::array(*b, 1) : std::nullopt, &first[k]});
    }
    if (!read_all(mem, pieces))
        return false;
    // Each bucket's chain ends at a hash with its low bit set; the first piece of each
    // is read at once, the rest of a long one as needed.
    constexpr std::size_t kPiece = 16;
    std::vector<std::uint32_t> links(n * kPiece);
    pieces.clear();
    auto link = [&](std::uint32_t i) { return chain_at->at(std::uint64_t{i - offset}); };
    for (std::size_t k = 0; k < n; ++k)
        if (first[k] >= offset) {
            auto l = link(first[k]);
            pieces.push_back({l ? RemoteRange::array(*l, kPiece) : std::nullopt, &links[k * kPiece]});
        }
    const bool in_pieces = read_all(mem, pieces);
    struct Candidate {
        std::size_t name;
        std::uint32_t index;
        Elf64_Sym sym;
        char text[64];
    };
    // More candidates for a name than a table has symbols of one hash is no loader's table.
    constexpr std::size_t kMaxCandidates = 64;
    std::vector<Candidate> candidates;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t piece[kPiece];
        std::size_t have = 0, used = 0;
        if (in_pieces && first[k] >= offset) {
            std::memcpy(piece, &links[k * kPiece], sizeof piece);
            have = kPiece;
        }
        for (std::uint32_t i = first[k], steps = 0; i >= offset && steps < kMaxChain; ++i, ++steps, ++used) {
            if (used == have) {
                auto l = link(i);
                auto r = l ? RemoteRange::array(*l, kPiece) : std::nullopt;
                have = r ? mem.read_some(*r, piece) / 4 : 0;
                used = 0;
                if (have == 0)
                    return false;
            }
            if ((piece[used] | 1) == (hash[k] | 1)) {
                if (candidates.size() == kMaxCandidates)
                    return false;
                candidates.push_back({k, i, {}, {}});
            }
            if (piece[used] & 1)
                break;
            if (i == UINT32_MAX)
                break;
        }
    }
    // The candidates' symbols, then their names.
    pieces.clear();
    for (Candidate &c : candidates) {
        auto s = RemotePtr<Elf64_Sym>(t.symtab).at(c.index);
        pieces.push_back({s ? RemoteRange::array(*s, 1) : std::nullopt, &c.sym});
    }
    if (!read_all(mem, pieces))
        return false;
    pieces.clear();
    for (Candidate &c : candidates) {
        const std::size_t len = std::strlen(names[c.name]) + 1;
        auto at = RemoteAddr(t.strtab).plus(c.sym.st_name);
        if (len <= sizeof c.text && c.sym.st_name < t.strsz && t.strsz - c.sym.st_name >= len && at)
            pieces.push_back({RemoteRange::of(*at, len), c.text});
        else
            c.text[0] = '\0';
    }
    if (!read_all(mem, pieces))
        return false;
    found.assign(n, {});
    for (const Candidate &c : candidates)
        if (std::strncmp(c.text, names[c.name], sizeof c.text) == 0)
            found[c.name].push_back({c.index, c.sym});
    return true;
}

bool relocations(const TraceeMemory &mem, const Tables &t, std::vector<Elf64_Rela> &out)
{
    out.clear();
    if (t.rela == 0 || t.relaent != sizeof(Elf64_Rela) || t.relasz > kMaxRelocations)
        return true;
    out.resize(t.relasz / sizeof(Elf64_Rela));
    auto r = RemoteRange::array(RemotePtr<Elf64_Rela>(t.rela), out.size());
    if (!r) {
        errno = EFAULT;
        return false;
    }
    return mem.read(*r, out.data());
}

}  // namespace image

}  // namespace lifeline::stdio
