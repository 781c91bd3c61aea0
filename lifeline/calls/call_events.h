// The events a traced call makes when it ends: a failed exec or fork, a write, a
// send, a disposition, a wait, and the Block rows of a call that blocked.
#pragma once

#include "calls/blocked_call.h"
#include "calls/process_table.h"
#include "record/clock.h"
#include "record/event.h"
#include "record/event_log.h"

#include <cstddef>

namespace lifeline {

// A thread's event of kind k at `at`.
Event event_of(Event::Kind k, const Thread &t, Micros at);

// The Block rows of one thread's calls, as the block state reports them.
class BlockRows final : public BlockEvents {
public:
    // by_exec: what closes now ends as another thread's exec ends this one.
    BlockRows(EventLog &log, const Thread &t, bool by_exec = false) : log_(log), t_(t), by_exec_(by_exec) {}
    void opened(const CallState &c) override;
    void closed(const CallState &c, Micros end, bool interrupted) override;
    void eintr(const CallState &c, Micros at) override;

private:
    EventLog &log_;
    const Thread &t_;
    bool by_exec_;
};

class CallEvents {
public:
    CallEvents(EventLog &log, ProcessTable &table, Clock &clock, std::size_t data_bytes)
        : log_(log), table_(table), clock_(clock), data_bytes_(data_bytes)
    {
    }
    // The exit stop of the thread's call, which returned ret.
    void ended(Thread &t, long long ret);
    // A signal's send, at the call's start.
    void sent(const Thread &t, const CallState &c, long long ret);
    // The thread ended inside its call, and no stop showed what the call returned:
    // a write is recorded, with its result unknown.
    void cut_off(const Thread &t);

private:
    void waited(Thread &t, const CallState &c, long long ret);

    EventLog &log_;
    ProcessTable &table_;
    Clock &clock_;
    std::size_t data_bytes_;
};

}  // namespace lifeline
