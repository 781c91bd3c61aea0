#include "calls/process_table.h"

#include <csignal>
#include <sched.h>

namespace lifeline {

namespace {

// How long an ended process's number still names it as a sender.
constexpr Micros kSenderMemory = 5000000;

}  // namespace

void ProcessTable::add_root(pid_t pid)
{
    seen_[pid] = -1;
    lives_[pid] = 0;
    threads_[pid] = Thread{pid, pid, {}};
    procs_[pid].threads = 1;
}

Thread *ProcessTable::thread(pid_t tid)
{
    auto it = threads_.find(tid);
    return it == threads_.end() ? nullptr : &it->second;
}

Process *ProcessTable::process(pid_t pid)
{
    auto it = procs_.find(pid);
    return it == procs_.end() ? nullptr : &it->second;
}

Process ProcessTable::child_of(pid_t creator, ForkKind kind, bool fork_call, std::uint64_t flags,
                               std::uint64_t exit_signal) const
{
    Process fresh;
    if (auto p = procs_.find(creator); p != procs_.end()) {
        fresh.restarts = p->second.restarts;
        fresh.nocldwait = p->second.nocldwait;
        fresh.parent = fork_call && (flags & CLONE_PARENT) ? p->second.parent : creator;
    }
    // A clone event is a child with another exit signal; a vfork's may have one too.
    fresh.sigchld_exit = kind == ForkKind::Fork || (kind == ForkKind::Vfork && (!fork_call || exit_signal == SIGCHLD));
    return fresh;
}

ProcessTable::Statuses ProcessTable::adopt(pid_t tid, pid_t pid, const Process &fresh)
{
    Thread &n = threads_[tid];
    n.tid = tid;
    n.pid = pid;
    if (pid == tid) {
        procs_[pid] = fresh;
        procs_[pid].life = next_life(pid);
        lives_[pid] = procs_[pid].life;
        seen_[pid] = -1;
        ended_.erase(pid);
        index_numbers(pid, fresh);
    }
    Process &p = procs_[pid];
    p.threads++;
    n.life = p.life;
    Statuses statuses;
    auto h = deferred_.find(tid);
    if (h != deferred_.end()) {
        statuses = std::move(h->second);
        deferred_.erase(h);
    }
    return statuses;
}

unsigned ProcessTable::next_life(pid_t pid) const
{
    auto it = lives_.find(pid);
    return it == lives_.end() ? 0 : it->second + 1;
}

unsigned ProcessTable::life(pid_t pid) const
{
    auto it = lives_.find(pid);
    return it == lives_.end() ? 0 : it->second;
}

void ProcessTable::index_numbers(pid_t pid, const Process &p)
{
    // The number's former process is no longer the one these numbers name.
    if (auto old = nspids_.find(pid); old != nspids_.end()) {
        const std::vector<pid_t> &nspid = old->second.nspid;
        for (std::size_t level = 1; level < nspid.size(); ++level) {
            auto [from, to] = ns_numbers_.equal_range({level, nspid[level]});
            for (auto it = from; it != to;)
                it = it->second == pid ? ns_numbers_.erase(it) : std::next(it);
        }
        nspids_.erase(old);
    }
    if (p.nspid.size() < 2)
        return;
    for (std::size_t level = 1; level < p.nspid.size(); ++level)
        ns_numbers_.insert({{level, p.nspid[level]}, pid});
    nspids_[pid] = Numbers{p.nspid, p.pidns};
}

std::vector<std::pair<pid_t, pid_t>> ProcessTable::stranded(const StatusReader &status) const
{
    std::vector<std::pair<pid_t, pid_t>> found;
    for (const auto &[tid, statuses] : deferred_) {
        ProcStatus st = status(tid);
        pid_t creator = st.ok ? (st.tgid != tid ? st.tgid : st.ppid) : 0;
        if (!st.ok || !procs_.count(creator) || threads_.empty())
            found.emplace_back(tid, st.ok ? st.tgid : tid);
    }
    return found;
}

void ProcessTable::take_over(pid_t former, pid_t leader)
{
    auto f = threads_.find(former);
    if (f == threads_.end())
        return;
    Thread moved = std::move(f->second);
    threads_.erase(f);
    moved.tid = leader;
    Thread &t = threads_[leader];
    t = std::move(moved);
    procs_[t.pid].threads--;
}

void ProcessTable::exec(pid_t pid)
{
    // An exec keeps an ignored disposition but clears every action's flags.
    procs_[pid].restarts.reset();
    procs_[pid].nocldwait = false;
    // The kernel tells a parent that has exec'd of its children's ends with SIGCHLD,
    // whatever exit signal they were made with.
    for (auto &[child, p] : procs_)
        if (p.parent == pid)
            p.sigchld_exit = true;
}

void ProcessTable::set_action(pid_t pid, int sig, bool restart_handler, bool nocldwait)
{
    auto p = procs_.find(pid);
    if (p == procs_.end() || sig < 1 || sig > 64)
        return;
    p->second.restarts[static_cast<std::size_t>(sig)] = restart_handler;
    if (sig == SIGCHLD)
        p->second.nocldwait = nocldwait;
}

bool ProcessTable::thread_ended(pid_t tid, pid_t pid, const Ending &ending)
{
    threads_.erase(tid);
    Process &p = procs_[pid];
    p.threads--;
    if (tid == pid) {
        p.leader_gone = true;
        p.ending = ending;
    }
    return p.threads <= 0 && p.leader_gone;
}

// It is released when the parent is told with SIGCHLD and has that ignored or set
// with SA_NOCLDWAIT.
bool ProcessTable::released(pid_t pid, const StatusReader &status) const
{
    const Process &p = procs_.at(pid);
    if (p.parent == 0 || !p.sigchld_exit || !procs_.count(p.parent))
        return false;
    // A zombie still there is kept after all: for an adopter outside the trace, or a
    // parent that changed its mind meanwhile.
    if (status(pid).state == 'Z')
        return false;
    return procs_.at(p.parent).nocldwait || has_signal(status(p.parent).ignored, SIGCHLD);
}

void ProcessTable::process_ended(pid_t pid, Micros at, bool released, bool root)
{
    if (!root && !released)
        ended_[pid] = procs_[pid].ending;
    seen_[pid] = at;
    procs_.erase(pid);
    for (auto &[other, q] : procs_)
        if (q.parent == pid)
            q.parent = 0;
}

std::optional<Ending> ProcessTable::take_ended(pid_t child)
{
    auto it = ended_.find(child);
    if (it == ended_.end())
        return std::nullopt;
    Ending e = it->second;
    ended_.erase(it);
    return e;
}

// One that ended after sending it still counts, but its number, once free, may
// come back to any process after the kernel's numbers have gone round.
bool ProcessTable::traced_sender(pid_t pid, Micros now) const
{
    auto it = seen_.find(pid);
    return it != seen_.end() && (it->second < 0 || now - it->second < kSenderMemory);
}

// The number is in the viewer's namespace, its innermost. Of the processes known
// by that number at that level (a namespace's numbers come back, and sibling
// namespaces share levels): one of the viewer's own namespace before one deeper,
// whose namespace cannot be told; then the viewer's child; then one still here;
// then the latest.
std::optional<pid_t> ProcessTable::own_number(pid_t viewer, pid_t number) const
{
    auto v = nspids_.find(viewer);
    if (v == nspids_.end())
        return number;
    const Numbers &own = v->second;
    const std::size_t level = own.nspid.size() - 1;
    std::optional<pid_t> best;
    int best_rank = -1;
    auto [from, to] = ns_numbers_.equal_range({level, number});
    for (auto it = from; it != to; ++it) {
        pid_t pid = it->second;
        const Numbers &n = nspids_.at(pid);
        bool same_level = n.nspid.size() == own.nspid.size();
        if (same_level && n.pidns != own.pidns)
            continue;  // a sibling namespace's
        auto p = procs_.find(pid);
        int rank = (same_level ? 4 : 0) + (p != procs_.end() && p->second.parent == viewer ? 2 : 0) +
                   (p != procs_.end() || ended_.count(pid) ? 1 : 0);
        if (rank >= best_rank) {
            best = pid;
            best_rank = rank;
        }
    }
    return best;
}

}  // namespace lifeline
