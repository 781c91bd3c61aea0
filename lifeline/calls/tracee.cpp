#include "calls/tracee.h"

#include "base/fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/ptrace.h>
#include <unistd.h>

namespace lifeline {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kArgvBytes = 128 * 1024;
// More arguments than an exec that succeeds can have (each takes a pointer and a byte
// of the kernel's 6 MiB at most): where counting them stops.
constexpr std::size_t kMaxArgs = std::size_t{1} << 20;

bool is_tty_device(dev_t rdev, const std::string &link)
{
    unsigned maj = major(rdev);
    // Virtual consoles and serial lines, /dev/tty and the console, pseudo-terminals.
    if (maj == 4 || maj == 5 || (maj >= 136 && maj <= 143))
        return true;
    return link.starts_with("/dev/tty") || link.starts_with("/dev/pts/") || link == "/dev/console";
}

// An unsigned value of `size` bytes (4 or 8, little-endian) from the start of raw.
std::uint64_t word_at(const unsigned char *raw, std::size_t size)
{
    std::uint64_t v = 0;
    std::memcpy(&v, raw, size);
    return v;
}

}  // namespace

bool write_word(pid_t tid, std::uint64_t addr, std::uint64_t value)
{
    return ptrace(PTRACE_POKEDATA, tid, addr, value) == 0;
}

std::vector<std::string> read_argv(pid_t tid, Arch arch, std::uint64_t addr, bool *denied, std::size_t *given)
{
    const TraceeMemory mem(tid);
    std::vector<std::string> argv;
    std::size_t total = 0, count = 0;
    bool kept = true;  // every argument so far is whole in argv
    const std::size_t word = word_size(arch);
    for (std::optional<RemoteAddr> p = RemoteAddr(addr); p && !p->null() && count < kMaxArgs;) {
        // Past the bound of text, only the pointers are read, a page of them at a time.
        unsigned char raw[kPage];
        const std::size_t want = kept ? word : kPage - p->value() % kPage;
        auto r = RemoteRange::of(*p, want);
        if (!r)
            break;
        const std::size_t got = mem.read_some(*r, raw, denied) / word * word;
        std::size_t i = 0;
        for (; i < got && count < kMaxArgs; i += word) {
            std::uint64_t arg = word_at(raw + i, word);
            if (arg == 0)
                break;
            ++count;
            if (!kept)
                continue;
            const std::size_t room = kArgvBytes - std::min(total, kArgvBytes);
            bool whole = false;
            std::string s = room == 0 ? std::string() : mem.string(RemoteAddr(arg), room, &whole, denied);
            // One that fills the room may go on beyond it: cut, so not kept.
            if (room == 0 || !whole || s.size() >= room) {
                kept = false;
                continue;
            }
            total += s.size() + 1;
            argv.push_back(std::move(s));
        }
        if (i < got || got < want)
            break;
        p = p->plus(got);
    }
    if (given)
        *given = count;
    return argv;
}

namespace {

// Up to len bytes at addr, as far as they can be read.
std::size_t read_at(pid_t tid, std::uint64_t addr, void *buf, std::size_t len, bool *denied = nullptr)
{
    auto r = RemoteRange::of(RemoteAddr(addr), len);
    return r ? TraceeMemory(tid).read_some(*r, buf, denied) : 0;
}

// Up to `want` bytes (appended to out) from the buffers of `count` struct iovec at addr,
// each a pointer and a size_t.
void read_iovecs(pid_t tid, Arch arch, std::uint64_t addr, std::uint64_t count, std::size_t want, std::string &out,
                 bool *denied)
{
    const std::size_t word = word_size(arch);
    std::vector<unsigned char> iov(std::min<std::uint64_t>(count, 1024) * 2 * word);
    count = read_at(tid, addr, reinterpret_cast<char *>(iov.data()), iov.size(), denied) / (2 * word);
    for (std::size_t i = 0; i < count && out.size() < want; ++i) {
        std::uint64_t base = word_at(&iov[2 * word * i], word);
        std::size_t len = std::min<std::uint64_t>(word_at(&iov[2 * word * i + word], word), want - out.size());
        std::size_t at = out.size();
        out.resize(at + len);
        std::size_t part = read_at(tid, base, out.data() + at, len);
        out.resize(at + part);
        if (part < len)
            break;
    }
}

// struct msghdr: a name and its length (an int, padded to a word), then the iovecs and
// their count, then control data, its length and the flags: seven words. struct mmsghdr
// adds the bytes sent, also padded to a word.
constexpr std::size_t kMsgIov = 2, kMsgIovLen = 3, kMsgWords = 7, kMmsgWords = 8;

}  // namespace

std::string read_written(pid_t tid, const SyscallStop &call, long long n, std::size_t max, bool *denied)
{
    const TraceeMemory mem(tid);
    std::size_t want = std::min(static_cast<std::size_t>(n), max);
    std::string out;
    const std::uint64_t *args = call.args;
    switch (call.call) {
    case Call::Write:
    case Call::Pwrite64:
    case Call::Sendto: {
        out.resize(want);
        out.resize(read_at(tid, args[1], out.data(), want, denied));
        break;
    }
    case Call::Writev:
    case Call::Pwritev:
    case Call::Pwritev2:
    case Call::Vmsplice:
        read_iovecs(tid, call.arch, args[1], args[2], want, out, denied);
        break;
    case Call::Sendmsg: {
        const std::size_t word = word_size(call.arch);
        unsigned char msg[kMsgWords * 8] = {};
        if (read_at(tid, args[1], reinterpret_cast<char *>(msg), kMsgWords * word, denied) == kMsgWords * word)
            read_iovecs(tid, call.arch, word_at(&msg[kMsgIov * word], word), word_at(&msg[kMsgIovLen * word], word),
                        want, out, denied);
        break;
    }
    default:
        break;
    }
    return out;
}

std::optional<long long> read_sent_messages(pid_t tid, const SyscallStop &call, long long messages, std::size_t max,
                                            std::string &out, bool *denied)
{
    const std::size_t word = word_size(call.arch);
    const std::size_t count = static_cast<std::size_t>(std::min<long long>(messages, 1024));
    std::vector<unsigned char> vec(count * kMmsgWords * word);
    if (read_at(tid, call.args[1], reinterpret_cast<char *>(vec.data()), vec.size(), denied) != vec.size())
        return std::nullopt;
    long long bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *m = &vec[i * kMmsgWords * word];
        std::uint32_t len = static_cast<std::uint32_t>(word_at(m + kMsgWords * word, 4));
        bytes += len;
        if (out.size() < max)
            read_iovecs(tid, call.arch, word_at(m + kMsgIov * word, word), word_at(m + kMsgIovLen * word, word),
                        std::min<std::size_t>(max, out.size() + len), out, nullptr);
    }
    return bytes;
}

std::string proc_path(pid_t tid, const char *what) { return "/proc/" + std::to_string(tid) + "/" + what; }

std::string read_link(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string read_text(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string s;
    if (!fd)
        return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

void read_proc_exec(pid_t tid, std::string &path, std::vector<std::string> &argv)
{
    path = read_link(proc_path(tid, "exe"));
    std::string cmdline = read_text(proc_path(tid, "cmdline"));
    for (std::size_t at = 0; at < cmdline.size();) {
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos)
            end = cmdline.size();
        argv.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
}

ProcStatus read_status(pid_t tid)
{
    ProcStatus st;
    std::string text = read_text(proc_path(tid, "status"));
    if (text.empty())
        return st;
    st.ok = true;
    auto field = [&](const char *name) -> std::string {
        std::size_t at = text.find(std::string("\n") + name + ":");
        if (at == std::string::npos)
            return {};
        at += std::strlen(name) + 2;
        std::size_t end = text.find('\n', at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    auto hex = [&](const char *name) { return std::strtoull(field(name).c_str(), nullptr, 16); };
    std::string state = field("State");
    std::size_t letter = state.find_first_not_of(" \t");
    st.state = letter == std::string::npos ? 0 : state[letter];
    st.tgid = static_cast<pid_t>(std::strtol(field("Tgid").c_str(), nullptr, 10));
    st.ppid = static_cast<pid_t>(std::strtol(field("PPid").c_str(), nullptr, 10));
    st.caught = hex("SigCgt");
    st.ignored = hex("SigIgn");
    st.pending = hex("SigPnd") | hex("ShdPnd");
    st.sleeps = std::strtoll(field("voluntary_ctxt_switches").c_str(), nullptr, 10);
    std::string numbers = field("NSpid");
    for (const char *p = numbers.c_str(); *p;) {
        char *end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p)
            break;
        st.nspid.push_back(static_cast<pid_t>(n));
        p = end;
    }
    return st;
}

std::uint64_t pid_namespace(pid_t pid)
{
    struct stat st{};
    return stat(proc_path(pid, "ns/pid").c_str(), &st) == 0 ? st.st_ino : 0;
}

Sink sink_of(pid_t tid, int fd)
{
    std::string path = proc_path(tid, "fd/") + std::to_string(fd);
    // The attributes the kernel has: a file system asked for fresh ones may be served
    // by a traced process, stopped while lifeline waits for the answer. The type
    // comes whatever is asked; asking nothing, a FUSE file system that allows only
    // its owner answers lifeline too, so that a refusal is only /proc's.
    struct statx st{};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &st) != 0)
        return errno == EACCES || errno == EPERM ? Sink::Unknown : errno == ENOENT ? Sink::Closed : Sink::Other;
    if (S_ISFIFO(st.stx_mode))
        return Sink::Pipe;
    if (S_ISREG(st.stx_mode))
        return Sink::File;
    if (S_ISSOCK(st.stx_mode))
        return Sink::Socket;
    dev_t rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
    if (S_ISCHR(st.stx_mode) && st.stx_rdev_major != 1 && is_tty_device(rdev, read_link(path)))
        return Sink::Tty;
    return Sink::Other;
}

// Asked of the process's own descriptor, not a reopened one, so a pipe gains no
// reader; false when that cannot be asked. A read of a file never waits for input,
// and a duplicate of one is never taken: its poll and its close (a flush) would ask
// the file system, whose server may be a stopped tracee.
bool input_ready(pid_t pid)
{
    struct statx st{};
    if (statx(AT_FDCWD, proc_path(pid, "fd/0").c_str(), AT_STATX_DONT_SYNC, 0, &st) != 0)
        return false;
    if (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode) || S_ISBLK(st.stx_mode))
        return true;
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!process)
        return false;
    Fd input(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), 0, 0)));
    if (!input)
        return false;
    int flags = fcntl(input.get(), F_GETFL);
    pollfd p{input.get(), POLLIN, 0};
    return (flags >= 0 && (flags & O_NONBLOCK)) || poll(&p, 1, 0) > 0;
}

bool zero_timeout(pid_t tid, std::uint64_t addr, std::size_t field)
{
    unsigned char t[16];
    auto r = RemoteRange::of(RemoteAddr(addr), 2 * field);
    return r && TraceeMemory(tid).read(*r, t) && word_at(t, field) == 0 && word_at(t + field, field) == 0;
}

}  // namespace lifeline
