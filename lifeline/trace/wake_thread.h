// The loop's helper thread. The loop waits for tracee stops in a blocking waitpid,
// one call a stop; this thread takes everything else that may need the loop (the
// signals the front relays, the moment something falls due, the front stopped by a SIGSTOP)
// and wakes the loop out of its waitpid with a signal. The signal is sent only
// while the loop is about to wait or waiting, and again until the loop has taken
// what was posted, so no wake-up is lost between its look and its wait. ptrace
// requests stay with the loop's thread, the tracer.
#pragma once

#include "record/event.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace lifeline {

class WakeThread {
public:
    // A signal the front took, and when it came, on the monotonic clock.
    struct Relay {
        siginfo_t info;
        Micros at;
    };

    // Starts the thread; made in the loop's thread, which it wakes. relays: the front's
    // records of the signals it took (job.h).
    WakeThread(pid_t front, int relays);
    ~WakeThread();
    WakeThread(const WakeThread &) = delete;
    WakeThread &operator=(const WakeThread &) = delete;

    // Something falls due at this monotonic time, or -1 for nothing.
    void due(Micros at) { due_.store(at); }
    // Waits for the next tracee stop, as waitpid(-1, status, __WALL); -1 with EINTR
    // when woken for what was posted.
    pid_t wait(int &status);
    bool posted() const { return posted_.load() != taken_.load(); }
    // What was posted since the last take: the signals the front took, in the order
    // it took them; front_stopped: the front was seen stopped.
    std::vector<Relay> take(bool &front_stopped);

private:
    void run(const std::stop_token &stop);
    void post(const std::stop_token &stop);
    bool read_relays();

    pthread_t loop_;
    pid_t front_;
    int relay_fd_;
    std::mutex mu_;
    std::vector<Relay> relays_;
    bool front_stopped_ = false;
    std::atomic<std::uint64_t> posted_{0}, taken_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<Micros> due_{-1};
    std::jthread thread_;
};

}  // namespace lifeline
