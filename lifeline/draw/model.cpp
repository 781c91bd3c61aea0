/*
 * Turns a stream of events into process and thread lifetimes, then packs the result for a whole
 * run. Model::add resolves an event's numbers to indexes, updates the lifetimes and reports the
 * effect in one reused Step; model() drives it over run.events, copies each Step into an Info and
 * folds PATH searches on the side. Indexes into the process and thread vectors are the identities,
 * since numbers can come back and the vectors only grow. Model::finish has to follow the last add,
 * as it closes the lifetimes still open.
 */
#include "draw/model.h"

#include "draw/wording.h"

#include <algorithm>
#include <tuple>

namespace lifeline {

// The root takes index 0, which add() relies on to leave the first process without a creator. An
// empty command leaves it no image, so program() falls back to its number.
Model::Model(pid_t root, const std::vector<std::string> &command)
{
    std::size_t p = begin_process(root, 0, kNone);
    if (!command.empty())
        processes_[p].images.emplace_back(0, base_name(command.front()));
}

std::size_t Model::current(pid_t pid) const
{
    auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? kNone : it->second;
}

std::size_t Model::begin_process(pid_t pid, Micros t, std::size_t made_by)
{
    RunProcess p;
    p.pid = pid;
    // The counter is shared with threads, so a number used first by a thread and then by a process
    // gives the process serial 1.
    p.serial = uses_[pid]++;
    p.start = t;
    p.made_by = p.parent = made_by;
    if (made_by != kNone)
        p.images.emplace_back(t, processes_[made_by].program());
    // This may reallocate: a RunProcess reference taken before the call must not be used after it.
    processes_.push_back(std::move(p));
    std::size_t i = processes_.size() - 1;
    if (made_by != kNone)
        processes_[made_by].children.push_back(i);
    by_pid_[pid] = i;
    return i;
}

std::size_t Model::thread_of(const Event &e, std::size_t process)
{
    // A match in another process means the number was reused, so a new thread begins here. A
    // thread whose creation was not reported starts at its first event.
    auto it = by_tid_.find(e.tid);
    if (it != by_tid_.end() && threads_[it->second].process == process)
        return it->second;
    threads_.push_back({e.tid, uses_[e.tid]++, process, e.t, e.t});
    by_tid_[e.tid] = threads_.size() - 1;
    return threads_.size() - 1;
}

// With CLONE_PARENT the creator's parent collects the child, or lifeline does
// (Event::parent 0): its zombie span and its end follow that one.
void Model::collected_by(std::size_t c, const Event &fork)
{
    if (fork.parent == fork.pid)
        return;
    RunProcess &child = processes_[c];
    std::vector<std::size_t> &kids = processes_[child.parent].children;
    // Until this point the child is listed under its creator, where begin_process put it. made_by
    // stays as it was, so the lanes still follow the creator.
    kids.erase(std::remove(kids.begin(), kids.end(), c), kids.end());
    child.parent = fork.parent != 0 ? current(fork.parent) : kNone;
    if (child.parent != kNone)
        processes_[child.parent].children.push_back(c);
}

void Model::release(std::size_t p, Micros t)
{
    RunProcess &q = processes_[p];
    // A wait can carry an earlier time than the exit; the larger one keeps gone from preceding
    // exit.
    q.gone = std::max(q.exit, t);
    step_.released.push_back(p);
}

// The returned Step is overwritten by the next call, so callers must copy what they need first.
const Step &Model::add(const Event &e, bool open)
{
    using K = Event::Kind;
    step_ = Step{};
    // A late report of a process that has ended belongs to it; only a fork makes a
    // new process of a number that comes back.
    std::size_t p = current(e.pid);
    if (p == kNone)
        p = begin_process(e.pid, e.t, kNone);
    step_.process = p;
    if (e.tid != 0 && e.tid != e.pid) {
        step_.thread = thread_of(e, p);
        RunThread &t = threads_[step_.thread];
        // The end of a block that is only opening is left out, as it has not been reached yet.
        t.last = std::max({t.last, e.t, open ? e.t : e.end});
    }

    switch (e.kind) {
    case K::Fork:
        if (!e.ok || e.child <= 0)
            break;
        if (e.fork_kind == ForkKind::Thread) {
            threads_.push_back({e.child, uses_[e.child]++, p, e.t, e.t});
            by_tid_[e.child] = threads_.size() - 1;
        } else if (e.child != e.pid) {
            std::size_t c = current(e.child);
            if (c == kNone || processes_[c].exit >= 0) {
                c = begin_process(e.child, e.t, p);
                step_.opens = true;
                // Must follow begin_process, whose parent link it moves.
                collected_by(c, e);
            } else if (processes_[c].made_by == kNone && c != 0) {
                // Seen before its creator's fork was reported.
                RunProcess &q = processes_[c];
                q.made_by = q.parent = p;
                // If the child's first event was an exec of ls at 120 and its fork by sh comes
                // with time 100, start becomes 100 and the images become sh from 100, ls from 120,
                // still in time order.
                q.start = std::min(q.start, e.t);
                if (q.images.empty() || q.images.front().first > e.t)
                    q.images.emplace(q.images.begin(), e.t, processes_[p].program());
                processes_[p].children.push_back(c);
            }
            step_.other = c;
        }
        break;
    case K::Exec:
        if (e.ok) {
            auto &images = processes_[p].images;
            std::string program = e.unread ? "?" : base_name(e.path);
            // An exec at the same moment replaces the entry, so no program is listed for zero
            // time; an exec at 0 thus replaces the name taken from the command.
            if (!images.empty() && images.back().first == e.t)
                images.back().second = program;
            else
                images.emplace_back(e.t, program);
        }
        break;
    case K::Send:
        // Keyed by process index rather than number, so a later process with the same number does
        // not inherit old sends.
        if (e.ok)
            sends_[{p, e.signal}] = {p, e.tid != 0 ? e.tid : e.pid, e.t};
        break;
    case K::Signal:
        if (e.from && *e.from > 0) {
            std::size_t s = current(*e.from);
            if (s == kNone)
                break;
            step_.other = s;
            // The sender's latest send of that signal; without one, the kernel sent it on
            // the sender's behalf (a child's SIGCHLD), at that moment or at its end.
            if (auto it = sends_.find({s, e.signal}); it != sends_.end()) {
                step_.source = it->second;
                step_.from_send = true;
            } else if (*e.from != e.pid) {
                Micros exit = processes_[s].exit;
                // For a child that exited at 500 whose SIGCHLD arrives at 520, the source is 500;
                // for one still running it is 520.
                step_.source = {s, *e.from, exit >= 0 ? std::min(exit, e.t) : e.t};
            }
        }
        break;
    case K::Wait:
        if (e.ok && e.child > 0) {
            std::size_t c = current(e.child);
            if (c == kNone)
                break;
            step_.other = c;
            RunProcess &q = processes_[c];
            // The check on gone keeps a process from being released twice.
            if (q.exit >= 0 && q.gone < 0)
                release(c, e.t);
            else if (q.exit < 0)
                q.collected = true;
        }
        break;
    case K::Exit: {
        RunProcess &q = processes_[p];
        // A repeated exit report changes nothing: the first time and status stand.
        if (q.exit >= 0)
            break;
        q.exit = e.t;
        q.ending = e.status;
        // Released at once when no traced process would collect it, when the kernel
        // did (its parent ignores SIGCHLD or set SA_NOCLDWAIT), or when the wait came first.
        const bool parent_alive = q.parent != kNone && processes_[q.parent].exit < 0;
        q.zombie = parent_alive && !e.released && !q.collected;
        step_.zombie_follows = q.zombie;
        if (!q.zombie)
            release(p, e.t);
        // Its zombies are adopted and collected at once; its running children are orphans.
        for (std::size_t c : std::exchange(processes_[p].children, {})) {
            // Children already released match neither branch. The list was emptied by the
            // exchange, so no later step finds them here.
            RunProcess &child = processes_[c];
            if (child.exit >= 0 && child.gone < 0)
                release(c, e.t);
            else if (child.exit < 0)
                child.parent = kNone;
        }
        break;
    }
    case K::Disposition:
    case K::Write:
    case K::Block:
    case K::Buffer:
        break;
    }
    return step_;
}

void Model::finish(Micros end)
{
    // Processes still running keep exit at -1 and get only gone, which tells them apart from
    // uncollected zombies.
    for (RunProcess &p : processes_)
        if (p.gone < 0)
            p.gone = p.exit >= 0 ? std::max(p.exit, end) : end;
}

std::vector<std::size_t> Model::lane_order() const
{
    // Rebuilt from made_by because RunProcess::children loses entries when a parent exits or
    // another process collects.
    std::vector<std::vector<std::size_t>> children(processes_.size());
    std::vector<std::size_t> tops;
    for (std::size_t i = 0; i < processes_.size(); ++i)
        (processes_[i].made_by != kNone ? children[processes_[i].made_by] : tops).push_back(i);
    std::vector<std::size_t> out;
    out.reserve(processes_.size());
    // Pushed in reverse so that the earliest pops first. If 0 made 1 and 2, and 1 made 3, the
    // order is 0, 1, 3, 2.
    std::vector<std::size_t> stack(tops.rbegin(), tops.rend());
    while (!stack.empty()) {
        std::size_t p = stack.back();
        stack.pop_back();
        out.push_back(p);
        stack.insert(stack.end(), children[p].rbegin(), children[p].rend());
    }
    return out;
}

Micros run_end(const Run &run)
{
    Micros end = run.duration;
    for (const Event &e : run.events)
        end = std::max({end, e.t, e.end});
    return end;
}

RunModel model(const Run &run)
{
    RunModel out;
    Model m(run.root, run.command);
    out.info.resize(run.events.size());
    // Each thread's PATH search in progress: its latest failed attempt, the attempts
    // before that one, and their errors.
    std::map<pid_t, std::tuple<std::size_t, std::size_t, std::vector<int>>> searching;
    // A lone exec with no failed attempt before it gets no entry.
    auto settle = [&](std::size_t last, std::size_t tried, std::vector<int> errors) {
        if (tried > 0)
            out.searches[last] = {tried, std::move(errors)};
    };
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event &e = run.events[i];
        const Step &s = m.add(e);
        RunModel::Info &info = out.info[i];
        info.process = static_cast<std::uint32_t>(s.process);
        // The test comes before the narrowing cast, so that "none" stays UINT32_MAX, which
        // other_of turns back into kNone.
        if (s.other != kNone)
            info.other = static_cast<std::uint32_t>(s.other);
        if (s.thread != kNone)
            info.thread = static_cast<std::uint32_t>(s.thread);
        info.opens = s.opens;
        if (s.source.process != kNone) {
            info.source = out.sources.size();
            out.sources.emplace_back(s.from_send, s.source);
        }
        if (e.kind == Event::Kind::Exec && e.pid == run.root && out.first_exec < 0)
            out.first_exec = e.t;

        const pid_t tid = e.tid != 0 ? e.tid : e.pid;
        auto it = searching.find(tid);
        if (it != searching.end()) {
            // Moved into locals before the erase, which destroys the map's entry.
            auto [failed, tried, errors] = std::move(it->second);
            searching.erase(it);
            // With failures at events 4 and 5 and a success at 7, events 4 and 5 are folded and
            // searches[7] counts 2 attempts. Without the success, 5 stays visible and searches[5]
            // counts 1.
            if (continues_search(run.events[failed], e)) {
                out.info[failed].folded = true;
                errors.push_back(run.events[failed].error);
                std::sort(errors.begin(), errors.end());
                errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
                if (e.ok)
                    settle(i, tried + 1, std::move(errors));
                else
                    searching[tid] = {i, tried + 1, std::move(errors)};
                // Skips the code below, which would restart the count at 0 for a failed attempt.
                continue;
            }
            // Another event of the thread ended the search; if that event is itself a failed exec,
            // it starts a new one below.
            settle(failed, tried, std::move(errors));
        }
        if (e.kind == Event::Kind::Exec && !e.ok)
            searching[tid] = {i, 0, {}};
    }
    // Searches that no later event of their thread closed.
    for (auto &[tid, search] : searching)
        settle(std::get<0>(search), std::get<1>(search), std::move(std::get<2>(search)));

    out.end = run_end(run);
    // Before the copy below, or processes alive at the end would be copied with gone at -1.
    m.finish(out.end);
    out.processes = m.processes();
    out.threads = m.threads();
    out.order = m.lane_order();
    return out;
}

}  // namespace lifeline
