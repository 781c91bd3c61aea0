// Black-box test support: start a built program with its output to a terminal,
// a pipe or a file, record every chunk with its arrival time, signal it, wait on
// output or process state with deadlines, and leave no process behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace proctest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where standard output and standard error go. Terminal shares one pseudo-terminal
// between both, as a real terminal does; Pipe and File keep them apart.
enum class Sink { Terminal, Pipe, File };
enum class Stream { Out, Err };

std::string bin_dir();                        // where the built programs are
std::string source_dir();                     // the repository, for fixtures
std::string program(std::string_view name);  // bin_dir()/name
bool faults_available();                      // false under sanitizers
bool sanitized();                             // built with the sanitizers, which slow every call
// A user for Options::uid who can reach the built programs: nobody when the tests run as
// root, the tests' own user otherwise; nullopt when privileges cannot be dropped.
std::optional<uid_t> unprivileged_user();
// Why unprivileged_user() found none, for a skip's message.
std::string no_unprivileged_user();
// Whether a process may filter its calls and be traced by its parent here, probed without
// lifeline: where it may, a lifeline that still gives up with 125 fails instead of skipping.
bool tracing_possible();
inline constexpr const char *kNoTracing = "this system does not let a process trace its child under a seccomp filter";
std::string escape(std::string_view bytes);   // C escapes, for failure messages
std::string read_file(const std::string &path);  // the whole file, empty if unreadable

struct Options {
    std::vector<std::string> argv;   // argv[0] names a built program unless `path` is set
    std::string path;                // file to execute; default program(argv[0]) or argv[0] if it has a slash
    std::string cwd;                 // empty: the test's own
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) over the test's environment
    Sink sink = Sink::Pipe;
    std::vector<int> ignore;         // signals ignored at start; all others default, none blocked
    std::vector<int> block;          // signals blocked at start
    std::optional<std::string> input;  // standard input; default /dev/null (Terminal: the terminal)
    std::string faults;              // e.g. "fork=EAGAIN", "execvp=ENOENT", "malloc=ENOMEM@12"; see fault.cpp
    std::string trace;               // file that the fault library logs fork/exec/malloc/free calls to
    // Run as this user, and the group of the same number, so that file permissions apply
    // (root bypasses them); only when the tests run as root. See unprivileged_user().
    std::optional<uid_t> uid;
};

struct Chunk {
    Stream stream;
    Clock::time_point at;
    std::string data;
};

struct Exit {
    bool exited = false;  // normal end: code valid; otherwise killed by `signal`
    int code = 0;
    int signal = 0;
    bool core = false;
    bool operator==(const Exit &) const = default;
    static Exit with_code(int c) { return Exit{true, c, 0, false}; }
    static Exit by_signal(int s) { return Exit{false, 0, s, false}; }
};
std::string describe(const Exit &e);
void PrintTo(const Exit &e, std::ostream *os);

class Process {
public:
    explicit Process(Options options);
    Process(std::initializer_list<std::string> argv, Sink sink = Sink::Pipe);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    std::string out() const;   // everything on standard output so far (Terminal: both streams)
    std::string err() const;
    std::vector<Chunk> chunks() const;

    // Wait until `text` has arrived `count` times; false at the deadline.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 15s, Stream s = Stream::Out, int count = 1);
    // Seconds from start until the chunk that completed the n-th (1-based) occurrence arrived.
    std::optional<double> arrival(std::string_view text, int nth = 1, Stream s = Stream::Out) const;

    // To the started process, unless it has been collected; to its whole process group,
    // after the leader's collection to the members left.
    void send(int sig) const;
    void send_group(int sig) const;
    void close_output();             // Pipe: this end of standard output goes, as a reader that has ended

    std::optional<Exit> wait_exit(std::chrono::milliseconds timeout = 20s);
    std::optional<Exit> exit_status() const { return exit_; }
    // Until every process of the tree has ended and all output is read.
    bool wait_eof(std::chrono::milliseconds timeout = 20s);
    // wait_exit and wait_eof; the exit status.
    std::optional<Exit> finish(std::chrono::milliseconds timeout = 20s);

    // Exit statuses of the tree's other processes: once their parents have ended they are
    // children of this process (a subreaper); those in a group the tree made come too, when
    // no other started process leads it. Waits until `n` are collected or the deadline.
    std::map<pid_t, Exit> orphan_exits(size_t n, std::chrono::milliseconds timeout = 10s);

    std::string transcript() const;  // escaped chunks with arrival times, and the status

private:
    void reader();
    void append(Stream s, const char *data, size_t n);

    Options options_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    int out_fd_ = -1, err_fd_ = -1, life_fd_ = -1;  // read ends (File: the files)
    std::string out_path_, err_path_, dir_;
    std::optional<Exit> exit_;
    std::string left_running_;  // a failed test's tree as it stood before it was killed

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Chunk> chunks_;
    std::string out_, err_;
    bool eof_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Process state from /proc, for waits on what a process does instead of guessed sleeps.
struct ProcInfo {
    pid_t pid = 0, ppid = 0, pgrp = 0;
    char state = 0;  // R, S, Z, ...
    std::string comm;
    double cpu = 0;  // user + system seconds
};
std::optional<ProcInfo> proc_info(pid_t pid);
std::vector<ProcInfo> processes();
std::vector<pid_t> children_of(pid_t pid);
std::string tree_state(pid_t root);
char state_of(pid_t pid);  // 0 when the process is gone
double cpu_seconds(pid_t pid);
bool catches(pid_t pid, int sig);  // a handler is installed
bool ignores(pid_t pid, int sig);

// How many times slower than a native machine this one runs processes: the whole number
// in PROCTEST_TIME_SCALE, which tests/arm64/run-guest.sh measures and sets under
// emulation; 1 elsewhere. The harness's deadlines are scaled by it, and so are the
// bounds a test puts on how long something may take; a bound on how long something
// must at least take is not.
int time_scale();
inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) { return bound * time_scale(); }

// Polls `pred` until it holds or the (scaled) deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 15s)
{
    auto deadline = Clock::now() + scaled(timeout);
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}
bool wait_state(pid_t pid, char state, std::chrono::milliseconds timeout = 15s);
bool wait_handler(pid_t pid, int sig, std::chrono::milliseconds timeout = 15s);
std::optional<pid_t> wait_child(pid_t parent, std::chrono::milliseconds timeout = 15s);

// What the fault library logged to the trace file `path` for process `pid`, one call a line
// without the leading process ID ("kill 10 4242 caught", "malloc 12 failed"); see fault.cpp.
std::vector<std::string> traced(const std::string &path, pid_t pid);

// A /bin/sh script body that raises its core-size limit as far as allowed and ends its shell
// by SIGABRT, a signal that dumps core.
extern const char *const kAbortWithCore;
// Whether such a script, run here, dumps core into its working directory (so that a TempDir
// takes the file away): false where dumps are piped to a handler, written elsewhere, or not
// allowed at all.
bool core_dumps_land_in_cwd();

// Lines of `text`, split at '\n' (a final unterminated piece included).
std::vector<std::string> lines(std::string_view text);

// Columns a line of lifeline's picture takes: its characters, colour codes left out.
std::size_t columns(std::string_view line);

// lifeline's picture in its parts: a row per event, the text of the lines that
// continue it (without a time, under its words) joined to it; every line as drawn;
// the summary line; then the legend's lines.
struct Picture {
    std::vector<std::string> rows;
    std::vector<std::string> lines;
    std::string summary;
    std::vector<std::string> legend;
};
Picture picture_of(const std::string &text);
// Number of non-overlapping occurrences.
int count(std::string_view text, std::string_view needle);

// A scratch directory removed with its contents at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name, std::string_view content, int mode = 0644) const;
    std::string script(std::string_view name, std::string_view body) const;  // executable /bin/sh script
private:
    std::string path_;
};

}  // namespace proctest
