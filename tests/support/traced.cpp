/*
 * Starts a program under ptrace and drives it from one stop to the next. The constructor leaves it
 * halted at its exec, and the three resuming methods then each run a stopped thread until their
 * own kind of stop, handing SIGTRAP stops met on the way to the caller's callback. A successful
 * call leaves the thread stopped, so its memory can be read and another call can follow. All of it
 * must run on the constructing thread, because ptrace takes requests only from the tracer.
 */
#include "traced.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proctest {

Traced::Traced(const std::string &path, std::vector<std::string> steps, const std::string &out)
{
    std::vector<std::string> args{path};
    args.insert(args.end(), steps.begin(), steps.end());
    // These pointers lead into the strings of args, which must not change before execv.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(kRefused);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid_ < 0 || waitpid(pid_, &st, 0) != pid_)
        return;
    if (WIFEXITED(st)) {
        // An exit here means exec never happened: 111 marks a refused ptrace, while 126
        // (redirection) and 127 (execv) count as a failed start.
        refused_ = WEXITSTATUS(st) == kRefused;
        error_ = refused_ ? "ptrace refused here" : "fixture did not start";
        // Already reaped, so the destructor must not signal this number.
        pid_ = -1;
        return;
    }
    // Set before the first resume, so no fork or exit can slip by unreported.
    ptrace(PTRACE_SETOPTIONS, pid_, 0,
           PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT);
}

Traced::~Traced()
{
    for (pid_t p : {pid_, child_}) {
        if (p <= 0)
            continue;
        kill(p, SIGKILL);
        // A killed tracee still makes its exit stop, and waits there to be resumed.
        for (int st = 0;;) {
            ptrace(PTRACE_CONT, p, 0, 0);
            pid_t r = waitpid(p, &st, __WALL);
            if ((r < 0 && errno != EINTR) || (r == p && !WIFSTOPPED(st)))
                break;
        }
    }
}

bool Traced::to_stop(pid_t who, const Trap &trap)
{
    int sig = 0;
    for (;;) {
        if (ptrace(PTRACE_CONT, who, 0, sig) != 0)
            return false;
        sig = 0;
        int st = 0;
        if (waitpid(who, &st, __WALL) != who || !WIFSTOPPED(st))
            return false;
        // Tested before the signal, since event stops also show SIGTRAP: a fork gives 0x1057f,
        // whose upper part is 1.
        int event = st >> 16;
        if (event == PTRACE_EVENT_FORK) {
            unsigned long msg = 0;
            ptrace(PTRACE_GETEVENTMSG, who, 0, &msg);
            child_ = static_cast<pid_t>(msg);
            // Its first stop, where it waits until resumed.
            waitpid(child_, &st, __WALL);
            continue;
        }
        if (event != 0)
            continue;
        if (WSTOPSIG(st) == SIGSTOP)
            return true;
        siginfo_t si{};
        ptrace(PTRACE_GETSIGINFO, who, 0, &si);
        if (WSTOPSIG(st) == SIGTRAP && trap && trap(who, si))
            continue;
        // Delivered by the next PTRACE_CONT, once.
        sig = WSTOPSIG(st);
    }
}

bool Traced::to_exit(pid_t who, const Trap &trap)
{
    for (;;) {
        // Not stopped any more (ESRCH) once SIGKILL has woken it.
        if (ptrace(PTRACE_CONT, who, 0, 0) != 0 && errno != ESRCH)
            return false;
        int st = 0;
        if (waitpid(who, &st, __WALL) != who || !WIFSTOPPED(st))
            return false;
        if (st >> 16 == PTRACE_EVENT_EXIT)
            return true;
        // The callback's answer is not used: every resume here passes signal 0, so no signal
        // reaches the thread.
        siginfo_t si{};
        if (st >> 16 == 0 && WSTOPSIG(st) == SIGTRAP && trap && ptrace(PTRACE_GETSIGINFO, who, 0, &si) == 0)
            trap(who, si);
    }
}

bool Traced::to_call(pid_t who, std::uint64_t (&args)[3], long nr, const Trap &trap)
{
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, who, 0, 0) != 0)
            return false;
        int st = 0;
        if (waitpid(who, &st, __WALL) != who || !WIFSTOPPED(st))
            return false;
        // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system call stops, 0x85 against a plain trap's 5.
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            siginfo_t si{};
            if (WSTOPSIG(st) == SIGTRAP && trap && ptrace(PTRACE_GETSIGINFO, who, 0, &si) == 0)
                trap(who, si);
            continue;
        }
        __ptrace_syscall_info info{};
        // Calls stop at entry and at exit, and only entry fills info.entry. On return the call has
        // not yet run.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, who, sizeof info, &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<std::uint64_t>(nr)) {
            std::copy(info.entry.args, info.entry.args + 3, args);
            return true;
        }
    }
}

}  // namespace proctest
