// The stdio buffer view: locating the GNU C library's stream objects in a tracee and
// reading them. The ELF files are read with libelf; the tracee only with
// process_vm_readv and /proc.
#include "stdio_view.h"

#include "fd.h"
#include "stdio_arch.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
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

bool read_exact(pid_t tid, std::uint64_t addr, void *buf, std::size_t n)
{
    if (addr == 0)
        return false;
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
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

std::string base_name(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A line of /proc/PID/maps.
struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    std::string path;
    bool deleted = false;
};

bool is_libc_name(const std::string &name);

// The lines of /proc/PID/maps, in address order; with until_libc, only as far as the
// C library's first line, as the kernel makes up the rest only if it is read.
std::vector<Mapping> mappings(pid_t pid, bool until_libc = false)
{
    std::vector<Mapping> out;
    Fd fd(open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return out;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        text.append(buf, static_cast<std::size_t>(n));
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = text.substr(at, nl - at);
            Mapping m;
            char perms[8] = {};
            int path_at = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu %n", &m.start, &m.end, perms, &m.offset,
                            &m.major, &m.minor, &m.inode, &path_at) < 7)
                continue;
            if (path_at > 0)
                m.path = line.substr(static_cast<std::size_t>(path_at));
            constexpr std::string_view kDeleted = " (deleted)";
            if (m.path.size() > kDeleted.size() && m.path.ends_with(kDeleted)) {
                m.path.resize(m.path.size() - kDeleted.size());
                m.deleted = true;
            }
            bool libc = m.inode != 0 && is_libc_name(base_name(m.path));
            out.push_back(std::move(m));
            if (until_libc && libc)
                return out;
        }
        text.erase(0, at);
    }
}

bool is_libc_name(const std::string &name)
{
    return name.starts_with("libc.so") || (name.starts_with("libc-") && name.ends_with(".so"));
}

// The file behind a mapping, as the process sees it: by its path from the process's root,
// which its tracer may follow; else through map_files, which needs privileges. Checked
// to be the very file mapped, not one put in its place since.
Fd open_mapped(pid_t pid, const Mapping &m)
{
    auto same = [&](int fd) {
        struct stat st{};
        return fstat(fd, &st) == 0 && st.st_ino == m.inode && major(st.st_dev) == m.major &&
               minor(st.st_dev) == m.minor;
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    if (!m.deleted) {
        Fd fd(open((proc + "/root" + m.path).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd && same(fd.get()))
            return fd;
    }
    char range[64];
    std::snprintf(range, sizeof range, "/map_files/%lx-%lx", m.start, m.end);
    Fd fd(open((proc + range).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && same(fd.get()))
        return fd;
    return Fd();
}

struct ElfFile {
    Elf *elf = nullptr;
    ~ElfFile()
    {
        if (elf)
            elf_end(elf);
    }
};

// Entry i of a table read as the file holds it: a 64-bit file of this machine's byte
// order, which libelf then need not translate whole.
template <typename T>
bool raw_entry(const Elf_Data *raw, std::size_t i, T &out)
{
    if (!raw || (i + 1) * sizeof(T) > raw->d_size)
        return false;
    std::memcpy(&out, static_cast<const char *>(raw->d_buf) + i * sizeof(T), sizeof(T));
    return true;
}

// The dynamic symbols of the names asked for, through the file's GNU hash table as the
// loader finds them: a few probes instead of a pass over thousands of symbols. Only
// defined symbols are in the table. False when the file has no such table; dynsym is
// the section of the symbols it names.
struct Symbol {
    std::size_t index;
    Elf64_Sym sym;
};
bool hashed_symbols(Elf *elf, const std::vector<const char *> &names, std::vector<std::vector<Symbol>> &found,
                    std::size_t &dynsym)
{
    Elf_Scn *hash = nullptr, *syms = nullptr;
    GElf_Shdr hash_sh{}, sym_sh{};
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) && sh.sh_type == SHT_GNU_HASH) {
            hash = scn;
            hash_sh = sh;
        }
    }
    if (!hash || !(syms = elf_getscn(elf, hash_sh.sh_link)) || !gelf_getshdr(syms, &sym_sh))
        return false;
    dynsym = hash_sh.sh_link;
    Elf_Data *table = elf_rawdata(hash, nullptr);
    Elf_Data *symbols = elf_rawdata(syms, nullptr);
    if (!table || !symbols || table->d_size < 16)
        return false;
    const auto *words = static_cast<const std::uint32_t *>(table->d_buf);
    const std::size_t total = table->d_size / 4;
    const std::uint32_t buckets = words[0], offset = words[1], bloom = words[2];
    const std::size_t first_bucket = 4 + std::size_t{bloom} * 2;  // 64-bit bloom words
    if (buckets == 0 || first_bucket + buckets > total)
        return false;
    const std::uint32_t *bucket = words + first_bucket, *chain = bucket + buckets;
    const std::size_t chains = total - first_bucket - buckets;
    found.assign(names.size(), {});
    for (std::size_t n = 0; n < names.size(); ++n) {
        std::uint32_t h = 5381;
        for (const char *c = names[n]; *c; ++c)
            h = h * 33 + static_cast<unsigned char>(*c);
        for (std::uint32_t i = bucket[h % buckets]; i >= offset && i - offset < chains; ++i) {
            const std::uint32_t link = chain[i - offset];
            Elf64_Sym sym;
            const char *name = nullptr;
            if ((link | 1) == (h | 1) && raw_entry(symbols, i, sym) &&
                (name = elf_strptr(elf, sym_sh.sh_link, sym.st_name)) && std::strcmp(name, names[n]) == 0)
                found[n].push_back({i, sym});
            if (link & 1)
                break;
        }
    }
    return true;
}

}  // namespace

struct View::Library {
    // Per stream, from the load bias: the GOT slot through which the library reaches the
    // pointer variable in use (a program's copy of it, if it has one), or 0; and the
    // library's own variable.
    std::uint64_t slot[kStreams] = {};
    std::uint64_t variable[kStreams] = {};
    // The loadable segments, page-aligned: file offset and address.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> loads;
};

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

Verdict judge_new_image(pid_t pid)
{
    // The program's own request for a loader, read from its file: cheaper than its
    // memory maps at every exec, and the loader the kernel has just mapped.
    Fd fd(open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr eh{};
    if (!fd || pread(fd.get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return {false, "program unreadable"};
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != arch::kMachine || eh.e_phentsize != sizeof(Elf64_Phdr))
        return {false, "a program of another architecture"};
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    const auto size = static_cast<ssize_t>(ph.size() * sizeof(Elf64_Phdr));
    if (pread(fd.get(), ph.data(), static_cast<std::size_t>(size), static_cast<off_t>(eh.e_phoff)) != size)
        return {false, "program unreadable"};
    for (const Elf64_Phdr &p : ph) {
        if (p.p_type != PT_INTERP)
            continue;
        std::string interp(std::min<std::uint64_t>(p.p_filesz, 4096), '\0');
        if (pread(fd.get(), interp.data(), interp.size(), static_cast<off_t>(p.p_offset)) !=
            static_cast<ssize_t>(interp.size()))
            return {false, "program unreadable"};
        interp.resize(std::strlen(interp.c_str()));
        std::string loader = base_name(interp);
        if (loader != arch::kLoader)
            return {false, "another C library (loader " + loader + ")"};
        return {true, ""};
    }
    return {false, "statically linked"};
}

std::uint64_t entry_point(pid_t pid)
{
    const std::string auxv = text_file("/proc/" + std::to_string(pid) + "/auxv");
    constexpr std::uint64_t kEntry = 9;  // AT_ENTRY
    for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
        std::uint64_t type, value;
        std::memcpy(&type, auxv.data() + at, 8);
        std::memcpy(&value, auxv.data() + at + 8, 8);
        if (type == kEntry)
            return value;
    }
    return 0;
}

View::~View() = default;

std::shared_ptr<const View::Library> View::library(int fd, std::string &reason)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        reason = std::string("C library unreadable: ") + std::strerror(errno);
        return nullptr;
    }
    std::string key = std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
                      ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
    if (auto it = libraries_.find(key); it != libraries_.end())
        return it->second;

    elf_version(EV_CURRENT);
    ElfFile f;
    f.elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    GElf_Ehdr eh;
    if (!f.elf || elf_kind(f.elf) != ELF_K_ELF || !gelf_getehdr(f.elf, &eh)) {
        reason = "C library is not an ELF file";
        return nullptr;
    }
    // Its tables are read as they stand in the file (raw_entry).
    const int host_order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (eh.e_machine != arch::kMachine || gelf_getclass(f.elf) != ELFCLASS64 || eh.e_ident[EI_DATA] != host_order) {
        reason = "C library of another architecture";
        return nullptr;
    }
    auto lib = std::make_shared<Library>();
    std::size_t phnum = 0;
    elf_getphdrnum(f.elf, &phnum);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(f.elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD)
            lib->loads.emplace_back(ph.p_offset & ~(page - 1), ph.p_vaddr & ~(page - 1));
    }

    // The dynamic symbols, and the GOT slots that dynamic relocations fill with them.
    // Only the indices of the two names are kept: this runs once per lifeline run, at
    // the first process's first reading, and every byte of its time shows there.
    std::vector<std::size_t> index[kStreams];
    std::size_t dynsym = 0;
    std::vector<std::vector<Symbol>> hashed;
    if (!hashed_symbols(f.elf, {kPointerNames[0], kPointerNames[1], kMarker}, hashed, dynsym)) {
        reason = "C library without a GNU hash table";
        return nullptr;
    }
    for (int s = 0; s < kStreams; ++s) {
        for (const Symbol &found : hashed[static_cast<std::size_t>(s)]) {
            index[s].push_back(found.index);
            lib->variable[s] = found.sym.st_value;
        }
    }
    const bool marker = !hashed[2].empty();
    if (!marker || !lib->variable[0] || !lib->variable[1]) {
        reason = "another C library";
        return nullptr;
    }
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(f.elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_RELA || sh.sh_link != dynsym ||
            sh.sh_entsize != sizeof(Elf64_Rela))
            continue;
        Elf_Data *data = elf_rawdata(scn, nullptr);
        std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; data && i < count; ++i) {
            Elf64_Rela r;
            if (!raw_entry(data, i, r) || ELF64_R_TYPE(r.r_info) != arch::kGlobDat)
                continue;
            std::size_t sym = ELF64_R_SYM(r.r_info);
            for (int s = 0; s < kStreams; ++s)
                if (std::find(index[s].begin(), index[s].end(), sym) != index[s].end())
                    lib->slot[s] = r.r_offset;
        }
    }
    libraries_[key] = lib;
    return lib;
}

View::Image View::locate(pid_t pid, pid_t tid)
{
    Image img;
    std::vector<Mapping> maps = mappings(tid, true);
    if (maps.empty()) {
        img.reason = "memory maps unreadable";
        return img;
    }
    const Mapping *libc = nullptr;
    bool loader = false, shared = false;
    for (const Mapping &m : maps) {
        if (m.inode == 0)
            continue;
        std::string name = base_name(m.path);
        if (!libc && is_libc_name(name))
            libc = &m;
        loader = loader || name == arch::kLoader;
        shared = shared || name.find(".so") != std::string::npos;
    }
    if (!libc) {
        // The loader maps the library after the exec stop; another C library is final.
        if (loader) {
            img.reason = "C library not loaded yet";
        } else {
            img.final = true;
            img.reason = shared ? "another C library" : "statically linked";
        }
        return img;
    }
    // The lowest mapping of the file is where it was loaded. A file known by its
    // mapping needs no opening: it cannot change its number while mapped.
    std::string why;
    const std::string mapped = std::to_string(libc->major) + ':' + std::to_string(libc->minor) + ':' +
                               std::to_string(libc->inode);
    std::shared_ptr<const Library> lib;
    if (auto known = mapped_.find(mapped); known != mapped_.end()) {
        lib = known->second;
    } else {
        Fd fd = open_mapped(pid, *libc);
        if (!fd) {
            img.reason = "C library file unreadable";
            return img;
        }
        lib = library(fd.get(), why);
        if (lib)
            mapped_[mapped] = lib;
    }
    if (!lib) {
        img.final = true;
        img.reason = why;
        return img;
    }
    auto seg = std::find_if(lib->loads.begin(), lib->loads.end(),
                            [&](const auto &l) { return l.first == libc->offset; });
    if (seg == lib->loads.end()) {
        img.final = true;
        img.reason = "C library mapped in an unknown way";
        return img;
    }
    const std::uint64_t bias = libc->start - seg->second;
    for (int s = 0; s < kStreams; ++s) {
        img.pointer[s] = bias + lib->variable[s];
        if (lib->slot[s] == 0)
            continue;
        std::uint64_t in_use = 0;
        if (!read_exact(tid, bias + lib->slot[s], &in_use, sizeof in_use)) {
            img.reason = std::string("memory unreadable: ") + std::strerror(errno);
            return img;
        }
        // Zero until the loader has relocated the library.
        if (in_use == 0) {
            img.reason = "C library not relocated yet";
            return img;
        }
        img.pointer[s] = in_use;
    }
    img.final = true;
    return img;
}

Snapshot View::read(pid_t pid, pid_t tid, bool bytes, Alongside *along)
{
    Snapshot snap;
    auto it = images_.find(pid);
    if (it == images_.end() || !it->second.final)
        it = images_.insert_or_assign(pid, locate(pid, tid)).first;
    Image &img = it->second;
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
    for (int s = 0; s < kStreams; ++s) {
        batch.add(img.pointer[s], &file[s], sizeof file[s]);
        batch.add(img.file[s], head[s], img.file[s] != 0 ? L.header : 0);
    }
    // The caller's bytes come last, so that a fault in them leaves the streams read.
    bool together;
    if (along && along->addr != 0 && along->n != 0 && batch.total() != 0) {
        batch.add(along->addr, along->buf, along->n);
        together = along->read = batch.read_but_last(tid, along->got);
    } else {
        together = batch.read(tid);
    }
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
        // A short write is followed by one of the rest, from within the held part.
        if (b.file != 0 && b.fd == fd && b.held != 0 && addr >= b.base && addr < b.end && addr + count == b.end)
            return st;
    }
    return std::nullopt;
}

}  // namespace lifeline::stdio
