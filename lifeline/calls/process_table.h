// The traced threads and processes: who belongs to whom, who is whose parent,
// who ended and is still to be collected, which numbers name traced senders, which
// life of a number that came back a process is, and what a number seen inside a
// PID namespace is in lifeline's.
// Plain bookkeeping: what it needs to know of /proc it is given, so it is testable
// without ptrace.
#pragma once

#include "calls/blocked_call.h"
#include "calls/tracee.h"
#include "record/event.h"

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lifeline {

struct Thread {
    pid_t tid = 0;
    pid_t pid = 0;
    CallTrack calls;
    unsigned life = 0;  // its process's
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
    unsigned life = 0;         // see Event::life
    // Its numbers in each PID namespace, lifeline's first; empty or one when it is in
    // lifeline's. Below that, the identity of its own namespace (0: unknown).
    std::vector<pid_t> nspid;
    std::uint64_t pidns = 0;
};

// How a process's own status is read; /proc in the tracer, a table in tests.
using StatusReader = std::function<ProcStatus(pid_t)>;

class ProcessTable {
public:
    using Statuses = std::vector<int>;

    void add_root(pid_t pid);
    Thread *thread(pid_t tid);
    Process *process(pid_t pid);
    bool no_threads() const { return threads_.empty(); }
    std::unordered_map<pid_t, Thread> &threads() { return threads_; }
    std::unordered_map<pid_t, Process> &processes() { return procs_; }

    // A status of a tracee not known yet: its creator's fork event is still to come.
    void defer(pid_t tid, int status) { deferred_[tid].push_back(status); }
    bool deferring() const { return !deferred_.empty(); }

    // What a process made by creator's fork event starts as. fork_call: the
    // creator is in a fork-family call, whose flags and exit signal are given.
    Process child_of(pid_t creator, ForkKind kind, bool fork_call, std::uint64_t flags,
                     std::uint64_t exit_signal) const;
    // A new tracee, thread tid of process pid (fresh when it is a new process, with
    // its nspid). Returns the statuses deferred for it, to be handled now.
    Statuses adopt(pid_t tid, pid_t pid, const Process &fresh);
    // The life a new process numbered pid will have, and the latest one of that number.
    unsigned next_life(pid_t pid) const;
    unsigned life(pid_t pid) const;
    // Held tracees to adopt without a fork event, with their process: their creator
    // ended before its event was seen, or nothing else is left.
    std::vector<std::pair<pid_t, pid_t>> stranded(const StatusReader &status) const;

    // A thread other than the leader exec'd and took over the leader's number.
    void take_over(pid_t former, pid_t leader);
    // The process exec'd: actions' flags are cleared, and its children's ends are
    // told with SIGCHLD.
    void exec(pid_t pid);
    // rt_sigaction set sig's action.
    void set_action(pid_t pid, int sig, bool restart_handler, bool nocldwait);

    // The thread ended; returns true when it was its process's last (the process
    // is still here, for its exit event, until process_ended).
    bool thread_ended(pid_t tid, pid_t pid, const Ending &ending);
    // Whether the kernel released the process as its end was collected, instead of
    // keeping it a zombie for its parent. Asked as the end is seen.
    bool released(pid_t pid, const StatusReader &status) const;
    // The process is gone at `at`; unless released or root, its parent's wait will report it.
    void process_ended(pid_t pid, Micros at, bool released, bool root);
    // A traced parent's wait collected child: how it ended, if it ended traced.
    std::optional<Ending> take_ended(pid_t child);

    // Whether a signal's sender is, or was a moment ago, a traced process.
    bool traced_sender(pid_t pid, Micros now) const;
    // A process number that the traced process `viewer` was given (a wait's child, a
    // signal's sender), in lifeline's numbering; nullopt when it names no process
    // lifeline traces or traced. Numbers in lifeline's own namespace are as they are.
    std::optional<pid_t> own_number(pid_t viewer, pid_t number) const;

private:
    struct Numbers {
        std::vector<pid_t> nspid;
        std::uint64_t pidns = 0;
    };
    void index_numbers(pid_t pid, const Process &p);

    std::unordered_map<pid_t, Thread> threads_;
    std::unordered_map<pid_t, Process> procs_;
    std::map<pid_t, Statuses> deferred_;
    // Ended processes whose parent has not collected them, as the parent's wait will report them.
    std::unordered_map<pid_t, Ending> ended_;
    // Every process traced so far, with when it ended (-1 while traced).
    std::unordered_map<pid_t, Micros> seen_;
    // The latest life of each process number.
    std::unordered_map<pid_t, unsigned> lives_;
    // Traced processes inside PID namespaces: (level below lifeline's, number there)
    // to lifeline's number, and the numbers each was indexed under.
    std::multimap<std::pair<std::size_t, pid_t>, pid_t> ns_numbers_;
    std::unordered_map<pid_t, Numbers> nspids_;
};

}  // namespace lifeline
