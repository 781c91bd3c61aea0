// One lane a process, as the drawn outputs lay them out: when it began and ended,
// the programs it ran, and how long it stayed a zombie. A number that came back
// is another process, with a lane of its own.
#pragma once

#include "event.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace lifeline {

// A process of the run: its number and which life of that number (Event::life).
using LifeKey = std::pair<pid_t, unsigned>;
inline LifeKey life_of(const Event &e) { return {e.pid, e.life}; }

struct Lane {
    pid_t pid = 0;
    unsigned life = 0;
    pid_t parent = 0;  // 0 when no traced process is its parent
    unsigned parent_life = 0;
    Micros start = 0;
    Micros exit = -1;  // -1 when no exit was seen
    Micros gone = -1;  // when it stopped being a zombie; equal to exit when it never was one
    bool reaped = false;  // never a zombie (see awaits_collection)
    Ending ending;
    // The program it runs from each moment on: its parent's at first, then each exec's.
    std::vector<std::pair<Micros, std::string>> images;

    std::string program() const { return images.empty() ? std::to_string(pid) : images.back().second; }
};

// Characters of UTF-8 text: the width of a label, and on a terminal its columns, as
// every glyph the outputs use is one column wide.
inline std::size_t characters(std::string_view s)
{
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

inline std::string base_name(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the process that this exit ends stays a zombie until it is collected or
// its parent ends. Never when no traced process is its parent (the command, which
// lifeline collects), nor when the kernel released it at once, which the tracer
// found out as the exit came.
inline bool awaits_collection(const Event &exit, pid_t parent) { return parent != 0 && !exit.released; }

// The last moment of the run: it ended then, or its latest event did.
inline Micros run_end(const Run &run)
{
    Micros end = run.duration;
    for (const Event &e : run.events)
        end = std::max({end, e.t, e.end});
    return end;
}

// Every process of the run, each parent before its children and children in the
// order they were made.
inline std::vector<Lane> lanes(const Run &run)
{
    std::map<LifeKey, Lane> by_key;
    std::vector<LifeKey> seen;  // in order of appearance
    std::map<LifeKey, Micros> collected;
    std::map<pid_t, unsigned> latest;  // the life each number is in
    std::set<LifeKey> forked;
    auto lane = [&](LifeKey key, Micros t) -> Lane & {
        auto [it, fresh] = by_key.try_emplace(key);
        if (fresh) {
            it->second.pid = key.first;
            it->second.life = key.second;
            it->second.start = t;
            seen.push_back(key);
        }
        latest[key.first] = std::max(latest[key.first], key.second);
        return it->second;
    };
    Lane &root = lane({run.root, 0}, 0);
    if (!run.command.empty())
        root.images.emplace_back(0, base_name(run.command.front()));

    for (const Event &e : run.events) {
        Lane &own = lane(life_of(e), e.t);
        switch (e.kind) {
        case Event::Kind::Fork:
            if (e.ok && e.fork_kind != ForkKind::Thread && e.child > 0 && e.child != run.root) {
                std::string program = own.program();
                LifeKey key{e.child, e.child_life};
                Lane &child = lane(key, e.t);
                if (forked.insert(key).second) {
                    // Its real parent, who collects it: not its creator after CLONE_PARENT.
                    child.parent = e.parent;
                    child.parent_life = e.parent != 0 ? latest[e.parent] : 0;
                    child.start = std::min(child.start, e.t);
                    if (child.images.empty() || child.images.front().first > e.t)
                        child.images.emplace(child.images.begin(), e.t, program);
                }
            }
            break;
        case Event::Kind::Exec:
            if (e.ok) {
                std::string program = e.unread ? "?" : base_name(e.path);
                if (!own.images.empty() && own.images.back().first == e.t)
                    own.images.back().second = program;
                else
                    own.images.emplace_back(e.t, program);
            }
            break;
        case Event::Kind::Exit:
            own.exit = e.t;
            own.ending = e.status;
            own.reaped = !awaits_collection(e, own.parent);
            break;
        case Event::Kind::Wait:
            if (e.ok && e.child > 0)
                collected.emplace(LifeKey{e.child, e.child_life}, e.t);
            break;
        default:
            break;
        }
    }

    Micros end = run_end(run);
    for (auto &[key, l] : by_key) {
        if (l.exit < 0) {
            l.gone = end;
            continue;
        }
        // Collected by its parent's wait, or released when the parent ended; the
        // command itself is collected at once, and an orphan by its adopter.
        l.gone = l.exit;
        if (l.reaped)
            continue;
        if (auto c = collected.find(key); c != collected.end()) {
            l.gone = std::max(l.exit, c->second);
        } else if (auto p = by_key.find({l.parent, l.parent_life}); l.parent != 0 && p != by_key.end()) {
            Micros parent_end = p->second.exit >= 0 ? p->second.exit : end;
            l.gone = std::max(l.exit, parent_end);
        }
    }

    std::map<LifeKey, std::vector<LifeKey>> children;
    std::vector<LifeKey> tops;
    for (const LifeKey &key : seen) {
        const Lane &l = by_key[key];
        (l.parent != 0 && by_key.count({l.parent, l.parent_life}) ? children[{l.parent, l.parent_life}] : tops)
            .push_back(key);
    }
    std::vector<Lane> out;
    out.reserve(seen.size());
    std::vector<LifeKey> stack(tops.rbegin(), tops.rend());
    while (!stack.empty()) {
        LifeKey key = stack.back();
        stack.pop_back();
        out.push_back(by_key[key]);
        const auto &kids = children[key];
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    return out;
}

}  // namespace lifeline
