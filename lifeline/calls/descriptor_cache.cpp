#include "calls/descriptor_cache.h"

#include <sched.h>

namespace lifeline {

std::optional<Sink> DescriptorCache::known(pid_t pid, int fd) const
{
    if (fd < 0 || fd > 2)
        return std::nullopt;
    auto it = table_.find(pid);
    if (it == table_.end() || it->second.given_up)
        return std::nullopt;
    return it->second.sinks[static_cast<std::size_t>(fd)];
}

void DescriptorCache::learn(pid_t pid, int fd, Sink sink)
{
    // A free number can be handed out by calls the filter lets pass.
    if (fd < 0 || fd > 2 || sink == Sink::Closed)
        return;
    Known &e = table_[pid];
    if (!e.given_up)
        e.sinks[static_cast<std::size_t>(fd)] = sink;
}

void DescriptorCache::changed(pid_t pid)
{
    auto it = table_.find(pid);
    if (it != table_.end())
        it->second.sinks = {};
}

void DescriptorCache::give_up(pid_t pid)
{
    Known &e = table_[pid];
    e.given_up = true;
    e.sinks = {};
}

void DescriptorCache::made(pid_t creator, pid_t child, std::optional<std::uint64_t> flags)
{
    auto it = table_.find(creator);
    bool creator_given_up = it != table_.end() && it->second.given_up;
    if (!flags) {
        give_up(creator);
        give_up(child);
        return;
    }
    const bool files = (*flags & CLONE_FILES) != 0;
    if (*flags & CLONE_THREAD) {
        // A thread with a table of its own makes 0-2 mean different things within one process.
        if (!files)
            give_up(creator);
        return;
    }
    if (files) {
        // Two processes sharing one table: a close in either changes both.
        give_up(creator);
        give_up(child);
    } else if (creator_given_up) {
        // An io_uring copied into the child can change its copy of the table too.
        give_up(child);
    }
}

}  // namespace lifeline
