/*
 * Puts a run's events into the order a live viewer sees them, and turns enum values, signal
 * numbers and errno values into the words that outputs print. The ordering yields pointers into
 * the caller's container rather than copies; the naming functions keep no state.
 */
#include "record/event.h"

#include <algorithm>
#include <csignal>
#include <cstring>

namespace lifeline {

std::vector<Moment> moments(const Events &events)
{
    std::vector<Moment> out;
    out.reserve(events.size() + events.size() / 4);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        // The open entry goes in first, so the stable sort keeps it ahead of the closed one even
        // when a Block ends at the microsecond it began.
        if (e.kind == Event::Kind::Block)
            out.push_back({&e, i, true});
        out.push_back({&e, i, false});
    }
    auto earlier = [](const Moment &a, const Moment &b) { return a.at() < b.at(); };
    // A Block from 10 to 50 followed by a write at 20 gives 10, 50, 20 here and must become 10,
    // 20, 50. Ties keep their recorded order.
    if (!std::is_sorted(out.begin(), out.end(), earlier))
        std::stable_sort(out.begin(), out.end(), earlier);
    return out;
}

const char *kind_name(Event::Kind k)
{
    switch (k) {
    case Event::Kind::Exec: return "exec";
    case Event::Kind::Fork: return "fork";
    case Event::Kind::Write: return "write";
    case Event::Kind::Send: return "send";
    case Event::Kind::Signal: return "signal";
    case Event::Kind::Disposition: return "disposition";
    case Event::Kind::Block: return "block";
    case Event::Kind::Wait: return "wait";
    case Event::Kind::Exit: return "exit";
    case Event::Kind::Buffer: return "buffer";
    }
    return "?";
}

const char *action_name(Action a)
{
    switch (a) {
    case Action::Handler: return "handler";
    case Action::Ignore: return "ignore";
    case Action::Default: return "default";
    }
    return "?";
}

const char *sink_name(Sink s)
{
    switch (s) {
    case Sink::Tty: return "tty";
    case Sink::Pipe: return "pipe";
    case Sink::File: return "file";
    case Sink::Socket: return "socket";
    case Sink::Other: return "other";
    case Sink::Closed: return "closed";
    case Sink::Unknown: return "unknown";
    }
    return "?";
}

const char *fork_kind_name(ForkKind k)
{
    switch (k) {
    case ForkKind::Fork: return "fork";
    case ForkKind::Vfork: return "vfork";
    case ForkKind::Clone: return "clone";
    case ForkKind::Thread: return "thread";
    }
    return "?";
}

std::string signal_name(int sig)
{
    // Tested at run time because glibc's SIGRTMIN is not a constant, and first because
    // sigabbrev_np has no names for real-time signals.
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    if (const char *abbrev = sigabbrev_np(sig))
        return std::string("SIG") + abbrev;
    return "SIG" + std::to_string(sig);
}

std::string errno_name(int err)
{
    // Null for an unknown number, which must not reach std::string.
    if (const char *name = strerrorname_np(err))
        return name;
    return std::to_string(err);
}

}  // namespace lifeline
