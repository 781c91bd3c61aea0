#include "trace/wake_thread.h"

#include "calls/tracee.h"
#include "record/clock.h"
#include "trace/job.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace lifeline {

namespace {

// At most this long between the thread's looks: at the front, and at what is due.
constexpr Micros kLook = 20000;
constexpr Micros kFrontLook = 100000;
constexpr long kKnockAgainNs = 1000000;

int wake_signal() { return SIGRTMIN + 1; }

extern "C" void on_wake(int) {}

}  // namespace

WakeThread::WakeThread(pid_t front, int relays) : loop_(pthread_self()), front_(front), relay_fd_(relays)
{
    struct sigaction sa{};
    sa.sa_handler = on_wake;  // no SA_RESTART: the point is to end the wait
    sigemptyset(&sa.sa_mask);
    sigaction(wake_signal(), &sa, nullptr);
    // The thread starts with every signal blocked, as the loop's was until now.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, wake_signal());
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

WakeThread::~WakeThread()
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, wake_signal());
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    thread_.request_stop();
    // Out of its wait at once, which a relay ends.
    pthread_kill(thread_.native_handle(), relay_signal());
    thread_.join();
}

pid_t WakeThread::wait(int &status)
{
    waiting_.store(true);
    pid_t tid;
    if (posted()) {
        errno = EINTR;
        tid = -1;
    } else {
        // The call itself: the C library's waitpid, a cancellation point, costs a
        // noticeable share of a stop in a process with a second thread.
        tid = static_cast<pid_t>(syscall(SYS_wait4, -1, &status, __WALL, nullptr));
    }
    waiting_.store(false);
    return tid;
}

std::vector<WakeThread::Relay> WakeThread::take(bool &front_stopped)
{
    std::lock_guard<std::mutex> lock(mu_);
    taken_.store(posted_.load());
    front_stopped = std::exchange(front_stopped_, false);
    return std::exchange(relays_, {});
}

void WakeThread::post(const std::stop_token &stop)
{
    std::uint64_t mine = ++posted_;
    while (taken_.load() < mine && !stop.stop_requested()) {
        if (waiting_.load())
            pthread_kill(loop_, wake_signal());
        timespec again{0, kKnockAgainNs};
        nanosleep(&again, nullptr);
    }
}

bool WakeThread::read_relays()
{
    bool any = false;
    for (;;) {
        siginfo_t got{};
        ssize_t n = recv(relay_fd_, &got, sizeof got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof got))
            return any;
        std::lock_guard<std::mutex> lock(mu_);
        relays_.push_back({got, Clock::monotonic()});
        any = true;
    }
}

void WakeThread::run(const std::stop_token &stop)
{
    sigset_t relay;
    sigemptyset(&relay);
    sigaddset(&relay, relay_signal());
    bool front_was_stopped = false;
    Micros next_front_look = 0;
    while (!stop.stop_requested()) {
        Micros now = Clock::monotonic();
        Micros wait = kLook;
        Micros due = due_.load();
        if (due >= 0)
            wait = std::clamp<Micros>(due - now, 0, kLook);
        timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
        siginfo_t info{};
        // The front's ring only hurries the look: the records are what counts.
        sigtimedwait(&relay, &info, &ts);
        bool any = read_relays();
        now = Clock::monotonic();
        due = due_.load();
        // Once per moment: the loop sets the next one.
        if (due >= 0 && due <= now && due_.compare_exchange_strong(due, -1))
            any = true;
        if (now >= next_front_look) {
            next_front_look = now + kFrontLook;
            bool stopped = read_status(front_).state == 'T';
            if (stopped && !front_was_stopped) {
                std::lock_guard<std::mutex> lock(mu_);
                front_stopped_ = true;
                any = true;
            }
            front_was_stopped = stopped;
        }
        if (any)
            post(stop);
    }
}

}  // namespace lifeline
