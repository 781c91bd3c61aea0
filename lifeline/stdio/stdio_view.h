// The stdio buffer view: what a stopped tracee's stdout and stderr hold, read from the
// GNU C library's own FILE objects in its memory, and hardware watchpoints on them.
// Only reads: nothing is loaded into, written to or changed in the process. Whatever
// the process has in its memory costs a reading a bounded number of reads; where its
// structures are implausible, the view gives up for it and says why (the reason).
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline::stdio {

enum class Stream { Out, Err };
inline constexpr int kStreams = 2;
const char *stream_name(Stream s);  // "stdout", "stderr"

enum class Mode { Full, Line, None };
const char *mode_name(Mode m);      // "full", "line", "none"

// One stream as it is at a stop.
struct Buffer {
    std::uint64_t file = 0;     // the FILE's address in the tracee
    int fd = -1;                // its descriptor
    Mode mode = Mode::Full;
    std::uint64_t base = 0;     // where the held bytes start (the write base)
    std::uint64_t end = 0;      // where they end (the write pointer)
    std::uint64_t start = 0;    // the buffer's first byte; 0 until its first use allocates it
    std::uint64_t size = 0;     // the buffer's size, or 0
    std::uint64_t held = 0;     // bytes in the buffer, not yet written
    std::string data;           // the first of them, at most the view's byte bound
};

// Both streams of one process at one stop, or why they cannot be read.
struct Snapshot {
    bool available = false;
    std::string reason;         // when not available
    Buffer streams[kStreams];
    // Read with the bytes only: the library's other streams (fopen's, fdopen's) that
    // hold bytes, in the order of its list of them.
    std::vector<Buffer> others;
    const Buffer &operator[](Stream s) const { return streams[static_cast<int>(s)]; }
};

// Whether a program can have the view: statically linked programs and those with
// another C library's loader cannot. Reason empty when it can, else a few words fit for
// the exec's row ("statically linked", "another C library (loader NAME)", "a program
// of another architecture", "program unreadable"); a Snapshot's reason is of the same
// kind, "the loader's list of libraries is implausible (it loops)" among them.
struct Verdict {
    bool available = false;
    std::string reason;
};

struct LinkMap;  // the loader's record of a library it loaded

// Finds and reads the streams, from the process's memory alone. What it learns of a C
// library (where its variables and their GOT slots are) is kept per build, shared by
// every process that loaded it; what it learns of a process (where its streams'
// pointers are) is kept until forget() or judge(), to be called at each exec and end of
// the process.
class View {
public:
    explicit View(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    // Bytes of the tracee read in the same call as the streams, after them: when
    // `read`, `got` of the `n` at addr were readable.
    struct Alongside {
        std::uint64_t addr = 0;
        char *buf = nullptr;
        std::size_t n = 0;
        std::size_t got = 0;
        bool read = false;
    };
    // The streams of process pid, read through its stopped thread tid; without `bytes`,
    // every Buffer::data is left empty (all a write's flushed_stream needs, and cheaper).
    Snapshot read(pid_t pid, pid_t tid, bool bytes = true, Alongside *along = nullptr);
    // At a process's exec stop, through its stopped thread tid, before the loader has
    // mapped any library: whether the new program can have the view. Forgets the old one.
    Verdict judge(pid_t pid, pid_t tid);
    // The judged program's entry point, or 0. Reached after the loader has loaded and
    // relocated the C library and before the program runs: where to set the
    // watchpoints for a new program, with a breakpoint at its exec stop.
    std::uint64_t entry(pid_t pid) const
    {
        auto it = images_.find(pid);
        return it == images_.end() ? 0 : it->second.entry;
    }
    void forget(pid_t pid) { images_.erase(pid); }
    // A split child has its parent's memory, and so its streams where the parent's are.
    void inherit(pid_t parent, pid_t child)
    {
        if (auto it = images_.find(parent); it != images_.end() && it->second.judged)
            images_[child] = it->second;
    }
    // Where the stdout and stderr pointer variables in use are, 0 until found.
    std::array<std::uint64_t, kStreams> pointers(pid_t pid) const
    {
        auto it = images_.find(pid);
        if (it == images_.end())
            return {};
        return {it->second.pointer[0], it->second.pointer[1]};
    }
    // Bytes [from, to) of the tracee, at most the byte bound; empty when unreadable.
    std::string bytes(pid_t tid, std::uint64_t from, std::uint64_t to) const;

private:
    struct Image {
        bool judged = false;              // the program's headers have been read
        std::uint64_t dynamic = 0;        // where its dynamic section is
        std::uint64_t entries = 0;        // and how many entries it has room for
        std::uint64_t entry = 0;          // its entry point, when judged at its exec stop
        bool final = false;               // located, or definitely not available
        std::string reason;               // not available: why
        std::uint64_t pointer[kStreams] = {};  // addresses of the stdout and stderr variables in use
        std::uint64_t file[kStreams] = {};     // the FILEs they pointed to at the last reading
        std::uint64_t list = 0;           // address of the library's list of every stream, or 0
        bool list_broken = false;         // that list was implausible: not walked again
    };
    void read_others(Image &img, pid_t tid, Snapshot &snap);
    void locate(Image &img, pid_t pid, pid_t tid);
    // What a C library says, wherever it is loaded: offsets from its load bias.
    struct Library {
        std::uint64_t variable[kStreams] = {};  // its own stdout and stderr variables
        std::uint64_t slot[kStreams] = {};      // the GOT slots of the variables in use, or 0
        std::uint64_t list = 0;                 // its list of every stream (_IO_list_all), or 0
    };
    std::shared_ptr<const Library> library(pid_t tid, const LinkMap &libc, std::string &reason);
    void seed();

    bool seeded_ = false;

    std::size_t max_bytes_;
    std::map<pid_t, Image> images_;
    std::map<std::string, std::shared_ptr<const Library>> libraries_;  // by build ID
};

// Where a stream's buffer grew from `before` to `after`, two readings of it in that
// order, as [from, to) in the tracee; nullopt when it did not (emptied, moved, another
// stream). A reading caught between the C library's stores of its pointers counts as
// empty. At a watchpoint trap the pointer has just been stored, but code that puts one
// character stores it after the pointer (putc): read the bytes at the thread's next stop.
struct Growth {
    std::uint64_t from = 0, to = 0;
};
std::optional<Growth> growth(const Buffer &before, const Buffer &after);

// At a write's entry stop: the stream whose buffer the write empties (its descriptor,
// and bytes that run to the buffer's write pointer from its held part), or none for a
// write of the program's own (or one that an unbuffered stream passes straight on).
std::optional<Stream> flushed_stream(const Snapshot &s, int fd, std::uint64_t addr, std::uint64_t count);

// Hardware watchpoints in the debug registers of one thread: a trap after any store to
// the eight bytes at addr. A new thread or process starts without them, though its
// control register reads as its creator's (set_watch does not rely on it); after an
// exec the streams are elsewhere: set them again at each.
inline constexpr int kWatchSlots = 4;
// 0, or the errno (EINVAL: addr not eight-byte aligned or not a user address).
int set_watch(pid_t tid, int slot, std::uint64_t addr);
// A breakpoint instead: a trap before the instruction at addr runs. Cleared by
// clear_watch at its trap, or the thread traps there again on resuming.
int set_break(pid_t tid, int slot, std::uint64_t addr);
int clear_watch(pid_t tid, int slot);
// Where to watch for stores of new text into the stream: its write pointer.
std::uint64_t watch_address(const Buffer &b);
// At a SIGTRAP signal-delivery stop with siginfo si: the slots (bit i for slot i) whose
// watchpoint fired, 0 when the trap is another one, which goes to the program as usual.
// Resets the thread's status register for the next trap.
unsigned watch_hits(pid_t tid, const siginfo_t &si);
// Whether a watchpoint traps before the store it watches (aarch64) rather than after it
// (x86-64): the thread then steps over the store with those watchpoints paused, and the
// trap is read at the step's (stepped), once the store is made.
bool traps_before_store();
int pause_watch(pid_t tid, unsigned slots, bool paused);
bool stepped(const siginfo_t &si);

}  // namespace lifeline::stdio
