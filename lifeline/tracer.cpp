#include "tracer.h"

#include "fd.h"
#include "registers.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

namespace lifeline {

namespace {

// What a call returns at its exit stop when a signal came while it was suspended;
// the kernel then restarts it or, after a handler, turns it into EINTR.
constexpr long long kErestartsys = 512;
constexpr long long kErestartnointr = 513;
constexpr long long kErestartnohand = 514;
constexpr long long kErestartRestartblock = 516;

bool is_restart(long long ret)
{
    return ret == -kErestartsys || ret == -kErestartnointr || ret == -kErestartnohand ||
           ret == -kErestartRestartblock;
}

// A call of the blocking kind that returned sooner than this, and not for a
// signal, did not suspend its process.
constexpr Micros kBlockThreshold = 1000;
// A SIGTERM or SIGHUP for lifeline is passed on after this grace, and not to a
// traced process that received it meanwhile or shortly before: sent to the whole
// group, they all have it already.
constexpr Micros kForwardGrace = 20000;
constexpr Micros kForwardWindow = 100000;
// How long an ended process's number still names it as a sender.
constexpr Micros kSenderMemory = 5000000;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kArgvBytes = 128 * 1024;

Micros monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string errno_text(int err) { return std::strerror(err); }

bool has(std::uint64_t mask, int sig) { return sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1) != 0; }

// --- reading a stopped tracee -----------------------------------------------

// Up to n bytes from addr, as far as the memory is readable.
std::size_t read_memory(pid_t tid, std::uint64_t addr, char *buf, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        // One remote element a page: a fault then ends the transfer at that page
        // instead of failing the whole of it.
        constexpr int kBatch = 64;
        iovec local[kBatch], remote[kBatch];
        int count = 0;
        std::size_t batch = 0;
        while (count < kBatch && done + batch < n) {
            std::uint64_t at = addr + done + batch;
            std::size_t len = std::min(kPage - at % kPage, n - done - batch);
            local[count] = {buf + done + batch, len};
            remote[count] = {reinterpret_cast<void *>(at), len};
            batch += len;
            ++count;
        }
        ssize_t got = process_vm_readv(tid, local, static_cast<unsigned long>(count), remote,
                                       static_cast<unsigned long>(count), 0);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < batch)
            break;
    }
    return done;
}

template <typename T>
bool read_value(pid_t tid, std::uint64_t addr, T &out)
{
    return addr != 0 && read_memory(tid, addr, reinterpret_cast<char *>(&out), sizeof out) == sizeof out;
}

std::string read_string(pid_t tid, std::uint64_t addr, std::size_t max)
{
    std::string s;
    char buf[kPage];
    while (addr != 0 && s.size() < max) {
        std::size_t want = std::min(kPage - addr % kPage, max - s.size());
        std::size_t got = read_memory(tid, addr, buf, want);
        const char *nul = static_cast<const char *>(std::memchr(buf, 0, got));
        s.append(buf, nul ? static_cast<std::size_t>(nul - buf) : got);
        if (nul || got < want)
            break;
        addr += got;
    }
    return s;
}

std::vector<std::string> read_argv(pid_t tid, std::uint64_t addr)
{
    std::vector<std::string> argv;
    std::size_t total = 0;
    for (std::uint64_t p = addr; p != 0 && total < kArgvBytes; p += sizeof(std::uint64_t)) {
        std::uint64_t arg = 0;
        if (!read_value(tid, p, arg) || arg == 0)
            break;
        argv.push_back(read_string(tid, arg, kArgvBytes - total));
        total += argv.back().size() + 1;
    }
    return argv;
}

std::string read_link(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string proc_path(pid_t tid, const char *what) { return "/proc/" + std::to_string(tid) + "/" + what; }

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

struct ProcStatus {
    bool ok = false;
    char state = 0;
    pid_t tgid = 0;
    pid_t ppid = 0;
    std::uint64_t caught = 0;
    std::uint64_t ignored = 0;
    std::uint64_t pending = 0;  // the thread's and the process's
    long long sleeps = 0;       // voluntary context switches
};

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
    return st;
}

bool is_tty_device(dev_t rdev, const std::string &link)
{
    unsigned maj = major(rdev);
    // Virtual consoles and serial lines, /dev/tty and the console, pseudo-terminals.
    if (maj == 4 || maj == 5 || (maj >= 136 && maj <= 143))
        return true;
    return link.starts_with("/dev/tty") || link.starts_with("/dev/pts/") || link == "/dev/console";
}

Sink sink_of(pid_t tid, int fd)
{
    std::string path = proc_path(tid, "fd/") + std::to_string(fd);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return Sink::Other;
    if (S_ISFIFO(st.st_mode))
        return Sink::Pipe;
    if (S_ISREG(st.st_mode))
        return Sink::File;
    if (S_ISSOCK(st.st_mode))
        return Sink::Socket;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) != 1 && is_tty_device(st.st_rdev, read_link(path)))
        return Sink::Tty;
    return Sink::Other;
}

Ending ending_of(int status)
{
    Ending e;
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : 0;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.core = WIFSIGNALED(status) && WCOREDUMP(status);
    return e;
}

// --- the calls ---------------------------------------------------------------

enum class Group { None, Exec, Fork, Write, Send, Action, Block };

Group group_of(Call c)
{
    switch (c) {
    case Call::Execve:
    case Call::Execveat:
        return Group::Exec;
    case Call::Fork:
    case Call::Vfork:
    case Call::Clone:
    case Call::Clone3:
        return Group::Fork;
    case Call::Write:
    case Call::Writev:
    case Call::Pwrite64:
    case Call::Pwritev:
    case Call::Pwritev2:
        return Group::Write;
    case Call::Kill:
    case Call::Tkill:
    case Call::Tgkill:
    case Call::RtSigqueueinfo:
    case Call::RtTgsigqueueinfo:
        return Group::Send;
    case Call::RtSigaction:
        return Group::Action;
    case Call::Nanosleep:
    case Call::ClockNanosleep:
    case Call::Pause:
    case Call::RtSigsuspend:
    case Call::Pselect6:
    case Call::Ppoll:
    case Call::Select:
    case Call::Poll:
    case Call::Wait4:
    case Call::Waitid:
    case Call::Read:
        return Group::Block;
    case Call::Other:
    case Call::RestartSyscall:
        break;
    }
    return Group::None;
}

bool always_blocks(Call c)
{
    return c == Call::Nanosleep || c == Call::ClockNanosleep || c == Call::Pause || c == Call::RtSigsuspend;
}

bool is_wait(Call c) { return c == Call::Wait4 || c == Call::Waitid; }

bool zero_timeout(pid_t tid, std::uint64_t addr)
{
    // struct timespec and struct timeval: two 64-bit fields.
    std::uint64_t t[2] = {1, 1};
    return read_value(tid, addr, t) && t[0] == 0 && t[1] == 0;
}

// Whether something is there for a read of standard input, so it returns at
// once. Asked of the process's own descriptor, not a reopened one, so a pipe
// gains no reader; false when that cannot be asked.
bool input_ready(pid_t pid)
{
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

// False for the forms that return at once: WNOHANG, a zero timeout, input
// already there.
bool may_block(pid_t pid, pid_t tid, const SyscallStop &s)
{
    switch (s.call) {
    case Call::Read:
        return !input_ready(pid);
    case Call::Wait4:
        return (s.args[2] & WNOHANG) == 0;
    case Call::Waitid:
        return (s.args[3] & WNOHANG) == 0;
    case Call::Poll:
        return static_cast<int>(s.args[2]) != 0;
    case Call::Ppoll:
        return !zero_timeout(tid, s.args[2]);
    case Call::Select:
    case Call::Pselect6:
        return !zero_timeout(tid, s.args[4]);
    default:
        return true;
    }
}

ForkKind fork_kind_of(std::uint64_t flags, std::uint64_t exit_signal)
{
    if (flags & CLONE_THREAD)
        return ForkKind::Thread;
    if (flags & CLONE_VFORK)
        return ForkKind::Vfork;
    return exit_signal == SIGCHLD ? ForkKind::Fork : ForkKind::Clone;
}

// --- the tracer --------------------------------------------------------------

// A traced call between its seccomp stop and its exit.
struct CallState {
    Call call = Call::Other;
    SyscallStop entry;
    Micros start = 0;
    bool candidate = false;  // of the blocking kind, in a form that may block
    bool decided = false;    // known to be a Block; its open row is out
    long long sleeps = -1;   // the thread's voluntary switches at the start
    bool done = false;       // exec or fork: already recorded at its ptrace event
    std::string path;        // exec
    std::vector<std::string> argv;
    std::uint64_t flags = 0;  // fork family
    std::uint64_t exit_signal = SIGCHLD;
    Sink sink = Sink::Other;  // write family
    bool has_action = false;  // rt_sigaction
    KernelSigaction action;
};

// A blocking call that returned for a signal: restarted by the kernel (the same
// Block goes on) or, after a handler, ended with EINTR.
struct Parked {
    CallState call;
    long long ret = 0;
    Micros returned = 0;  // the Block's end if it does not go on
    Micros error_at = 0;  // a wait call's EINTR
    bool continuing = false;
};

struct Thread {
    pid_t tid = 0;
    pid_t pid = 0;
    bool in_call = false;
    CallState cur;
    std::optional<Parked> parked;
    // What restart_syscall continues when a stop came between.
    std::optional<CallState> restartable;
};

struct Process {
    int threads = 0;
    bool leader_gone = false;
    Ending ending;
    // The traced process whose child it is; 0 for lifeline's own child, and for
    // an orphan, adopted by a process outside the trace.
    pid_t parent = 0;
    bool sigchld_exit = true;  // its parent is told of its end with SIGCHLD
    bool nocldwait = false;    // its SIGCHLD action has SA_NOCLDWAIT
    std::bitset<65> restarts;  // signals whose handler has SA_RESTART
    Micros last_term = -1;     // deliveries of SIGTERM and SIGHUP
    Micros last_hup = -1;
};

// Written by the command's process when it cannot start; shared across fork and
// gone from the child with its exec.
struct StartReport {
    enum Stage : int { Running = 0, Filter = 1, Exec = 2 };
    volatile int stage;
    volatile int error;
};

class Tracer {
public:
    explicit Tracer(const TraceOptions &options) : opt_(options) {}
    TraceResult run();

private:
    using Statuses = std::vector<int>;

    Micros stamp()
    {
        last_ = std::max(monotonic_us() - t0_, last_ + 1);
        return last_;
    }
    void record(Event e);
    void open_row(const Thread &t, const CallState &c);
    Event base(Event::Kind k, const Thread &t, Micros at) const;

    void drain();
    void handle(pid_t tid, int status);
    void resume(Thread &t, int sig = 0);
    void seccomp_stop(Thread &t);
    void begin(Thread &t, CallState c);
    void syscall_stop(Thread &t);
    void finish(Thread &t, long long ret);
    void waited(Thread &t, const CallState &c, long long ret);
    void fork_event(Thread &t, int event);
    void exec_event(Thread &t);
    void event_stop(Thread &t, int sig);
    void signal_stop(Thread &t, int sig);
    void died(pid_t tid, int status);
    void end_thread(Thread &t, Micros now);
    void close_block(const Thread &t, CallState &c, Micros end, bool interrupted);
    void park(Thread &t, long long ret, Micros now);
    void unpark(Thread &t, bool interrupted);
    void send_row(const Thread &t, const CallState &c, long long ret);
    bool slept(const Thread &t, const CallState &c) const;
    void adopt(pid_t tid, pid_t pid, Process fresh);
    bool released(pid_t pid, const Process &p) const;
    void adopt_stranded();
    void forward(int sig, Micros received);
    Micros decide_due();
    void flush_live(bool all);
    std::string written(pid_t tid, const CallState &c, long long n) const;

    const TraceOptions &opt_;
    Micros t0_ = 0;
    Micros last_ = -1;
    pid_t root_ = 0;
    std::vector<Event> events_;
    std::unordered_map<pid_t, Thread> threads_;
    std::unordered_map<pid_t, Process> procs_;
    // Statuses of new tracees reported before their creator's fork event.
    std::map<pid_t, Statuses> held_;
    // Ended processes whose parent has not collected them, as the parent's wait will report them.
    std::unordered_map<pid_t, Ending> ended_;
    // Every process traced so far, with when it ended (-1 while traced): the senders
    // whose signals lifeline does not pass on.
    std::unordered_map<pid_t, Micros> seen_;
    bool traced_sender(pid_t pid) const;
    Ending root_status_;
    Micros duration_ = 0;
    bool no_children_ = false;
    // Job control: the stop signal lifeline itself was sent, and when the command stopped.
    int stop_sig_ = 0;
    Micros stop_sig_at_ = 0;
    bool root_stopped_ = false;
    // Live rows not yet passed on, keyed by their place in timeline() order.
    std::multimap<Micros, Event> queue_;
};

Event Tracer::base(Event::Kind k, const Thread &t, Micros at) const
{
    Event e;
    e.kind = k;
    e.t = at;
    e.pid = t.pid;
    e.tid = t.tid;
    return e;
}

void Tracer::record(Event e)
{
    if (opt_.live)
        queue_.emplace(e.kind == Event::Kind::Block ? e.end : e.t, e);
    events_.push_back(std::move(e));
}

void Tracer::open_row(const Thread &t, const CallState &c)
{
    if (!opt_.live)
        return;
    Event e = base(Event::Kind::Block, t, c.start);
    e.call = call_name(c.call);
    queue_.emplace(e.t, std::move(e));
}

void Tracer::flush_live(bool all)
{
    if (!opt_.live)
        return;
    // Rows wait while a call in progress may still add one before them.
    Micros mark = LLONG_MAX;
    if (!all) {
        for (const auto &[tid, t] : threads_) {
            if (t.in_call && ((t.cur.candidate && !t.cur.decided) || group_of(t.cur.call) == Group::Send))
                mark = std::min(mark, t.cur.start);
            if (t.parked && !t.parked->continuing)
                mark = std::min(mark, t.parked->returned);
        }
    }
    while (!queue_.empty() && (all || queue_.begin()->first < mark)) {
        Event e = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        opt_.live(e);
    }
}

// Live only: a call of the blocking kind still going after the threshold is a
// Block; returns when the next one is due, or -1.
Micros Tracer::decide_due()
{
    Micros now = monotonic_us() - t0_;
    Micros next = -1;
    for (auto &[tid, t] : threads_) {
        if (!t.in_call || !t.cur.candidate || t.cur.decided)
            continue;
        Micros due = t.cur.start + kBlockThreshold;
        if (due <= now) {
            t.cur.decided = true;
            open_row(t, t.cur);
        } else if (next < 0 || due < next) {
            next = due;
        }
    }
    return next;
}

void Tracer::resume(Thread &t, int sig)
{
    ptrace(t.in_call ? PTRACE_SYSCALL : PTRACE_CONT, t.tid, 0, sig);
}

void Tracer::drain()
{
    for (;;) {
        int status = 0;
        pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
        if (tid > 0) {
            handle(tid, status);
        } else if (tid == 0) {
            return;
        } else if (errno != EINTR) {
            no_children_ = errno == ECHILD;
            return;
        }
    }
}

void Tracer::handle(pid_t tid, int status)
{
    auto it = threads_.find(tid);
    if (it == threads_.end()) {
        held_[tid].push_back(status);
        return;
    }
    Thread &t = it->second;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        died(tid, status);
        return;
    }
    if (!WIFSTOPPED(status))
        return;
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (sig == (SIGTRAP | 0x80))
        syscall_stop(t);
    else if (event == PTRACE_EVENT_SECCOMP)
        seccomp_stop(t);
    else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE)
        fork_event(t, event);
    else if (event == PTRACE_EVENT_EXEC)
        exec_event(t);
    else if (event == PTRACE_EVENT_STOP)
        event_stop(t, sig);
    else if (event == 0)
        signal_stop(t, sig);
    else
        resume(t);
}

void Tracer::seccomp_stop(Thread &t)
{
    SyscallStop s;
    if (!read_syscall(t.tid, s) || s.op != SyscallStop::Op::Seccomp || s.call == Call::Other) {
        t.in_call = false;
        resume(t);
        return;
    }
    if (t.parked) {
        const CallState &p = t.parked->call;
        bool again = s.call == Call::RestartSyscall ||
                     (s.call == p.call && std::equal(std::begin(s.args), std::end(s.args), std::begin(p.entry.args)));
        if (again) {
            // The kernel restarted the call: the same Block goes on.
            t.cur = std::move(t.parked->call);
            t.parked.reset();
            t.in_call = true;
            resume(t);
            return;
        }
        unpark(t, true);
    }
    if (s.call == Call::RestartSyscall) {
        if (!t.restartable) {
            resume(t);  // continues a call of no interest
            return;
        }
        CallState c = std::move(*t.restartable);
        t.restartable.reset();
        c.start = stamp();
        c.decided = false;
        begin(t, std::move(c));
        return;
    }
    t.restartable.reset();
    CallState c;
    c.call = s.call;
    c.entry = s;
    c.start = stamp();
    const std::uint64_t *a = s.args;
    switch (s.call) {
    case Call::Execve:
        c.path = read_string(t.tid, a[0], PATH_MAX);
        c.argv = read_argv(t.tid, a[1]);
        break;
    case Call::Execveat: {
        c.path = read_string(t.tid, a[1], PATH_MAX);
        int dirfd = static_cast<int>(a[0]);
        if (!c.path.starts_with("/") && dirfd != AT_FDCWD) {
            std::string dir = read_link(proc_path(t.tid, "fd/") + std::to_string(dirfd));
            if (!dir.empty())
                c.path = c.path.empty() && (a[4] & AT_EMPTY_PATH) ? dir : dir + "/" + c.path;
        }
        c.argv = read_argv(t.tid, a[2]);
        break;
    }
    case Call::Fork:
        break;
    case Call::Vfork:
        c.flags = CLONE_VFORK | CLONE_VM;
        break;
    case Call::Clone:
        c.flags = clone_flags(s);
        c.exit_signal = c.flags & CSIGNAL;
        break;
    case Call::Clone3: {
        // struct clone_args: flags first, exit_signal fifth.
        std::uint64_t args[5] = {};
        if (read_value(t.tid, a[0], args)) {
            c.flags = args[0];
            c.exit_signal = args[4];
        }
        break;
    }
    case Call::Write:
    case Call::Writev:
    case Call::Pwrite64:
    case Call::Pwritev:
    case Call::Pwritev2:
        c.sink = sink_of(t.tid, static_cast<int>(a[0]));
        break;
    case Call::RtSigaction: {
        unsigned char raw[kKernelSigactionSize];
        if (a[1] != 0 && read_value(t.tid, a[1], raw)) {
            c.has_action = true;
            c.action = decode_sigaction(raw);
        }
        break;
    }
    default:
        break;
    }
    begin(t, std::move(c));
}

void Tracer::begin(Thread &t, CallState c)
{
    if (group_of(c.call) == Group::Block) {
        c.candidate = may_block(t.pid, t.tid, c.entry);
        if (c.candidate && always_blocks(c.call)) {
            c.decided = true;
            open_row(t, c);
        } else if (c.candidate) {
            c.sleeps = read_status(t.tid).sleeps;
        }
    }
    t.cur = std::move(c);
    t.in_call = true;
    resume(t);
}

void Tracer::syscall_stop(Thread &t)
{
    SyscallStop s;
    bool exit = read_syscall(t.tid, s) && s.op == SyscallStop::Op::Exit;
    if (exit && t.in_call) {
        t.in_call = false;
        finish(t, s.ret);
    }
    t.in_call = false;
    resume(t);
}

void Tracer::finish(Thread &t, long long ret)
{
    CallState &c = t.cur;
    Micros now = stamp();
    switch (group_of(c.call)) {
    case Group::Exec:
        if (!c.done && ret < 0) {
            Event e = base(Event::Kind::Exec, t, now);
            e.path = c.path;
            e.argv = c.argv;
            e.ok = false;
            e.error = static_cast<int>(-ret);
            record(std::move(e));
        }
        break;
    case Group::Fork:
        // A fork cut short by a signal is restarted by the kernel, not failed.
        if (!c.done && ret < 0 && !is_restart(ret)) {
            Event e = base(Event::Kind::Fork, t, now);
            e.fork_kind = c.call == Call::Fork ? ForkKind::Fork : fork_kind_of(c.flags, c.exit_signal);
            e.ok = false;
            e.error = static_cast<int>(-ret);
            record(std::move(e));
        }
        break;
    case Group::Write:
        if (!is_restart(ret)) {
            Event e = base(Event::Kind::Write, t, now);
            e.fd = static_cast<int>(c.entry.args[0]);
            e.to = c.sink;
            e.ok = ret >= 0;
            e.bytes = ret >= 0 ? ret : -1;
            e.error = ret >= 0 ? 0 : static_cast<int>(-ret);
            if (ret > 0)
                e.data = written(t.tid, c, ret);
            record(std::move(e));
        }
        break;
    case Group::Send:
        send_row(t, c, ret);
        break;
    case Group::Action:
        if (ret == 0 && c.has_action) {
            int sig = static_cast<int>(c.entry.args[0]);
            Event e = base(Event::Kind::Disposition, t, now);
            e.signal = sig;
            e.action = c.action.handler == 0 ? Action::Default
                       : c.action.handler == 1 ? Action::Ignore
                                               : Action::Handler;
            if (sig >= 1 && sig <= 64) {
                auto p = procs_.find(t.pid);
                if (p != procs_.end()) {
                    p->second.restarts[static_cast<std::size_t>(sig)] =
                        e.action == Action::Handler && (c.action.flags & SA_RESTART) != 0;
                    if (sig == SIGCHLD)
                        p->second.nocldwait = (c.action.flags & SA_NOCLDWAIT) != 0;
                }
            }
            record(std::move(e));
        }
        break;
    case Group::Block:
        if (is_restart(ret)) {
            if (c.candidate)
                park(t, ret, now);
            break;
        }
        if (c.candidate) {
            bool interrupted = ret == -EINTR;
            if (c.decided || interrupted || now - c.start >= kBlockThreshold || slept(t, c))
                close_block(t, c, now, interrupted);
        }
        if (is_wait(c.call))
            waited(t, c, ret);
        break;
    case Group::None:
        break;
    }
}

// Whether the thread slept inside a short call: it stopped once more, at this
// exit, but any further switch was the call waiting.
bool Tracer::slept(const Thread &t, const CallState &c) const
{
    return c.sleeps >= 0 && read_status(t.tid).sleeps - c.sleeps > 1;
}

void Tracer::send_row(const Thread &t, const CallState &c, long long ret)
{
    // At the call's start: the receiver may report the signal before the sender's exit.
    Event e = base(Event::Kind::Send, t, c.start);
    const std::uint64_t *a = c.entry.args;
    bool by_tid = c.call == Call::Tgkill || c.call == Call::RtTgsigqueueinfo;
    e.target = static_cast<int>(by_tid ? a[1] : a[0]);
    e.signal = static_cast<int>(by_tid ? a[2] : a[1]);
    e.ok = ret == 0;
    e.error = ret < 0 ? static_cast<int>(-ret) : 0;
    record(std::move(e));
}

void Tracer::waited(Thread &t, const CallState &c, long long ret)
{
    if (ret < 0) {
        Event e = base(Event::Kind::Wait, t, stamp());
        e.ok = false;
        e.error = static_cast<int>(-ret);
        record(std::move(e));
        return;
    }
    const std::uint64_t *a = c.entry.args;
    pid_t child = 0;
    std::optional<Ending> reported;  // from the caller's own memory, should ours lack it
    if (c.call == Call::Wait4) {
        child = static_cast<pid_t>(ret);
        int status = 0;
        if (child > 0 && read_value(t.tid, a[1], status) && (WIFEXITED(status) || WIFSIGNALED(status)))
            reported = ending_of(status);
    } else {
        // siginfo_t: si_code at 8, then si_pid at 16 and si_status at 24.
        unsigned char info[32] = {};
        if (ret != 0 || (a[3] & WNOWAIT) || !read_value(t.tid, a[2], info))
            return;
        int code = 0, status = 0;
        std::memcpy(&code, info + 8, sizeof code);
        std::memcpy(&child, info + 16, sizeof child);
        std::memcpy(&status, info + 24, sizeof status);
        if (code == CLD_EXITED)
            reported = Ending{true, status, 0, false};
        else if (code == CLD_KILLED || code == CLD_DUMPED)
            reported = Ending{false, 0, status, code == CLD_DUMPED};
        else
            return;  // a stop or continue report
    }
    if (child <= 0)
        return;
    auto it = ended_.find(child);
    if (it != ended_.end()) {
        reported = it->second;
        ended_.erase(it);
    }
    if (!reported)
        return;  // a stop or continue report
    Event e = base(Event::Kind::Wait, t, stamp());
    e.child = child;
    e.status = *reported;
    record(std::move(e));
}

void Tracer::close_block(const Thread &t, CallState &c, Micros end, bool interrupted)
{
    if (!c.decided) {
        c.decided = true;
        open_row(t, c);
    }
    Event e = base(Event::Kind::Block, t, c.start);
    e.call = call_name(c.call);
    e.end = end;
    e.interrupted = interrupted;
    record(std::move(e));
}

void Tracer::park(Thread &t, long long ret, Micros now)
{
    if (!t.cur.decided) {
        t.cur.decided = true;
        open_row(t, t.cur);
    }
    Parked p;
    p.ret = ret;
    p.returned = now;
    p.error_at = is_wait(t.cur.call) ? stamp() : now;
    p.continuing = ret == -kErestartnointr;
    p.call = std::move(t.cur);
    t.parked = std::move(p);
}

void Tracer::unpark(Thread &t, bool interrupted)
{
    Parked p = std::move(*t.parked);
    t.parked.reset();
    close_block(t, p.call, p.returned, interrupted);
    if (interrupted && is_wait(p.call.call)) {
        Event e = base(Event::Kind::Wait, t, p.error_at);
        e.ok = false;
        e.error = EINTR;
        record(std::move(e));
    }
    if (!interrupted && p.ret == -kErestartRestartblock)
        t.restartable = std::move(p.call);
}

std::string Tracer::written(pid_t tid, const CallState &c, long long n) const
{
    std::size_t want = std::min(static_cast<std::size_t>(n), opt_.data_bytes);
    std::string out(want, '\0');
    std::size_t got = 0;
    const std::uint64_t *a = c.entry.args;
    if (c.call == Call::Write || c.call == Call::Pwrite64) {
        got = read_memory(tid, a[1], out.data(), want);
    } else {
        struct Iov {
            std::uint64_t base, len;
        };
        std::size_t count = std::min<std::uint64_t>(a[2], 1024);
        std::vector<Iov> iov(count);
        count = read_memory(tid, a[1], reinterpret_cast<char *>(iov.data()), count * sizeof(Iov)) / sizeof(Iov);
        for (std::size_t i = 0; i < count && got < want; ++i) {
            std::size_t len = std::min<std::uint64_t>(iov[i].len, want - got);
            std::size_t part = read_memory(tid, iov[i].base, out.data() + got, len);
            got += part;
            if (part < len)
                break;
        }
    }
    out.resize(got);
    return out;
}

void Tracer::fork_event(Thread &t, int event)
{
    unsigned long msg = 0;
    ptrace(PTRACE_GETEVENTMSG, t.tid, 0, &msg);
    pid_t child = static_cast<pid_t>(msg);
    ForkKind kind = ForkKind::Fork;
    // The kernel picks the event by the exit signal and CLONE_VFORK, so a thread made
    // with SIGCHLD as its exit signal comes as a fork.
    if (t.in_call && group_of(t.cur.call) == Group::Fork && (t.cur.flags & CLONE_THREAD)) {
        kind = ForkKind::Thread;
    } else if (event == PTRACE_EVENT_VFORK) {
        kind = ForkKind::Vfork;
    } else if (event == PTRACE_EVENT_CLONE) {
        bool thread = t.in_call && group_of(t.cur.call) == Group::Fork ? (t.cur.flags & CLONE_THREAD) != 0
                                                                       : read_status(child).tgid == t.pid;
        kind = thread ? ForkKind::Thread : ForkKind::Clone;
    }
    if (t.in_call)
        t.cur.done = true;
    Event e = base(Event::Kind::Fork, t, stamp());
    e.child = child;
    e.fork_kind = kind;
    record(std::move(e));
    pid_t creator = t.pid;
    bool fork_call = t.in_call && group_of(t.cur.call) == Group::Fork;
    Process fresh;
    if (auto p = procs_.find(creator); p != procs_.end()) {
        fresh.restarts = p->second.restarts;
        fresh.nocldwait = p->second.nocldwait;
        fresh.parent = fork_call && (t.cur.flags & CLONE_PARENT) ? p->second.parent : creator;
    }
    // A clone event is a child with another exit signal; a vfork's may have one too.
    fresh.sigchld_exit =
        kind == ForkKind::Fork || (kind == ForkKind::Vfork && (!fork_call || t.cur.exit_signal == SIGCHLD));
    resume(t);
    adopt(child, kind == ForkKind::Thread ? creator : child, fresh);
}

void Tracer::adopt(pid_t tid, pid_t pid, Process fresh)
{
    Thread &n = threads_[tid];
    n.tid = tid;
    n.pid = pid;
    if (pid == tid) {
        procs_[pid] = fresh;
        seen_[pid] = -1;
        ended_.erase(pid);
    }
    procs_[pid].threads++;
    // The new tracee waited stopped until now, so the fork comes before its own events.
    auto h = held_.find(tid);
    if (h != held_.end()) {
        Statuses statuses = std::move(h->second);
        held_.erase(h);
        for (int status : statuses)
            handle(tid, status);
    }
}

// New tracees whose creator ended before its fork event was seen.
void Tracer::adopt_stranded()
{
    std::vector<std::pair<pid_t, pid_t>> found;
    for (const auto &[tid, statuses] : held_) {
        ProcStatus st = read_status(tid);
        pid_t creator = st.ok ? (st.tgid != tid ? st.tgid : st.ppid) : 0;
        if (!st.ok || !procs_.count(creator) || threads_.empty())
            found.emplace_back(tid, st.ok ? st.tgid : tid);
    }
    for (auto [tid, pid] : found)
        adopt(tid, pid, Process{});
}

void Tracer::exec_event(Thread &t)
{
    unsigned long msg = 0;
    ptrace(PTRACE_GETEVENTMSG, t.tid, 0, &msg);
    pid_t former = static_cast<pid_t>(msg);
    Micros now = stamp();
    if (former != t.tid) {
        // A thread other than the leader exec'd and took the leader's thread ID;
        // the leader is gone without a report of its own.
        auto f = threads_.find(former);
        if (f != threads_.end()) {
            end_thread(t, now);
            Thread moved = std::move(f->second);
            threads_.erase(f);
            moved.tid = t.tid;
            t = std::move(moved);
            procs_[t.pid].threads--;
        }
    }
    Event e = base(Event::Kind::Exec, t, stamp());
    if (t.in_call && group_of(t.cur.call) == Group::Exec) {
        e.path = t.cur.path;
        e.argv = t.cur.argv;
        t.cur.done = true;
    } else {
        // An exec the filter let through (a 32-bit process): what /proc says.
        e.path = read_link(proc_path(t.tid, "exe"));
        std::string cmdline = read_text(proc_path(t.tid, "cmdline"));
        for (std::size_t at = 0; at < cmdline.size();) {
            std::size_t end = cmdline.find('\0', at);
            if (end == std::string::npos)
                end = cmdline.size();
            e.argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
    }
    record(std::move(e));
    // An exec keeps an ignored disposition but clears every action's flags.
    procs_[t.pid].restarts.reset();
    procs_[t.pid].nocldwait = false;
    // The kernel tells a parent that has exec'd of its children's ends with SIGCHLD,
    // whatever exit signal they were made with.
    for (auto &[pid, p] : procs_)
        if (p.parent == t.pid)
            p.sigchld_exit = true;
    resume(t);
}

void Tracer::event_stop(Thread &t, int sig)
{
    if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        // Group-stop: the Block ends here; after SIGCONT the call starts again.
        if (t.parked && !t.parked->continuing)
            unpark(t, false);
        if (t.tid == root_)
            root_stopped_ = true;
        ptrace(PTRACE_LISTEN, t.tid, 0, 0);
        return;
    }
    // The first stop of a new tracee, or the wake-up of a listening one.
    if (t.tid == root_)
        root_stopped_ = false;
    resume(t);
}

void Tracer::signal_stop(Thread &t, int sig)
{
    siginfo_t si{};
    bool info = ptrace(PTRACE_GETSIGINFO, t.tid, 0, &si) == 0;
    ProcStatus st = read_status(t.tid);
    Event e = base(Event::Kind::Signal, t, stamp());
    e.signal = sig;
    e.action = has(st.caught, sig) ? Action::Handler : has(st.ignored, sig) ? Action::Ignore : Action::Default;
    if (info && (si.si_code == SI_USER || si.si_code == SI_TKILL || si.si_code == SI_QUEUE || sig == SIGCHLD))
        e.from = si.si_pid;
    Action action = e.action;
    Micros at = e.t;
    record(std::move(e));

    auto p = procs_.find(t.pid);
    if (p != procs_.end()) {
        if (sig == SIGTERM)
            p->second.last_term = at;
        if (sig == SIGHUP)
            p->second.last_hup = at;
    }
    if (t.parked && !t.parked->continuing && action == Action::Handler) {
        long long code = -t.parked->ret;
        bool restarts = p != procs_.end() && p->second.restarts[static_cast<std::size_t>(sig)];
        if (code == kErestartsys && restarts)
            t.parked->continuing = true;  // the handler runs inside the call
        else
            unpark(t, true);
    }
    // No verdict on lifeline's own stop signal here: a handler may yet stop the
    // command by raising the signal again.
    ptrace(PTRACE_CONT, t.tid, 0, sig);
}

void Tracer::end_thread(Thread &t, Micros now)
{
    if (t.in_call) {
        if (t.cur.candidate)
            close_block(t, t.cur, now, true);
        else if (group_of(t.cur.call) == Group::Send)
            send_row(t, t.cur, 0);  // it killed its own sender
        t.in_call = false;
    }
    if (t.parked)
        unpark(t, true);
}

void Tracer::died(pid_t tid, int status)
{
    Thread &t = threads_.at(tid);
    Micros now = stamp();
    end_thread(t, now);
    pid_t pid = t.pid;
    threads_.erase(tid);
    Process &p = procs_[pid];
    p.threads--;
    if (tid == pid) {
        p.leader_gone = true;
        p.ending = ending_of(status);
    }
    if (p.threads <= 0 && p.leader_gone) {
        Event e;
        e.kind = Event::Kind::Exit;
        e.t = stamp();
        e.pid = e.tid = pid;
        e.status = p.ending;
        e.released = released(pid, p);
        duration_ = e.t;
        if (pid == root_)
            root_status_ = p.ending;
        else if (!e.released)
            ended_[pid] = p.ending;
        seen_[pid] = e.t;
        record(std::move(e));
        procs_.erase(pid);
        for (auto &[other, q] : procs_)
            if (q.parent == pid)
                q.parent = 0;
    }
    if (!held_.empty())
        adopt_stranded();
}

// Whether a signal's sender is, or was a moment ago, a traced process: one that
// ended after sending it still counts, but its number, once free, may come back to
// any process after the kernel's numbers have gone round.
bool Tracer::traced_sender(pid_t pid) const
{
    auto it = seen_.find(pid);
    return it != seen_.end() && (it->second < 0 || monotonic_us() - t0_ - it->second < kSenderMemory);
}

// Whether the kernel released the process as lifeline collected its end, instead of
// keeping it a zombie for its parent: it does when the parent is told with SIGCHLD
// and has that ignored or set with SA_NOCLDWAIT. Asked as the end is seen, as the
// kernel decided it then.
bool Tracer::released(pid_t pid, const Process &p) const
{
    if (p.parent == 0 || !p.sigchld_exit || !procs_.count(p.parent))
        return false;
    // A zombie still there is kept after all: for an adopter outside the trace, or a
    // parent that changed its mind meanwhile.
    if (read_status(pid).state == 'Z')
        return false;
    return procs_.at(p.parent).nocldwait || has(read_status(p.parent).ignored, SIGCHLD);
}

void Tracer::forward(int sig, Micros received)
{
    for (auto &[pid, p] : procs_) {
        Micros last = sig == SIGTERM ? p.last_term : p.last_hup;
        if (last >= 0 && last + kForwardWindow >= received)
            continue;
        if (has(read_status(pid).pending, sig))
            continue;
        kill(pid, sig);
    }
}

// Stops lifeline with the signal that stopped the command, so that its parent sees
// the job stopped as it would without lifeline (a shell says "Stopped", not
// "Stopped (signal)"). The signal is blocked like every other; let through for a
// moment, its default action stops lifeline before the unblocking call returns.
void stop_with(int sig)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

scmp_filter_ctx build_filter()
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx)
        throw TraceError("cannot trace here: seccomp_init failed");
    // Calls of another architecture (a 32-bit program) run unfiltered rather than being killed.
    seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    for (int i = 1; i < kCallCount; ++i) {
        Call c = static_cast<Call>(i);
        int nr = syscall_number(c);
        if (nr < 0)
            continue;
        // read stops only for descriptor 0 (the low 32 bits hold the descriptor).
        scmp_arg_cmp fd0{0, SCMP_CMP_MASKED_EQ, 0xffffffff, 0};
        int rc = seccomp_rule_add_array(ctx, SCMP_ACT_TRACE(0), nr, c == Call::Read ? 1 : 0, &fd0);
        if (rc < 0) {
            seccomp_release(ctx);
            throw TraceError(std::string("cannot trace here: seccomp rule for ") + call_name(c) + ": " +
                             errno_text(-rc));
        }
    }
    return ctx;
}

// In the command's process, before its exec: without CAP_SYS_ADMIN the kernel
// takes a filter only with no_new_privs, so that is set only when needed.
int load_filter(scmp_filter_ctx ctx)
{
    int rc = seccomp_load(ctx);
    if (rc == -EACCES) {
        seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 1);
        rc = seccomp_load(ctx);
    }
    return rc;
}

TraceResult Tracer::run()
{
    // What the command must inherit, taken before lifeline changes anything.
    sigset_t original_mask;
    sigprocmask(SIG_SETMASK, nullptr, &original_mask);
    std::bitset<NSIG> ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa{};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            ignored[static_cast<std::size_t>(sig)] = true;
    }

    scmp_filter_ctx filter = build_filter();
    struct FilterGuard {
        scmp_filter_ctx ctx;
        ~FilterGuard() { seccomp_release(ctx); }
    } filter_guard{filter};

    void *page = mmap(nullptr, sizeof(StartReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw TraceError("cannot start the command: " + errno_text(errno));
    struct PageGuard {
        void *p;
        ~PageGuard() { munmap(p, sizeof(StartReport)); }
    } page_guard{page};
    auto *report = new (page) StartReport{StartReport::Running, 0};

    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        throw TraceError("cannot start the command: " + errno_text(errno));
    Fd go_read(go[0]), go_write(go[1]);

    // Ctrl-C and Ctrl-\ are the command's; every other signal stays blocked and
    // is taken with sigtimedwait. SIGCHLD must not be ignored, or tracees would be reaped unseen.
    struct sigaction ign{}, dfl{};
    ign.sa_handler = SIG_IGN;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &ign, nullptr);
    sigaction(SIGQUIT, &ign, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    std::vector<char *> argv;
    for (const std::string &a : opt_.command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        throw TraceError("cannot start the command: fork: " + errno_text(errno));
    if (child == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP)
                continue;
            struct sigaction sa{};
            sa.sa_handler = ignored[static_cast<std::size_t>(sig)] ? SIG_IGN : SIG_DFL;
            sigaction(sig, &sa, nullptr);
        }
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        go_write.reset();
        char c = 0;
        while (read(go_read.get(), &c, 1) < 0 && errno == EINTR) {
        }
        if (c != 'g')
            _exit(125);
        int rc = load_filter(filter);
        if (rc < 0) {
            report->error = -rc;
            report->stage = StartReport::Filter;
            _exit(125);
        }
        execvp(argv[0], argv.data());
        report->error = errno;
        report->stage = StartReport::Exec;
        _exit(errno == ENOENT ? 127 : 126);
    }

    go_read.reset();
    long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                   PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
    if (ptrace(PTRACE_SEIZE, child, 0, options) != 0) {
        int err = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw TraceError("cannot trace here: " + errno_text(err));
    }
    root_ = child;
    seen_[child] = -1;
    threads_[child] = Thread{child, child, false, {}, {}, {}};
    procs_[child].threads = 1;

    t0_ = monotonic_us();
    if (write(go_write.get(), "g", 1) != 1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        throw TraceError("cannot start the command: " + errno_text(errno));
    }
    go_write.reset();

    std::vector<std::pair<int, Micros>> forwards;
    for (;;) {
        drain();
        if (threads_.empty() && !held_.empty())
            adopt_stranded();
        if (threads_.empty() || no_children_)
            break;
        Micros now = monotonic_us() - t0_;
        int timeout = 250;
        for (auto f = forwards.begin(); f != forwards.end();) {
            if (f->second + kForwardGrace <= now) {
                forward(f->first, f->second);
                f = forwards.erase(f);
            } else {
                timeout = std::min(timeout, static_cast<int>((f->second + kForwardGrace - now) / 1000 + 1));
                ++f;
            }
        }
        // A Ctrl-Z stopped the command: lifeline stops too, so the shell sees its job stopped.
        if (stop_sig_ != 0 && monotonic_us() - stop_sig_at_ > 1000000)
            stop_sig_ = 0;
        if (stop_sig_ != 0 && root_stopped_)
            stop_with(std::exchange(stop_sig_, 0));
        if (opt_.live) {
            Micros next = decide_due();
            flush_live(false);
            if (next >= 0)
                timeout = std::min(timeout, static_cast<int>(std::max<Micros>(next - now, 0) / 1000 + 1));
        }
        // Every tracee stop sends SIGCHLD: one call both waits and takes the signal,
        // which matters at two stops a traced call.
        timespec wait_for{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
        siginfo_t info{};
        int sig = sigtimedwait(&all, &info, &wait_for);
        // One the command sent (its kill 0) has reached whom it was sent to.
        if ((sig == SIGTERM || sig == SIGHUP) && !traced_sender(info.si_pid)) {
            forwards.emplace_back(sig, monotonic_us() - t0_);
        } else if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
            stop_sig_ = sig;
            stop_sig_at_ = monotonic_us();
        }
        // Anything else (SIGCHLD, a command's kill 0) only wakes the loop; signals
        // still pending are taken on the next rounds.
    }

    // Nothing is left to report what is still open.
    Micros now = stamp();
    for (auto &[tid, t] : threads_)
        end_thread(t, now);
    if (duration_ == 0)
        duration_ = now;
    flush_live(true);

    if (report->stage == StartReport::Filter)
        throw TraceError("cannot trace here: seccomp: " + errno_text(report->error));

    TraceResult result;
    result.run.command = opt_.command;
    result.run.root = root_;
    result.run.status = root_status_;
    result.run.duration = duration_;
    std::stable_sort(events_.begin(), events_.end(), [](const Event &a, const Event &b) { return a.t < b.t; });
    result.run.events = std::move(events_);
    if (report->stage == StartReport::Exec)
        result.exec_error = report->error;
    return result;
}

}  // namespace

TraceResult trace(const TraceOptions &options)
{
    Tracer tracer(options);
    return tracer.run();
}

}  // namespace lifeline
