// What a waitpid status of a tracee says, and how a stopped tracee is let go.
#pragma once

#include "record/event.h"

#include <sys/types.h>

namespace lifeline {

enum class StopKind {
    Ended,      // exited or killed
    SyscallExit,// a PTRACE_SYSCALL stop (the tracer asks for exits only)
    Seccomp,    // the filter stopped a call at its start
    Fork,       // fork, vfork or clone event; `event` says which
    Exec,
    GroupStop,  // stopped by a stop signal (PTRACE_LISTEN keeps it stopped)
    Wake,       // the first stop of a new tracee, or a listening one continued
    Signal,     // a signal is about to be delivered
    Exiting,    // the thread is about to end (PTRACE_EVENT_EXIT): its registers are still there
    Other,      // any other ptrace event: let it go on
    None,       // not a stop (a continue report)
};

struct Stop {
    StopKind kind = StopKind::None;
    int sig = 0;    // Signal, GroupStop: the signal
    int event = 0;  // Fork: PTRACE_EVENT_*
};

Stop classify(int status);
Ending ending_of(int status);

// The one resume policy: a thread in a traced call goes on to its exit stop,
// any other to its next seccomp stop.
void resume(pid_t tid, bool in_call, int sig = 0);
// A signal-delivery stop: the signal is delivered, and the thread runs on.
void deliver(pid_t tid, int sig);
// A group-stop: the thread stays stopped, and its continue is reported.
void listen(pid_t tid);

}  // namespace lifeline
