// A fixture program traced by the test itself (not through lifeline): started under
// ptrace from its exec on, resumed step by step, killed at scope end.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <vector>

namespace proctest {

class Traced {
public:
    // Its stdout and stderr go to `out`. Stopped at its exec stop once started.
    Traced(const std::string &path, std::vector<std::string> args, const std::string &out = "/dev/null");
    ~Traced();
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;

    pid_t pid() const { return pid_; }
    pid_t child() const { return child_; }
    const std::string &error() const { return error_; }
    bool refused() const { return refused_; }

    // Told of each SIGTRAP signal-delivery stop: true when the trap was the test's own
    // (a watchpoint's), which the thread does not get.
    using Trap = std::function<bool(pid_t tid, const siginfo_t &si)>;
    // Resumes thread `who` until it stops itself with SIGSTOP: true then. A fork's child
    // is kept, stopped at its start.
    bool to_stop(pid_t who, const Trap &trap = {});
    // Resumes until the exit stop, where the memory is still there to read; `trap` as
    // to_stop's.
    bool to_exit(pid_t who, const Trap &trap = {});
    // Resumes until the entry of the next call `nr`: its first three arguments.
    // Resumes until the entry of call nr, its first three arguments in args; `trap` is
    // told of the SIGTRAP stops on the way, as to_stop's.
    bool to_call(pid_t who, std::uint64_t (&args)[3], long nr = SYS_write, const Trap &trap = {});

private:
    static constexpr int kRefused = 111;
    pid_t pid_ = -1, child_ = -1;
    std::string error_;
    bool refused_ = false;
};

}  // namespace proctest

// Where ptrace is refused (a security module, a container), the cases cannot run.
#define STARTED_OR_SKIP(t)                      \
    do {                                        \
        if ((t).refused())                      \
            GTEST_SKIP() << (t).error();        \
        ASSERT_GT((t).pid(), 0) << (t).error(); \
    } while (0)
