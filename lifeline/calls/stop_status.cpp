/*
 * Turns a raw waitpid status into a stop kind or an ending, then lets the stopped thread go with
 * the ptrace request its kind calls for. Only a status classed as Ended carries the exit code or
 * signal that ending_of reads.
 */
#include "calls/stop_status.h"

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace lifeline {

Stop classify(int status)
{
    Stop s;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        s.kind = StopKind::Ended;
        return s;
    }
    if (!WIFSTOPPED(status))
        return s;
    s.sig = WSTOPSIG(status);
    // The event sits above the 16 bits of the ordinary status: 0x7057f gives signal 5 (SIGTRAP)
    // and event 7, PTRACE_EVENT_SECCOMP.
    s.event = status >> 16;
    // The 0x80 bit is set only under PTRACE_O_TRACESYSGOOD; without that option this stop would
    // fall through to Signal.
    if (s.sig == (SIGTRAP | 0x80))
        s.kind = StopKind::SyscallExit;
    else if (s.event == PTRACE_EVENT_SECCOMP)
        s.kind = StopKind::Seccomp;
    else if (s.event == PTRACE_EVENT_FORK || s.event == PTRACE_EVENT_VFORK || s.event == PTRACE_EVENT_CLONE)
        s.kind = StopKind::Fork;
    else if (s.event == PTRACE_EVENT_EXEC)
        s.kind = StopKind::Exec;
    else if (s.event == PTRACE_EVENT_EXIT)
        s.kind = StopKind::Exiting;
    else if (s.event == PTRACE_EVENT_STOP)
        s.kind = s.sig == SIGSTOP || s.sig == SIGTSTP || s.sig == SIGTTIN || s.sig == SIGTTOU ? StopKind::GroupStop
                                                                                            : StopKind::Wake;
    else if (s.event == 0)
        s.kind = StopKind::Signal;
    else
        s.kind = StopKind::Other;
    return s;
}

Ending ending_of(int status)
{
    Ending e;
    e.exited = WIFEXITED(status);
    e.code = e.exited ? WEXITSTATUS(status) : 0;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.core = WIFSIGNALED(status) && WCOREDUMP(status);
    return e;
}

void resume(pid_t tid, bool in_call, int sig) { ptrace(in_call ? PTRACE_SYSCALL : PTRACE_CONT, tid, 0, sig); }

void deliver(pid_t tid, int sig) { ptrace(PTRACE_CONT, tid, 0, sig); }

// PTRACE_LISTEN works only on a thread attached with PTRACE_SEIZE.
void listen(pid_t tid) { ptrace(PTRACE_LISTEN, tid, 0, 0); }

}  // namespace lifeline
