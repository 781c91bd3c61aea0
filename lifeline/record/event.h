// The one event type that the tracer makes and every output renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lifeline {

// Microseconds since the command's start, on the monotonic clock.
using Micros = std::int64_t;
inline double seconds(Micros us) { return static_cast<double>(us) / 1e6; }

// What a process does with a signal.
enum class Action { Handler, Ignore, Default };
// What a descriptor leads to.
// Closed: no descriptor of that number is open. Unknown: the process does not let
// lifeline look (it is not dumpable).
enum class Sink { Tty, Pipe, File, Socket, Other, Closed, Unknown };
enum class ForkKind { Fork, Vfork, Clone, Thread };

// A stretch of time; `to` is -1 while it lasts.
struct Span {
    Micros from = 0;
    Micros to = -1;
};

// How a process ended: a normal end with `code`, or killed by `signal`.
struct Ending {
    bool exited = true;
    int code = 0;
    int signal = 0;
    bool core = false;
};

struct Event {
    enum class Kind { Exec, Fork, Write, Send, Signal, Disposition, Block, Wait, Exit, Buffer };
    // A few fields stand apart from their kind's to leave little padding: a run keeps many events.
    Micros t = 0;    // when it happened (Block: when the call began)
    Kind kind = Kind::Exec;
    pid_t pid = 0;   // the process (thread group) whose event it is
    pid_t tid = 0;   // the thread that made it; equal to pid for the main thread
    // Which process of the run the number pid names: 0 the first to have it, 1 the
    // next after the number came back, and so on.
    unsigned life = 0;

    bool ok = true;  // exec, fork, write, send, wait: the call succeeded
    int error = 0;   // its errno when not ok

    // exec
    std::string path;
    std::vector<std::string> argv;
    // exec: how many arguments the call gave; more than argv holds when their text
    // passed the bound kept of it, and argv then holds the whole ones before that
    std::size_t argc = 0;
    // successful exec: what the program's file would grant that it runs without, as a
    // traced process gets no privileges ("set-user-ID", "set-group-ID", "file capabilities")
    std::vector<std::string> not_granted;
    // fork: the new process (or thread); wait: the child collected
    pid_t child = 0;
    unsigned child_life = 0;  // as life, for child
    ForkKind fork_kind = ForkKind::Fork;
    // fork of a process: the traced process whose child it is, the creator or, with
    // CLONE_PARENT, the creator's parent; 0 when that is no traced process
    pid_t parent = 0;
    // write
    int fd = -1;
    Sink to = Sink::Other;
    long long bytes = 0;  // written; -1 on error or when not known
    std::string data;     // the first bytes written, at most the kept amount
    // A call that moved bytes from another descriptor (copy_file_range, sendfile,
    // splice, tee): that descriptor and what it leads to; data is empty. -1 for the
    // calls that write from the caller's memory. `call` names those calls and the sends.
    int source_fd = -1;
    Sink source = Sink::Other;
    // False when the thread ended inside the call before its result could be read:
    // the write may have happened, in part or whole; bytes is -1 and data empty.
    bool result_known = true;
    bool dropped = false; // its text was not kept: the run's kept text had reached its ceiling
    // exec: its path and arguments could not be read; write: its bytes could not. The
    // process is not dumpable: shown as unknown, not as empty.
    bool unread = false;
    // send, signal, disposition
    long long target = 0;       // send: the target as the call gave it
    int signal = 0;
    std::optional<pid_t> from;  // signal: the sender, when the kernel reports one
    Action action = Action::Default;
    // block
    std::string call;     // the system call's name (write: empty for the write and pwrite calls)
    Micros end = -1;      // when it returned; -1 while it is still going (live output only)
    // When the thread was in a group-stop during the call, which went on after it.
    std::vector<Span> stopped;
    bool interrupted = false;
    // Ended as another thread's exec ended this one (not interrupted).
    bool by_exec = false;
    // wait: the collected child's ending; exit: this process's
    Ending status;
    // exit: the kernel released the process at once, for its parent ignores SIGCHLD
    // or set SA_NOCLDWAIT: it never was a zombie
    bool released = false;

    // The stdio buffer view (empty, false or 0 where it is not available).
    // fork: what each stream holds, which the child starts with a copy of; successful
    // exec: what the old program held, thrown away; exit: what it never wrote; a write
    // that empties a stream's buffer and fails: what the buffer held, lost with it.
    // Only streams that hold bytes.
    struct Held {
        std::string stream;   // "stdout", "stderr"
        long long bytes = 0;  // held
        std::string data;     // the first of them, at most the kept amount
    };
    std::vector<Held> buffered;
    bool stdio = false;       // successful exec: the view works for the new program
    // Why the view does not see the buffers: of a successful exec's program without it,
    // or of an exit whose process's view gave up since its exec; else empty.
    std::string stdio_reason;
    // write: the stream whose buffer the write empties, empty for a direct write;
    // buffer: the stream that text entered (data and bytes: the text)
    std::string stream;
    // buffer: bytes the buffer holds after the entry, its size, and its mode
    // ("full", "line", "none")
    long long held = 0;
    long long size = 0;
    std::string mode;
};

// A run's events. Their places stay put as more are added, so that a long run's
// are never moved while it is traced.
using Events = std::deque<Event>;

// A finished trace, as every output receives it.
struct Run {
    std::vector<std::string> command;  // as given on lifeline's command line
    pid_t root = 0;                    // the command's process
    Events events;                     // ordered by t; every Block has its end
    Ending status;                     // how the command ended
    Micros duration = 0;               // until the last traced process ended
    long long dropped = 0;             // writes whose text was not kept (Event::dropped)
};

// Timeline order, the order that live output sees: every Block twice, once open at
// its start and once closed at its end, all ordered by time.
// Where an event stands in it: a closed Block at its end, the rest at t.
inline Micros when(const Event &e) { return e.kind == Event::Kind::Block && e.end >= 0 ? e.end : e.t; }

// A place in timeline order without a copy of the event: a Block is there twice,
// `open` at its start and closed at its end.
struct Moment {
    const Event *event;
    std::size_t index;  // the event's place in the run
    bool open;
    Micros at() const { return open ? event->t : when(*event); }
};
// The events in timeline order, as places in `events`, which must outlive them.
std::vector<Moment> moments(const Events &events);

// Names as the outputs print them.
const char *kind_name(Event::Kind k);        // "exec", "fork", ...
const char *action_name(Action a);           // "handler", "ignore", "default"
const char *sink_name(Sink s);               // "tty", "pipe", "file", "socket", "other", "closed", "unknown"
const char *fork_kind_name(ForkKind k);      // "fork", "vfork", "clone", "thread"
std::string signal_name(int sig);            // "SIGUSR1", "SIGRTMIN+2", "SIG99"
std::string errno_name(int err);             // "ENOENT", or the number

}  // namespace lifeline
