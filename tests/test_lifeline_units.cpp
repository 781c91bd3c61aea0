// lifeline's tracer units that need no ptrace: the blocked-call state, driven by
// synthetic stop sequences, and the process table.
#include "calls/blocked_call.h"
#include "calls/privileges.h"
#include "calls/process_table.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace lifeline;

namespace {

// What the block state reported, as one line.
struct Log final : BlockEvents {
    // Each callback appends here and the tests compare the whole string, so the order of events,
    // the spacing and the trailing "; " are all part of what is checked.
    std::string text;
    // Prints the call's start and not the moment the Block was recognised: a read begun at 100 and
    // found long only at its exit at 200 still gives "open read 100; ".
    void opened(const CallState &c) override { text += "open " + std::string(call_name(c.call)) + " " + std::to_string(c.start) + "; "; }
    void closed(const CallState &c, Micros end, bool interrupted) override
    {
        // The interrupted mark comes before the stopped spans, as in "close pause 100-400
        // interrupted stopped 300-400; ".
        text += "close " + std::string(call_name(c.call)) + " " + std::to_string(c.start) + "-" + std::to_string(end) +
                (interrupted ? " interrupted" : "");
        // Spans come out in the order the call state holds them; a call with none adds nothing
        // between its times and the separator.
        for (const Span &s : c.stopped)
            text += " stopped " + std::to_string(s.from) + "-" + std::to_string(s.to);
        text += "; ";
    }
    // An EINTR row stands apart from the close row, because a call that was never a Block can fail
    // this way too: a write in phase InCall gives only "EINTR write 201; ".
    void eintr(const CallState &c, Micros at) override
    {
        text += "EINTR " + std::string(call_name(c.call)) + " " + std::to_string(at) + "; ";
    }
};

using Step = std::function<void(CallTrack &, Log &)>;

// Starts a call at the fixed time 100. The default arg0 of 7 is the same as in enter(), so a
// re-entry that leaves it out looks like the same call, while passing 8 makes it another one.
Step begin(Call call, Phase phase, std::uint64_t arg0 = 7)
{
    // Captures by value, since the step runs long after the parameters of this function are gone.
    return [=](CallTrack &t, Log &log) {
        CallState c;
        c.call = call;
        c.entry.args[0] = arg0;
        c.start = 100;
        t.begin(std::move(c), phase, log);
    };
}

// The exit stop at `at` (200); an EINTR would be stamped a microsecond later.
Step exit_with(long long ret, bool ended, bool long_enough = false, Micros at = 200)
{
    // ret is the raw value at the exit stop, negative for an error. In the cases below the
    // kErestart codes go with ended == false, because the kernel may still resume the call; plain
    // results and -EINTR go with true.
    return [=](CallTrack &t, Log &log) {
        // The length test is handed over as a callable, so the track decides whether to ask. The
        // default long_enough == false means a MayBlock call that simply returns leaves no row.
        EXPECT_EQ(t.returned(ret, at, at + 1, [=] { return long_enough; }, log), ended);
    };
}

// Follows an exit with a restart code and settles what becomes of the parked call. With a handler,
// restarts stands for SA_RESTART; the cases without a handler pass false for both.
Step signal(bool handler, bool restarts)
{
    return [=](CallTrack &t, Log &log) { t.signal(handler, restarts, log); };
}

// Writes nothing to the log itself: the span shows up only in the close row. A second stop before
// continued() does not move its start, so stops at 300 and 310 and a continue at 400 give "stopped
// 300-400".
Step group_stop(Micros at)
{
    return [=](CallTrack &t, Log &) { t.group_stop(at); };
}

// Ends the open span. A call that ends while still stopped has its span cut at that end instead,
// as in the case killed at 350.
Step continued(Micros at)
{
    return [=](CallTrack &t, Log &) { t.continued(at); };
}

// Checks only how the arrival is classified. A Fresh arrival does not start tracking the new call,
// so a case that goes on with it needs a begin() step next; after Continues the parked call
// carries on without one.
Step enter(Call call, Arrival expected, std::uint64_t arg0 = 7)
{
    return [=](CallTrack &t, Log &log) {
        // The other five arguments are zero, so cases differ only in the first.
        std::uint64_t args[6] = {arg0};
        EXPECT_EQ(t.enter(call, args, log), expected);
    };
}

// The thread is gone: whatever call is open or parked gets closed as interrupted, since it never
// returned to the program.
Step end_at(Micros now)
{
    return [=](CallTrack &t, Log &log) { t.end(now, log); };
}

// Turns a MayBlock call into a Block at once, whatever its length; for writes this is one of the
// ways to become one.
Step asleep()
{
    return [](CallTrack &t, Log &log) { t.asleep(log); };
}

// due is the time at which to ask again, or -1 if time alone will change nothing. A ppoll begun at
// 100 and asked at 500 answers 100 + kBlockThreshold; asked at that time it opens the Block and
// answers -1.
Step decide(Micros now, Micros due)
{
    return [=](CallTrack &t, Log &log) { EXPECT_EQ(t.decide(now, log), due); };
}

// One stop sequence and its outcome. Expectations live in two places: return values are checked
// inside the steps, the log and the final phase after them.
struct BlockCase {
    const char *name;
    std::vector<Step> steps;
    // The exact log text; empty means that no Block and no EINTR may be reported.
    std::string rows;
    // The phase left after the last step. It tells apart cases whose log only says "open": Blocked
    // when the kernel restarted the call, InHandler when a handler is still running.
    Phase phase;
};

TEST(LifelineBlockedCall, SyntheticStopSequences)
{
    // Unless a step says otherwise, calls start at 100, exit at 200 and report EINTR at 201. Take
    // the SA_RESTART handler's write: wait4 exits with -kErestartsys and is parked, the signal
    // keeps it alive, write arrives Fresh, runs and returns without a row, wait4 arrives as
    // Continues and returns at 600, which gives the single pair "open wait4 100; close wait4
    // 100-600; ".
    const std::vector<BlockCase> cases = {
        {"a short read is no Block", {begin(Call::Read, Phase::MayBlock), exit_with(5, true)}, "", Phase::Idle},
        {"a short call that slept is one",
         {begin(Call::Read, Phase::MayBlock), exit_with(5, true, true)},
         "open read 100; close read 100-200; ",
         Phase::Idle},
        {"EINTR ends it interrupted",
         {begin(Call::Poll, Phase::MayBlock), exit_with(-EINTR, true)},
         "open poll 100; close poll 100-200 interrupted; ",
         Phase::Idle},
        {"a handler without SA_RESTART ends a wait with EINTR",
         {begin(Call::Wait4, Phase::MayBlock), exit_with(-kErestartsys, false), signal(true, false)},
         "open wait4 100; close wait4 100-200 interrupted; EINTR wait4 201; ",
         Phase::Idle},
        {"a handler with SA_RESTART: the same wait goes on",
         {begin(Call::Wait4, Phase::MayBlock), exit_with(-kErestartsys, false), signal(true, true),
          enter(Call::Wait4, Arrival::Continues), exit_with(42, true)},
         "open wait4 100; close wait4 100-200; ",
         Phase::Idle},
        {"a signal without a handler: the kernel restarts it",
         {begin(Call::Pause, Phase::Blocked), exit_with(-kErestartnohand, false), signal(false, false),
          enter(Call::Pause, Arrival::Continues)},
         "open pause 100; ",
         Phase::Blocked},
        {"another call after the signal ends the parked one",
         {begin(Call::Poll, Phase::Blocked), exit_with(-kErestartnohand, false), enter(Call::Write, Arrival::Fresh)},
         "open poll 100; close poll 100-200 interrupted; ",
         Phase::Idle},
        {"the same call with other arguments is another call",
         {begin(Call::Read, Phase::Blocked), exit_with(-kErestartsys, false), enter(Call::Read, Arrival::Fresh, 8)},
         "open read 100; close read 100-200 interrupted; ",
         Phase::Idle},
        {"ERESTARTNOINTR goes on after the handler",
         {begin(Call::Wait4, Phase::Blocked), exit_with(-kErestartnointr, false), signal(true, false)},
         "open wait4 100; ",
         Phase::InHandler},
        {"a sleep goes on across a stop, as restart_syscall",
         {begin(Call::Nanosleep, Phase::Blocked), exit_with(-kErestartRestartblock, false), group_stop(300),
          continued(400), enter(Call::RestartSyscall, Arrival::Continues), exit_with(0, true, false, 500)},
         "open nanosleep 100; close nanosleep 100-500 stopped 300-400; ",
         Phase::Idle},
        {"a wait goes on across two stops, with its own arguments",
         {begin(Call::Wait4, Phase::Blocked), exit_with(-kErestartsys, false), group_stop(300), group_stop(310),
          continued(400), enter(Call::Wait4, Arrival::Continues), exit_with(-kErestartsys, false, false, 450),
          group_stop(500), continued(600), enter(Call::Wait4, Arrival::Continues), exit_with(42, true, false, 700)},
         "open wait4 100; close wait4 100-700 stopped 300-400 stopped 500-600; ",
         Phase::Idle},
        {"a handler after a stop ends the call after the stop",
         {begin(Call::Pause, Phase::Blocked), exit_with(-kErestartnohand, false), group_stop(300), continued(400),
          signal(true, false)},
         "open pause 100; close pause 100-400 interrupted stopped 300-400; ",
         Phase::Idle},
        {"killed in a stop, the sleep ends there",
         {begin(Call::Nanosleep, Phase::Blocked), exit_with(-kErestartRestartblock, false), group_stop(300),
          end_at(350)},
         "open nanosleep 100; close nanosleep 100-350 interrupted stopped 300-350; ",
         Phase::Idle},
        {"a SA_RESTART handler's write inside a wait: the wait goes on",
         {begin(Call::Wait4, Phase::MayBlock), exit_with(-kErestartsys, false), signal(true, true),
          enter(Call::Write, Arrival::Fresh, 1), begin(Call::Write, Phase::InCall, 1), exit_with(5, true),
          enter(Call::Wait4, Arrival::Continues), exit_with(42, true, false, 600)},
         "open wait4 100; close wait4 100-600; ",
         Phase::Idle},
        {"a handler's own blocking call inside a wait is a Block of its own",
         {begin(Call::Wait4, Phase::Blocked), exit_with(-kErestartnointr, false),
          enter(Call::Nanosleep, Arrival::Fresh, 9), begin(Call::Nanosleep, Phase::Blocked, 9),
          exit_with(0, true, false, 300), enter(Call::Wait4, Arrival::Continues), exit_with(42, true, false, 400)},
         "open wait4 100; open nanosleep 100; close nanosleep 100-300; close wait4 100-400; ",
         Phase::Idle},
        {"the handler's process ends: the wait it interrupted never returned",
         {begin(Call::Wait4, Phase::Blocked), exit_with(-kErestartsys, false), signal(true, true),
          enter(Call::Write, Arrival::Fresh, 1), begin(Call::Write, Phase::InCall, 1), exit_with(5, true), end_at(300)},
         "open wait4 100; close wait4 100-300 interrupted; ",
         Phase::Idle},
        {"a write cut short and restarted is the same write",
         {begin(Call::Write, Phase::InCall), exit_with(-kErestartsys, false), signal(true, true),
          enter(Call::Write, Arrival::Continues), exit_with(5, true)},
         "",
         Phase::Idle},
        {"a write cut short for a handler without SA_RESTART fails with EINTR",
         {begin(Call::Write, Phase::InCall), exit_with(-kErestartsys, false), signal(true, false)},
         "EINTR write 201; ",
         Phase::Idle},
        {"a write cut short by a fatal signal never returned",
         {begin(Call::Writev, Phase::InCall), exit_with(-kErestartsys, false), signal(false, false), end_at(300)},
         "",
         Phase::Idle},
        // A write may block (MayBlock): it does when its thread is seen asleep in it, or a
        // signal suspends it, and never for its length alone.
        {"a write not seen asleep is no Block, however long",
         {begin(Call::Write, Phase::MayBlock), decide(100 + 10 * kBlockThreshold, -1), exit_with(5, true, true)},
         "",
         Phase::Idle},
        {"a write seen asleep is a Block to its end",
         {begin(Call::Write, Phase::MayBlock), asleep(), exit_with(5, true)},
         "open write 100; close write 100-200; ",
         Phase::Idle},
        {"a write that might block, cut short for a handler, blocked",
         {begin(Call::Write, Phase::MayBlock), exit_with(-kErestartsys, false), signal(true, false)},
         "open write 100; close write 100-200 interrupted; EINTR write 201; ",
         Phase::Idle},
        {"a blocked write ended with its thread",
         {begin(Call::Pwritev, Phase::MayBlock), asleep(), end_at(300)},
         "open pwritev 100; close pwritev 100-300 interrupted; ",
         Phase::Idle},
        {"restart_syscall of nothing traced",
         {begin(Call::Write, Phase::InCall), exit_with(0, true), enter(Call::RestartSyscall, Arrival::Ignored)},
         "",
         Phase::Idle},
        {"a stop does not end a call whose handler runs in it",
         {begin(Call::Read, Phase::Blocked), exit_with(-kErestartsys, false), signal(true, true), group_stop(300)},
         "open read 100; ",
         Phase::InHandler},
        {"the thread's end closes it",
         {begin(Call::Pselect6, Phase::MayBlock), end_at(300)},
         "open pselect6 100; close pselect6 100-300 interrupted; ",
         Phase::Idle},
        {"a fatal signal ends a parked wait, which never returned",
         {begin(Call::Waitid, Phase::Blocked), exit_with(-kErestartsys, false), signal(false, false), end_at(300)},
         "open waitid 100; close waitid 100-200 interrupted; ",
         Phase::Idle},
        {"live: a call past the threshold is a Block",
         {begin(Call::Ppoll, Phase::MayBlock), decide(500, 100 + kBlockThreshold),
          decide(100 + kBlockThreshold, -1), exit_with(0, true)},
         "open ppoll 100; close ppoll 100-200; ",
         Phase::Idle},
    };
    // A new track and log for each case, so no parked call or text carries over to the next.
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        CallTrack track;
        Log log;
        // Order matters: each step acts on the phase that the one before it left behind.
        for (const Step &step : c.steps)
            step(track, log);
        EXPECT_EQ(log.text, c.rows);
        // Checked besides the log because a wrongly parked call could produce the right rows and
        // still misread the next stop.
        EXPECT_EQ(track.phase(), c.phase);
    }
}

// pending_since() gives the earliest time that a row still to come from this track might carry, so
// live output later than that has to wait; -1 means nothing is held back.
TEST(LifelineBlockedCall, PendingRowsHoldLiveOutputBack)
{
    // The steps need a log to write to; its text is not looked at here.
    Log log;
    CallTrack may_block, sending, parked, done;
    // begin() only builds the step; the second pair of parentheses runs it on the given track.
    begin(Call::Read, Phase::MayBlock)(may_block, log);
    begin(Call::Kill, Phase::InCall)(sending, log);
    begin(Call::Pause, Phase::Blocked)(parked, log);
    // Parks the pause at 200. Its open row is already written, but a close at 200 may still follow
    // once the signal's effect is known.
    exit_with(-kErestartnohand, false)(parked, log);
    begin(Call::Nanosleep, Phase::Blocked)(done, log);
    // Should this read turn out to be a Block, its open row would carry 100, its start.
    EXPECT_EQ(may_block.pending_since(), 100);
    EXPECT_EQ(sending.pending_since(), 100);
    // 200 and not 100: only the close is undecided, and it would be stamped with the exit stop.
    EXPECT_EQ(parked.pending_since(), 200);
    EXPECT_EQ(done.pending_since(), -1);  // its open row is out already
}

// /proc as a table: the ignored signals and the state of each process.
struct FakeProc {
    // Tests fill this in by hand; members they leave alone keep the defaults of ProcStatus.
    std::map<pid_t, ProcStatus> status;
    StatusReader reader()
    {
        // Captures this, so the FakeProc must outlive the reader, and a later change to the map is
        // seen by a reader made earlier.
        return [this](pid_t pid) {
            auto it = status.find(pid);
            // A pid without an entry reads as a default ProcStatus and is not added to the map.
            return it == status.end() ? ProcStatus{} : it->second;
        };
    }
};

// Signal n is bit n - 1 in the masks of /proc, hence the shift by SIGCHLD - 1.
constexpr std::uint64_t kSigchldMask = 1ULL << (SIGCHLD - 1);

TEST(LifelineProcessTable, ParentsAndHowChildrenEndAreTold)
{
    struct Case {
        const char *name;
        ForkKind kind;
        // False when the event came outside a traced call, so that flags and exit signal are
        // unknown. That row passes 0 for both and still expects a SIGCHLD exit, while the vfork
        // event inside a call with exit signal 0 expects none.
        bool fork_call;
        std::uint64_t flags;
        std::uint64_t exit_signal;
        // The expected parent: the creator 101, except under CLONE_PARENT, where the child becomes
        // its creator's sibling under 100.
        pid_t parent;
        bool sigchld_exit;
    };
    // 100 made 101; 101 makes the child.
    const Case cases[] = {
        {"fork", ForkKind::Fork, true, 0, SIGCHLD, 101, true},
        {"clone with another exit signal", ForkKind::Clone, true, 0, SIGUSR1, 101, false},
        {"vfork", ForkKind::Vfork, true, CLONE_VFORK | CLONE_VM, SIGCHLD, 101, true},
        {"vfork event of a clone with no exit signal", ForkKind::Vfork, true, CLONE_VFORK, 0, 101, false},
        {"vfork event outside a call", ForkKind::Vfork, false, 0, 0, 101, true},
        {"CLONE_PARENT: the creator's parent", ForkKind::Fork, true, CLONE_PARENT, SIGCHLD, 100, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessTable table;
        table.add_root(100);
        // child_of() derives a record from the creator and adopt() enters it in the table under
        // its number; the two are always used in this order.
        table.adopt(101, 101, table.child_of(100, ForkKind::Fork, true, 0, SIGCHLD));
        // The last two arguments are SA_RESTART and SA_NOCLDWAIT. Both 100 and 101 get the action
        // because either can be the parent that execs below, and the check after the exec would
        // prove nothing if the flag had never been set.
        table.set_action(100, SIGUSR1, true, false);
        table.set_action(101, SIGUSR1, true, false);
        Process child = table.child_of(101, c.kind, c.fork_call, c.flags, c.exit_signal);
        EXPECT_EQ(child.parent, c.parent);
        EXPECT_EQ(child.sigchld_exit, c.sigchld_exit);
        EXPECT_TRUE(child.restarts[SIGUSR1]);  // actions are inherited
        table.adopt(102, 102, child);
        // Affects the parent's children as well as the parent: the rows that expected no SIGCHLD
        // exit must now report one.
        table.exec(c.parent);
        EXPECT_TRUE(table.process(102)->sigchld_exit);  // a parent that exec'd is told with SIGCHLD
        // Exec drops the program's handlers, so the restart flag that went with one must go too.
        EXPECT_FALSE(table.process(c.parent)->restarts[SIGUSR1]);
    }
}

TEST(LifelineProcessTable, ReleasedOrZombieForTheParentsWait)
{
    struct Case {
        const char *name;
        bool parent_ignores;
        bool parent_nocldwait;
        char child_state;
        // Whether the child's exit signal is SIGCHLD. Ignoring SIGCHLD releases only such
        // children, so the last row is not released although its parent ignores the signal.
        bool sigchld_exit;
        // True if the kernel let the child go without leaving a zombie for a wait to collect.
        bool released;
    };
    const Case cases[] = {
        {"parent collects", false, false, 'X', true, false},
        {"parent ignores SIGCHLD", true, false, 'X', true, true},
        {"parent set SA_NOCLDWAIT", false, true, 'X', true, true},
        {"a zombie is still there", true, false, 'Z', true, false},
        {"another exit signal", true, false, 'X', false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProc proc;
        // The two ways to give up zombies reach the table from different sides: ignoring SIGCHLD
        // is read from the parent's /proc status, SA_NOCLDWAIT comes from its recorded action.
        proc.status[100].ignored = c.parent_ignores ? kSigchldMask : 0;
        proc.status[101].state = c.child_state;
        ProcessTable table;
        table.add_root(100);
        table.set_action(100, SIGCHLD, false, c.parent_nocldwait);
        table.adopt(101, 101, table.child_of(100, c.sigchld_exit ? ForkKind::Fork : ForkKind::Clone, true, 0,
                                             c.sigchld_exit ? SIGCHLD : 0));
        Ending ending{true, 3, 0, false};
        // Must be true before going on: the process has one thread, and the steps below need it to
        // have ended.
        ASSERT_TRUE(table.thread_ended(101, 101, ending));
        // Asked before process_ended(), which takes the answer as an argument.
        bool released = table.released(101, proc.reader());
        EXPECT_EQ(released, c.released);
        table.process_ended(101, 1000, released, false);
        std::optional<Ending> waited = table.take_ended(101);
        EXPECT_EQ(waited.has_value(), !c.released);  // the parent's wait finds a zombie
        EXPECT_FALSE(table.take_ended(101));         // once
        // In every row, released or collected, the ended process still counts as a possible signal
        // sender 4 seconds after its end at 1000, and no longer does after 6.
        EXPECT_TRUE(table.traced_sender(101, 1000 + 4000000));
        EXPECT_FALSE(table.traced_sender(101, 1000 + 6000000));
    }
}

TEST(LifelineProcessTable, ThreadsHeldStatusesAndOrphans)
{
    FakeProc proc;
    ProcessTable table;
    table.add_root(100);
    // A thread's and a child's first stops come before the creator's fork event.
    table.defer(102, 1);
    // A second status held for the same thread; adopt() must hand both back in the order they
    // came.
    table.defer(102, 2);
    table.defer(103, 3);
    // The thread number 102 differs from the process number 100, so this adds a thread to an
    // existing process instead of creating one.
    EXPECT_EQ(table.adopt(102, 100, table.child_of(100, ForkKind::Thread, true, CLONE_THREAD, 0)),
              (ProcessTable::Statuses{1, 2}));
    EXPECT_EQ(table.process(100)->threads, 2);
    // 103's creator is no traced process: adopted as it is.
    proc.status[103] = ProcStatus{true, 'S', 103, 1, 0, 0, 0, 0, {}};
    // 103 has a held status but no creator has claimed it; 102 is no longer listed because it was
    // adopted above.
    EXPECT_EQ(table.stranded(proc.reader()), (std::vector<std::pair<pid_t, pid_t>>{{103, 103}}));
    table.adopt(103, 103, table.child_of(100, ForkKind::Fork, true, 0, SIGCHLD));
    EXPECT_FALSE(table.deferring());

    // The leader ends first: the process ends with its last thread, as the leader ended.
    EXPECT_FALSE(table.thread_ended(100, 100, Ending{false, 0, SIGTERM, false}));
    // Only the last thread's end returns true, whichever thread that is.
    EXPECT_TRUE(table.thread_ended(102, 100, Ending{true, 0, 0, false}));
    // The leader's SIGTERM wins over the later ending of thread 102, although that was the one
    // that finished the process.
    EXPECT_EQ(table.process(100)->ending.signal, SIGTERM);
    table.process_ended(100, 500, false, true);
    EXPECT_FALSE(table.take_ended(100));  // the command's end is lifeline's, not a wait's
    // 0 stands for no traced parent, once 100 is gone.
    EXPECT_EQ(table.process(103)->parent, 0);  // orphaned
    EXPECT_FALSE(table.traced_sender(104, 500));
}

TEST(LifelineProcessTable, ANumberThatComesBackIsAnotherLife)
{
    ProcessTable table;
    table.add_root(100);
    // The same record is adopted again in each round, so the life number has to come from the
    // table and not from the record.
    Process child = table.child_of(100, ForkKind::Fork, true, 0, SIGCHLD);
    EXPECT_EQ(table.next_life(101), 0u);
    table.adopt(101, 101, child);
    table.adopt(105, 101, table.child_of(101, ForkKind::Thread, true, CLONE_THREAD, 0));
    EXPECT_EQ(table.thread(105)->life, 0u);
    // Round 1 ends and collects life 0 of 101: life() still answers 0, next_life() answers 1, and
    // the new 101 is adopted as life 1. Round 2 does the same from 1 to 2.
    for (unsigned life = 1; life <= 2; ++life) {
        // The second thread goes first and the leader remains, so the process has not ended yet.
        EXPECT_TRUE(table.thread_ended(105, 101, Ending{}) == false);
        ASSERT_TRUE(table.thread_ended(101, 101, Ending{}));
        table.process_ended(101, 1000, false, false);
        // The ending has to be collected before the number can name a new process.
        EXPECT_TRUE(table.take_ended(101));
        EXPECT_EQ(table.life(101), life - 1);  // the one just collected
        EXPECT_EQ(table.next_life(101), life);
        table.adopt(101, 101, child);
        table.adopt(105, 101, table.child_of(101, ForkKind::Thread, true, CLONE_THREAD, 0));
        EXPECT_EQ(table.process(101)->life, life);
        EXPECT_EQ(table.thread(101)->life, life);
        // A thread takes the life of the process it belongs to, not a count of its own number.
        EXPECT_EQ(table.thread(105)->life, life);
    }
    EXPECT_EQ(table.life(100), 0u);
    // Still 0 for a number that no process has had.
    EXPECT_EQ(table.next_life(102), 0u);  // a thread's number is no process's life
}

// 200 is the first process of a PID namespace (1 there), 201 and 202 its children
// (2 and 3), 203 the first of a namespace below (4 in 200's); 300 is the first of a
// sibling namespace, whose child 301 is 2 there too.
TEST(LifelineProcessTable, NumbersSeenInsideAPidNamespaceAreTurnedIntoLifelines)
{
    ProcessTable table;
    table.add_root(100);
    auto make = [&](pid_t creator, pid_t pid, std::vector<pid_t> nspid, std::uint64_t ns) {
        Process p = table.child_of(creator, ForkKind::Fork, true, 0, SIGCHLD);
        // A process's numbers from the outermost namespace inwards: {203, 4, 1} is 203 to
        // lifeline, 4 in the namespace of 200 and 1 in its own.
        p.nspid = std::move(nspid);
        // Identifies the innermost namespace. It is needed because numbers repeat: 201 and 301 are
        // both 2 at the second level, and only 11 against 12 keeps them apart.
        p.pidns = ns;
        table.adopt(pid, pid, p);
    };
    make(100, 200, {200, 1}, 11);
    make(200, 201, {201, 2}, 11);
    make(200, 202, {202, 3}, 11);
    make(202, 203, {203, 4, 1}, 13);
    make(100, 300, {300, 1}, 12);
    make(300, 301, {301, 2}, 12);
    struct Case {
        const char *name;
        pid_t viewer, number;
        // The number lifeline uses for that process, or nullopt when no traced process has that
        // number in the viewer's namespace.
        std::optional<pid_t> own;
    };
    const Case cases[] = {
        {"lifeline's namespace: as it is", 100, 200, 200},
        {"lifeline's namespace: even unknown", 100, 4242, 4242},
        {"a child inside", 200, 3, 202},
        {"itself", 200, 1, 200},
        {"one in a namespace below", 200, 4, 203},
        {"the same number in the namespace below", 203, 1, 203},
        {"a number two namespaces share: the viewer's child", 300, 2, 301},
        {"and the other way", 200, 2, 201},
        {"no traced process there", 200, 9, std::nullopt},
        {"a sender outside the namespace", 200, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Viewer 200 and number 4 find 203 through the second entry of its list, although 203
        // lives one namespace further down.
        EXPECT_EQ(table.own_number(c.viewer, c.number), c.own);
    }
    // Ended and waiting to be collected, it is still known by its number; once its
    // number names another process, only that one.
    ASSERT_TRUE(table.thread_ended(202, 202, Ending{}));
    table.process_ended(202, 1000, false, false);
    EXPECT_EQ(table.own_number(200, 3), 202);
    EXPECT_TRUE(table.take_ended(202));
    // The number 202 comes back as 7 in the same namespace, so the old 3 must stop leading to it.
    make(200, 202, {202, 7}, 11);
    EXPECT_EQ(table.own_number(200, 3), std::nullopt);
    EXPECT_EQ(table.own_number(200, 7), 202);
}

// What a program's file grants that its process runs without, from the file and the
// process as they are after the exec.
TEST(LifelinePrivileges, WhatAFileGrantsAndTheProcessLacks)
{
    // kAll sets bits 0 to 40 and so contains kNetRaw, bit 13; clearing that one bit models a
    // bounding set without it.
    constexpr std::uint64_t kNetRaw = 1ull << 13, kAll = (1ull << 41) - 1;
    // The base that each case copies and changes. The file belongs to root and runs as 1000, yet
    // nothing is lacking, because it has neither set-ID bits nor capabilities. Its mode includes
    // group execute, which the set-group-ID cases depend on.
    const Grant plain{.mode = S_IFREG | 0755, .owner = 0, .group = 0, .euid = 1000, .egid = 1000, .bounding = kAll};
    struct Case {
        const char *name;
        Grant g;
        // Compared as a list, so the order counts: user, group, then capabilities.
        std::vector<std::string> lacks;
    } cases[] = {
        {"a plain program", plain, {}},
        {"set-user-ID root, run as 1000", [&] { Grant g = plain; g.mode |= S_ISUID; return g; }(), {"set-user-ID"}},
        {"set-user-ID root, run as root", [&] { Grant g = plain; g.mode |= S_ISUID; g.euid = 0; return g; }(), {}},
        {"set-group-ID 0, run in 1000", [&] { Grant g = plain; g.mode |= S_ISGID; return g; }(), {"set-group-ID"}},
        // Without group execute the bit is mandatory locking.
        {"set-group-ID bit without group execute",
         [&] { Grant g = plain; g.mode = S_IFREG | S_ISGID | 0745; return g; }(), {}},
        {"a capability not held", [&] { Grant g = plain; g.file_caps = kNetRaw; return g; }(), {"file capabilities"}},
        {"a capability held", [&] { Grant g = plain; g.file_caps = g.permitted = kNetRaw; return g; }(), {}},
        {"a capability the bounding set takes away",
         [&] { Grant g = plain; g.file_caps = kNetRaw; g.bounding = kAll & ~kNetRaw; return g; }(), {}},
        {"all three", [&] { Grant g = plain; g.mode |= S_ISUID | S_ISGID; g.file_caps = kNetRaw; return g; }(),
         {"set-user-ID", "set-group-ID", "file capabilities"}},
        {"a file system mounted nosuid grants none untraced either",
         [&] { Grant g = plain; g.mode |= S_ISUID; g.file_caps = kNetRaw; g.nosuid = true; return g; }(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A grant is lacking only if the exec would have given it and the process does not have
        // it. With file_caps equal to kNetRaw it is listed when permitted lacks the bit, but not
        // when the bounding set lacks it too, nor under nosuid.
        EXPECT_EQ(not_granted(c.g), c.lacks);
    }
}

}  // namespace
