// What a run's events mean together, worked out once for every output: each
// process's lifetime (a process number that comes back is a new process), its
// threads, the programs it ran, how long it stayed a zombie, and where each fork and
// delivered signal came from.
#pragma once

#include "record/event.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lifeline {

inline constexpr std::size_t kNone = SIZE_MAX;

// Named apart from the tracer's own Process and Thread (process_table.h), as both
// are linked into lifeline.
struct RunProcess {
    pid_t pid = 0;
    std::size_t serial = 0;        // 0 for the first process of its number in the run, 1 for the next...
    std::size_t made_by = kNone;   // the traced process that made it
    std::size_t parent = kNone;    // the traced process that would collect it; none once orphaned
    Micros start = 0;
    Micros exit = -1;              // -1 when no exit was seen
    Micros gone = -1;              // when it stopped being a zombie; equal to exit when it never was one
    bool zombie = false;           // stayed a zombie after its exit
    bool collected = false;        // its parent's wait was reported before its exit
    Ending ending;
    // The program it runs from each moment on: its parent's at first, then each exec's.
    std::vector<std::pair<Micros, std::string>> images;
    std::vector<std::size_t> children;  // made by it and not yet released (while the run is taken in)

    std::string program() const { return images.empty() ? std::to_string(pid) : images.back().second; }
};

// A thread other than its process's first.
struct RunThread {
    pid_t tid = 0;
    std::size_t serial = 0;  // as RunProcess::serial, counted over processes and threads alike
    std::size_t process = kNone;
    Micros start = 0, last = 0;
};

// One end of a flow: a moment in a thread.
struct Point {
    std::size_t process = kNone;
    pid_t tid = 0;
    Micros t = 0;
};

// What one event means in the run, as the model takes it in.
struct Step {
    std::size_t process = kNone;  // whose event it is
    std::size_t thread = kNone;   // the thread's, for a thread other than the first
    // fork: the process made (kNone for a thread); wait: the process collected;
    // signal: its sender, when that is a traced process.
    std::size_t other = kNone;
    bool opens = false;           // fork: `other` begins here
    bool from_send = false;       // signal: `source` is the send it came from, else the sender's moment
    Point source;                 // signal: where it came from, when `source.process` is set
    bool zombie_follows = false;  // exit: the process stays a zombie
    std::vector<std::size_t> released;  // processes that are gone with this event, zombies or not
};

// The model built up event by event, as the live picture needs it.
class Model {
public:
    Model() = default;  // the first event's process is then the first process
    Model(pid_t root, const std::vector<std::string> &command);

    // The next event, in the events' order or in timeline order (`open`: a Block's start).
    const Step &add(const Event &e, bool open = false);
    // The run has ended at `end`: whatever is still alive or a zombie is gone then.
    void finish(Micros end);

    const std::vector<RunProcess> &processes() const { return processes_; }
    bool knows(pid_t pid) const { return by_pid_.count(pid) != 0; }
    const std::vector<RunThread> &threads() const { return threads_; }
    // Every process, each parent before its children and children in the order they were made.
    std::vector<std::size_t> lane_order() const;

private:
    std::size_t current(pid_t pid) const;
    std::size_t begin_process(pid_t pid, Micros t, std::size_t made_by);
    std::size_t thread_of(const Event &e, std::size_t process);
    void collected_by(std::size_t c, const Event &fork);
    void release(std::size_t p, Micros t);

    std::vector<RunProcess> processes_;
    std::vector<RunThread> threads_;
    std::map<pid_t, std::size_t> by_pid_;   // each number's latest process
    std::map<pid_t, std::size_t> by_tid_;   // each number's latest thread
    std::map<pid_t, std::size_t> uses_;     // lifetimes begun of each number
    // The latest send of each signal by each process.
    std::map<std::pair<std::size_t, int>, Point> sends_;
    Step step_;
};

// The whole run's model: the processes, threads and, for each of run.events, its step.
struct RunModel {
    std::vector<RunProcess> processes;
    std::vector<std::size_t> order;  // lanes: see Model::lane_order
    std::vector<RunThread> threads;
    struct Info {
        std::uint32_t process = 0;
        std::uint32_t other = UINT32_MAX;
        std::uint32_t thread = UINT32_MAX;
        bool opens = false;
        bool folded = false;  // a failed exec that a later attempt of the same PATH search stands for
        std::size_t source = kNone;  // signal: index into `sources`
    };
    std::vector<Info> info;  // one for each of run.events
    std::vector<std::pair<bool, Point>> sources;  // a signal's: from a send, and where
    // Exec events that end a PATH search: the failed attempts before them, and their errors.
    std::map<std::size_t, std::pair<std::size_t, std::vector<int>>> searches;
    Micros end = 0;       // the last moment of the run
    Micros first_exec = -1;  // the command's first exec attempt, -1 when none

    std::size_t process_of(std::size_t event) const { return info[event].process; }
    std::size_t other_of(std::size_t event) const
    {
        return info[event].other == UINT32_MAX ? kNone : info[event].other;
    }
};

RunModel model(const Run &run);

// The last moment of the run: it ended then, or its latest event did.
Micros run_end(const Run &run);

// Where a reused process number's later lifetimes are numbered in outputs that key
// tracks by number: pid + serial × this, above any pid the kernel hands out.
inline constexpr long long kSerialStride = 4194304;

}  // namespace lifeline
