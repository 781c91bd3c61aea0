// lifeline, the tracer: its command line and exit statuses, what it leaves unchanged in
// the command it runs, the signals it passes on or keeps out of, the events each
// demonstration's lesson implies (read from its JSON Lines), and its other outputs.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;
using json = nlohmann::json;

namespace {

// lifeline writing its JSON Lines into `dir` and its picture to a file there, so that its
// standard error holds only its own messages and the command's; `extra` options, then the command.
Options under_lifeline(const TempDir &dir, std::vector<std::string> command, Sink sink = Sink::Pipe,
               std::vector<std::string> extra = {})
{
    // With extra {"--data-bytes", "3"} and the command {"printf", "x"} the result is: lifeline
    // --json D/run.jsonl -o D/picture --data-bytes 3 -- printf x. The tests read these two file
    // names back from the same directory, so they must stay as they are.
    std::vector<std::string> argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o", dir.path() + "/picture"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Ends lifeline's own options, so a command or argument that starts with a dash cannot be
    // taken for one of them.
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    // Environment, working directory, user, and ignored or blocked signals keep their defaults
    // here. A test that needs others sets them on the returned object before it starts the
    // process.
    return Options{.argv = argv, .sink = sink};
}

// at() throws when the field is missing, and get() when it has the wrong type, which ends the test
// as failed. The tests use value() with a default instead where a missing field should show up in
// an ordinary comparison.
pid_t pid_at(const json &e, const char *field = "pid") { return e.at(field).get<pid_t>(); }
double t_of(const json &e, const char *field = "t") { return e.at(field).get<double>(); }

// The events of one run, checked against the format every line must keep.
struct Trace {
    // In the order of the file, which read_trace checks to be time order. The selections below
    // keep that order, so a test may take [0] as the earliest match and back() as the latest.
    std::vector<json> events;
    pid_t root = 0;  // the command's process: the first one seen

    // Copies the events of one process and one kind. The result may be empty, so callers assert
    // its size before they index it.
    std::vector<json> of(pid_t pid, std::string_view kind) const
    {
        std::vector<json> r;
        for (auto &e : events)
            if (pid_at(e) == pid && e.at("event").get<std::string>() == kind)
                r.push_back(e);
        return r;
    }
    // Looks across the whole run, whichever process an event belongs to. Besides counting, it
    // serves to prove an absence, such as no "wait" event from anybody.
    std::vector<json> all(std::string_view kind) const
    {
        std::vector<json> r;
        for (auto &e : events)
            if (e.at("event").get<std::string>() == kind)
                r.push_back(e);
        return r;
    }
    // Each process once, however many events it has. Comparing this set or its size with the
    // expected processes also shows that nothing unexpected was given an event.
    std::set<pid_t> pids() const
    {
        std::set<pid_t> r;
        for (auto &e : events)
            r.insert(pid_at(e));
        return r;
    }
    // The process made by `parent`'s first successful fork; 0 if none.
    pid_t child_of(pid_t parent) const
    {
        // A missing "ok" counts as a failure. Threads are reported as "fork" events too, with the
        // kind "thread", and are not told apart here, so this suits a parent whose first
        // successful fork makes a process.
        for (auto &e : of(parent, "fork"))
            if (e.value("ok", false) && e.contains("child"))
                return pid_at(e, "child");
        return 0;
    }
};

// Reads the JSON Lines file and checks each line as it goes. The checks are EXPECT and ADD_FAILURE
// because the fatal ASSERT forms need a function that returns nothing. A bad file therefore marks
// the test failed but still hands back the events that could be read.
Trace read_trace(const std::string &path)
{
    // The closed list of event kinds. A kind that is not named here makes its line a failure, so a
    // new one has to be added to this set as well.
    static const std::set<std::string> kinds = {"exec", "fork", "write", "send", "signal", "disposition",
                                                "block", "wait", "exit"};
    Trace r;
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    std::string line;
    double last = 0;
    while (std::getline(in, line)) {
        // With false as the last argument a syntax error yields a discarded value instead of an
        // exception, so one broken line is reported with its text and the rest are still read.
        json e = json::parse(line, nullptr, false);
        // The order of these tests matters. Indexing a value that is not an object throws, and
        // operator[] on an object that can be changed adds a missing field as null, so each
        // contains() stands before the lookup it guards.
        if (e.is_discarded() || !e.is_object() || !e.contains("t") || !e["t"].is_number() || !e.contains("pid") ||
            !e["pid"].is_number_integer() || !e.contains("event") ||
            !e["event"].is_string() || !kinds.count(e["event"].get<std::string>())) {
            ADD_FAILURE() << "not an event line: " << line;
            // A rejected line is left out of the result. Whatever is in events therefore has a
            // numeric "t", an integer "pid" and a known "event", and the helpers can read those
            // three without checking again.
            continue;
        }
        EXPECT_GE(t_of(e), last) << "out of time order: " << line;
        // Moves on even after a failure, so one misplaced line is reported once. With the times 1,
        // 3, 2, 2.5 only the 2 fails; 2.5 is then compared with 2. Equal times are accepted, and
        // starting from 0 rules out a negative first time.
        last = t_of(e);
        // A block is the one kind here that covers a span: "t" is its start and "end" its finish.
        // The later tests subtract the two, so both must be numbers and in order.
        if (e["event"] == "block") {
            EXPECT_TRUE(e.contains("call") && e["call"].is_string() && e.contains("interrupted") &&
                        e["interrupted"].is_boolean() && e.contains("end") && e["end"].is_number() &&
                        t_of(e, "end") >= t_of(e))
                << line;
        }
        r.events.push_back(std::move(e));
    }
    EXPECT_FALSE(r.events.empty()) << path;
    // front() on an empty vector is undefined, hence the guard. Without events root stays 0, and
    // the selections for it come back empty.
    if (!r.events.empty())
        r.root = pid_at(r.events.front());
    return r;
}

// The bytes of a "data" field: each character's code point is one byte.
std::string bytes_of(const json &data)
{
    // Undoes the encoding of a "data" field. A byte 0xE9 stands in the JSON as U+00E9, which is C3
    // A9 in UTF-8: the low two bits of C3 give 0xC0, the low six of A9 give 0x29, and together
    // they make 0xE9 again.
    const std::string utf8 = data.get<std::string>();
    std::string r;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            r += static_cast<char>(c);
        } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size() && c <= 0xc3) {
            // C2 and C3 are the lead bytes that properly encoded characters from U+0080 to U+00FF
            // use. C4 80 would be U+0100, more than one byte can hold, so it goes to the failure
            // below. The ++i inside the expression consumes the second byte, whose presence the
            // condition has checked.
            r += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        } else {
            ADD_FAILURE() << "a character above U+00FF in data: " << escape(utf8);
            return r;
        }
    }
    return r;
}

// Joins the decoded data of several writes in their order, so a phrase can be found even if it was
// spread over more than one write.
std::string text(const std::vector<json> &writes)
{
    std::string r;
    for (auto &w : writes)
        r += bytes_of(w.at("data"));
    return r;
}

// Well-formed XML: one root element, every tag closed in order, attributes quoted,
// no bare '<' or '&' in text. Enough to tell a drawing that a viewer will open.
bool well_formed_xml(const std::string &doc, std::string &why)
{
    // The names of the elements still open, innermost last. Together with root_seen it carries the
    // whole state of the scan: an empty stack means outside the root, and root_seen tells before
    // it from after it.
    std::vector<std::string> open;
    bool root_seen = false;
    size_t i = 0;
    // Returns false so that a check can report and leave in one statement. While a tag is being
    // read i still points at its '<'; for the checks made after the tag has been read, it points
    // just past it.
    auto fail = [&](const std::string &what) {
        why = what + " at byte " + std::to_string(i);
        return false;
    };
    while (i < doc.size()) {
        if (doc[i] != '<') {
            if (doc[i] == '&') {
                // An entity must close within ten bytes of its '&'. That leaves room for the
                // longest usual character reference, &#x10FFFF;, whose semicolon is nine bytes on.
                // Whether the name between them exists is not checked.
                size_t semi = doc.find(';', i);
                if (semi == std::string::npos || semi - i > 10)
                    return fail("a bare &");
            } else if (open.empty() && !std::isspace(static_cast<unsigned char>(doc[i]))) {
                // Blanks and line breaks may stand before and after the root element; other
                // characters may not.
                return fail("text outside the root element");
            }
            ++i;
            continue;
        }
        // Declarations, comments, CDATA sections and the document type are skipped whole, before
        // the tag reader sees them, because their contents may hold '<' or quotes that follow
        // other rules. The goto leaves this inner loop and the current round of the outer one at
        // once.
        for (auto [start, end] : {std::pair{"<?", "?>"}, {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<!DOCTYPE", ">"}})
            if (doc.compare(i, std::strlen(start), start) == 0) {
                size_t e = doc.find(end, i);
                if (e == std::string::npos)
                    return fail(std::string("an unclosed ") + start);
                i = e + std::strlen(end);
                goto next;
            }
        {
            // The braces around this part end the scope of its variables before the label. C++
            // forbids a goto into the scope of an initialized variable, so without them the jump
            // above would not compile. If '<' is the last byte, doc[e] is the zero byte that a
            // std::string yields at its size.
            size_t e = i + 1;
            bool closing = doc[e] == '/';
            if (closing)
                ++e;
            // A name ends at a blank, a slash or the closing bracket. For </g> the slash has been
            // stepped over first, so the name is "g", the same string that the opening tag pushed.
            // An empty name catches "<>" and "< x".
            size_t name_end = doc.find_first_of(" \t\r\n/>", e);
            if (name_end == std::string::npos || name_end == e)
                return fail("a tag without a name");
            std::string name = doc.substr(e, name_end - e);
            // Attributes: name="value" or name='value', to the end of the tag.
            size_t k = name_end;
            // Each round starts behind the name or the previous attribute and either reaches the
            // end of the tag or consumes one more attribute, so k always moves forward.
            for (;;) {
                while (k < doc.size() && std::isspace(static_cast<unsigned char>(doc[k])))
                    ++k;
                if (k >= doc.size())
                    return fail("an unclosed tag");
                if (doc[k] == '>' || doc.compare(k, 2, "/>") == 0)
                    break;
                if (closing)
                    return fail("attributes in a closing tag");
                size_t eq = doc.find('=', k);
                if (eq == std::string::npos || eq + 1 >= doc.size() || (doc[eq + 1] != '"' && doc[eq + 1] != '\''))
                    return fail("an unquoted attribute");
                // The value ends at the same kind of quote that opened it, so an apostrophe inside
                // double quotes is accepted. XML does not allow '<' inside a value, even a quoted
                // one.
                size_t q = doc.find(doc[eq + 1], eq + 2);
                if (q == std::string::npos || doc.substr(eq + 2, q - eq - 2).find('<') != std::string::npos)
                    return fail("a bad attribute value");
                k = q + 1;
            }
            // For <g/> k stands on the slash and two characters end the tag; otherwise one does.
            // An element closed this way is never pushed, since no closing tag will follow.
            bool empty = doc[k] == '/';
            i = k + (empty ? 2 : 1);
            if (closing) {
                // A closing tag must name the innermost open element. In <a><b></a> the stack
                // holds a, b when </a> arrives; its top is b, so the document is refused.
                if (open.empty() || open.back() != name)
                    return fail("</" + name + "> closes nothing open");
                open.pop_back();
            } else {
                // An empty stack after an element has been seen means that the root is already
                // closed. root_seen is set for self-closing elements too, so a second element
                // after a lone <svg/> is also caught.
                if (open.empty() && root_seen)
                    return fail("a second root element");
                root_seen = true;
                if (!empty)
                    open.push_back(name);
            }
        }
    next:;
    }
    // Reaching the end of the text is not enough: an element left open or a document without one
    // element is also a failure.
    if (!open.empty())
        return fail("<" + open.back() + "> left open");
    if (!root_seen)
        return fail("no element");
    return true;
}

// Linux shows 'T' for a process stopped by a signal and 't' for one stopped under its tracer. A
// command run by lifeline may show either, so both count as stopped.
bool stopped(pid_t pid)
{
    char s = state_of(pid);
    return s == 'T' || s == 't';
}

}  // namespace

// ---- The command line

TEST(LifelineCommandLine, HelpVersionAndItsOwnFailures)
{
    // No row gets as far as running a command, so this test does not ask whether tracing is
    // possible. The failing rows that name a command use "true", which would give 0 if the bad
    // option were overlooked.
    TempDir dir;
    enum Says { Stdout, Usage, OneLine };  // text on standard output; a usage; one line "lifeline: ..."
    struct {
        const char *name;
        std::vector<std::string> args;
        int code;
        Says says;
    } cases[] = {
        {"help", {"--help"}, 0, Stdout},
        {"version", {"--version"}, 0, Stdout},
        {"no command", {}, 125, Usage},
        {"only options", {"--live", "--"}, 125, Usage},
        {"unknown option", {"--no-such-option", "true"}, 125, OneLine},
        {"option without its value", {"-o"}, 125, OneLine},
        {"data bytes not a number", {"--data-bytes", "many", "true"}, 125, OneLine},
        {"data bytes negative", {"--data-bytes", "-1", "true"}, 125, OneLine},
        {"json file in no directory", {"--json", dir.path() + "/none/run.jsonl", "true"}, 125, OneLine},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"lifeline"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(Options{.argv = argv});
        ASSERT_EQ(p.finish(), Exit::with_code(c.code));
        // Help and version belong on standard output, failures on standard error, and the other
        // stream must stay empty. For a one-line message, one newline in the text together with a
        // newline at the end means exactly one complete line.
        const std::string &said = c.says == Stdout ? p.out() : p.err();
        EXPECT_EQ(c.says == Stdout ? p.err() : p.out(), "");
        EXPECT_NE(said.find("lifeline"), std::string::npos) << escape(said);
        EXPECT_TRUE(said.ends_with("\n")) << escape(said);
        if (c.says == OneLine) {
            EXPECT_TRUE(said.starts_with("lifeline: ")) << escape(said);
            EXPECT_EQ(count(said, "\n"), 1) << escape(said);
        }
    }
}

TEST(LifelineCommandLine, ArgumentsAfterTheCommandAreTheCommands)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // The arguments after echo include lifeline's own options and a second "--". They must reach
    // echo in the same order, with none of them acted on or dropped.
    Process p(under_lifeline(dir, {"echo", "--live", "-o", "x", "--", "--help"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(p.out(), "--live -o x -- --help\n");
    EXPECT_EQ(p.err(), "");
}

TEST(LifelineCommandLine, EndsWithTheCommandsStatus)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    const bool cores = core_dumps_land_in_cwd();
    struct {
        const char *script;
        Exit lifeline;
        json ending;  // the command's exit event, beyond t, pid and event
    } cases[] = {
        {"exit 0", Exit::with_code(0), {{"code", 0}}},
        {"exit 3", Exit::with_code(3), {{"code", 3}}},
        {"exit 255", Exit::with_code(255), {{"code", 255}}},
        {"kill -TERM $$", Exit::by_signal(SIGTERM), {{"signal", "SIGTERM"}, {"core", false}}},
        {"kill -KILL $$", Exit::by_signal(SIGKILL), {{"signal", "SIGKILL"}, {"core", false}}},
        {kAbortWithCore, Exit::by_signal(SIGABRT), {{"signal", "SIGABRT"}, {"core", true}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.script);
        if (c.script == kAbortWithCore && !cores)
            continue;  // dumps go elsewhere here, or are not allowed
        TempDir dir;
        Options o = under_lifeline(dir, {"sh", "-c", c.script});
        o.cwd = dir.path();  // where a core lands, to go with the directory
        Process p(o);
        ASSERT_EQ(p.finish(), c.lifeline);
        Trace t = read_trace(dir.path() + "/run.jsonl");
        auto exits = t.of(t.root, "exit");
        ASSERT_EQ(exits.size(), 1u);
        json ending = exits[0];
        for (auto f : {"t", "pid", "event"})
            ending.erase(f);
        EXPECT_EQ(ending, c.ending);
        EXPECT_EQ(exits[0], t.events.back()) << "the command's end is the last event";
    }
}

TEST(LifelineCommandLine, ACommandNotFoundOrNotRunnableShowsEveryAttempt)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    mkdir((dir.path() + "/a").c_str(), 0755);
    mkdir((dir.path() + "/b").c_str(), 0755);
    dir.file("b/plain", "#!/bin/sh\necho never\n", 0644);
    // The search path is these two directories, a empty and b holding a file without execute
    // permission. For "plain" the search records ENOENT in a, then EACCES in b, and the status is
    // 126, found but not runnable, as in a shell. With nothing found it is 127. A name with a
    // slash is not searched for and makes one attempt.
    const std::string a = dir.path() + "/a/", b = dir.path() + "/b/";
    struct {
        const char *name;
        std::string command;
        int code;
        std::vector<std::pair<std::string, std::string>> attempts;  // path, error
    } cases[] = {
        {"not in the path", "nowhere", 127, {{a + "nowhere", "ENOENT"}, {b + "nowhere", "ENOENT"}}},
        {"no such file", a + "nowhere", 127, {{a + "nowhere", "ENOENT"}}},
        {"not executable", "plain", 126, {{a + "plain", "ENOENT"}, {b + "plain", "EACCES"}}},
        {"a directory", b, 126, {{b, "EACCES"}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs go to a directory of their own, apart from the ones being searched.
        TempDir out;
        Options o = under_lifeline(out, {c.command});
        o.env["PATH"] = dir.path() + "/a:" + dir.path() + "/b";
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(c.code));
        EXPECT_EQ(p.out(), "");
        EXPECT_TRUE(p.err().starts_with("lifeline: ")) << escape(p.err());
        EXPECT_EQ(count(p.err(), "\n"), 1) << escape(p.err());

        Trace t = read_trace(out.path() + "/run.jsonl");
        std::vector<std::pair<std::string, std::string>> attempts;
        for (auto &e : t.of(t.root, "exec")) {
            // The default is chosen so that a missing field fails: without "ok" the event would
            // count as a success. The tests choose their other defaults in the same way, such as
            // -1 for a code that should be 0.
            EXPECT_FALSE(e.value("ok", true)) << e;
            EXPECT_EQ(e.value("argv", json::array()), json::array({c.command})) << e;
            attempts.emplace_back(e.value("path", ""), e.value("error", ""));
        }
        EXPECT_EQ(attempts, c.attempts);
        // The process that tried to run the command is the one process seen, so the failed
        // attempts all belong to it and nothing else was started.
        EXPECT_EQ(t.pids(), std::set<pid_t>{t.root});
    }
}

TEST(LifelineCommandLine, UnderAnotherTracerItCannotTraceAndSaysSo)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace";
    TempDir dir;
    // A process can have one tracer at a time. With -f strace also takes the children that
    // lifeline makes, so lifeline cannot trace them itself. Sending strace's record to /dev/null
    // leaves standard error to lifeline's message.
    Process p(Options{.argv = {"/usr/bin/strace", "-f", "-o", "/dev/null", program("lifeline"), "-o",
                               dir.path() + "/picture", "sh", "-c", "echo ran"}});
    // strace ends with the status of the program it ran, so this 125 is lifeline's own.
    ASSERT_EQ(p.finish(), Exit::with_code(125));
    EXPECT_EQ(p.out(), "") << "the command is not run untraced";
    EXPECT_TRUE(p.err().starts_with("lifeline: ")) << escape(p.err());
    EXPECT_EQ(count(p.err(), "\n"), 1) << escape(p.err());
}

// ---- What the command keeps

TEST(LifelineKeeps, TheCommandsStreamsGroupSessionPlaceAndEnvironment)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir, place;
    // $PPID is lifeline; fields 5 and 6 of a stat line are the process group and session.
    // Started as the leader of its group, as a shell starts a job, lifeline has the command lead one.
    const std::string script = dir.script("where", R"sh(l=$PPID
for f in 0 1 2; do [ "$(readlink /proc/$$/fd/$f)" = "$(readlink /proc/$l/fd/$f)" ] && echo "fd $f kept"; done
[ "$(cut -d' ' -f6 /proc/$$/stat)" = "$(cut -d' ' -f6 /proc/$l/stat)" ] && echo "session kept"
[ "$(cut -d' ' -f5 /proc/$$/stat)" = $$ ] && echo "leads its group"
[ -t 0 ] && [ -t 1 ] && echo "on a terminal"
[ -p /dev/stdout ] && echo "into a pipe"
echo "parent $l"
echo "in $(pwd)"
echo "mark $LIFELINE_TEST_MARK")sh");
    for (Sink sink : {Sink::Pipe, Sink::Terminal}) {
        SCOPED_TRACE(sink == Sink::Pipe ? "pipe" : "terminal");
        Options o = under_lifeline(dir, {script}, sink);
        o.cwd = place.path();
        o.env["LIFELINE_TEST_MARK"] = "42";
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        const std::string want = std::string("fd 0 kept\nfd 1 kept\nfd 2 kept\nsession kept\nleads its group\n") +
                                 (sink == Sink::Terminal ? "on a terminal\n" : "into a pipe\n") + "parent " +
                                 std::to_string(p.pid()) + "\nin " + place.path() + "\nmark 42\n";
        // Through a pipe, standard output is the command's alone.
        if (sink == Sink::Pipe) {
            EXPECT_EQ(p.out(), want);
        } else {
            EXPECT_NE(p.out().find(want), std::string::npos) << escape(p.out());
        }
    }
}

TEST(LifelineKeeps, TheSignalDispositionsAndMaskItWasStartedWith)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct {
        const char *name;
        std::vector<int> ignore, block;
    } cases[] = {
        {"fresh", {}, {}},
        {"a shell's background job", {SIGINT, SIGQUIT}, {}},
        {"ignored children and signals lifeline handles", {SIGCHLD, SIGTERM, SIGHUP, SIGUSR1}, {}},
        {"blocked", {SIGINT}, {SIGUSR2, SIGTERM, SIGCHLD}},
    };
    // Ignored signals and the blocked mask survive an exec, while handlers do not. The exec makes
    // grep the command's own process, so /proc/self/status shows what was handed down through
    // lifeline. Signal n is bit n-1 of these masks, so ignoring SIGINT (2) and SIGQUIT (3)
    // contributes 0x6 to SigIgn.
    const std::vector<std::string> show = {"sh", "-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same command started directly, with the same signals ignored and blocked, gives the
        // reference. Comparing with it avoids assuming what the test program itself inherited.
        Process untraced(Options{.argv = show, .path = "/bin/sh", .ignore = c.ignore, .block = c.block});
        ASSERT_EQ(untraced.finish(), Exit::with_code(0));

        TempDir dir;
        Options o = under_lifeline(dir, show);
        o.ignore = c.ignore;
        o.block = c.block;
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        EXPECT_EQ(p.out(), untraced.out());
        // Both expected lines must be there. Two empty outputs would be equal as well and prove
        // nothing.
        EXPECT_EQ(count(p.out(), "\n"), 2) << escape(p.out());
    }
}

TEST(LifelineKeeps, AStandardDescriptorItWasStartedWithoutStaysClosedAndApartFromItsFiles)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // Started without one of its standard descriptors, lifeline opens its output files:
    // none may take that number, or the picture meant for standard error lands in one.
    const std::string closing = R"sh(fd=$1; shift
case $fd in 0) exec "$@" <&- ;; 1) exec "$@" >&- ;; 2) exec "$@" 2>&- ;; esac)sh";
    // The command writes its list to a file, since standard output may be the closed descriptor.
    // It completes the list before it opens that file, because an open takes the lowest free
    // number and would otherwise appear in the list.
    const std::string report = R"sh(open=; for f in 0 1 2; do [ -e /proc/$$/fd/$f ] && open="$open$f"; done
echo "$open" > "$0")sh";
    for (auto [closed, still_open] : {std::pair{"0", "12"}, {"1", "02"}, {"2", "01"}}) {
        SCOPED_TRACE(std::string("without ") + closed);
        TempDir dir;
        // The outer shell closes the chosen descriptor and then execs lifeline, so lifeline starts
        // with it closed and its status is the one collected. Without -o the picture goes to
        // standard error, which the last check relies on.
        Process p(Options{.argv = {"sh", "-c", closing, "sh", closed, program("lifeline"), "--json",
                                   dir.path() + "/run.jsonl", "sh", "-c", report, dir.path() + "/open"},
                          .path = "/bin/sh"});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        EXPECT_EQ(read_file(dir.path() + "/open"), std::string(still_open) + "\n");
        Trace t = read_trace(dir.path() + "/run.jsonl");
        EXPECT_EQ(t.all("exit").size(), 1u);
        // Compares two truths: the picture's summary must appear on standard error in the first
        // two rounds and must be absent when descriptor 2 was closed.
        EXPECT_EQ(p.err().find("1 process, ") != std::string::npos, std::string(closed) != "2") << escape(p.err());
    }
}

TEST(LifelineKeeps, AnOrphanIsAdoptedAsWithoutIt)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // The orphan reads a FIFO that only its parent holds open, so its end of file means the
    // parent is ending; the adoption follows a moment later.
    const std::string orphan = dir.script("orphan", R"sh(o=$PPID
cat "$1" > /dev/null
while [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$o" ]; do :; done
echo "adopted by $(cut -d' ' -f4 /proc/$$/stat)")sh");
    const std::string fifo = dir.path() + "/gone";
    // The orphan is started before the shell opens the FIFO for writing. In the other order it
    // would inherit descriptor 3 and keep its own cat from ever reaching end of file. Opening
    // either end waits for the other, so it does not matter which process gets there first.
    const std::vector<std::string> command = {"sh", "-c", "\"$0\" \"$1\" & exec 3> \"$1\"; echo started", orphan,
                                              fifo};
    // The untraced round comes first and shows that the expected line holds without lifeline, so a
    // difference in the second round is lifeline's doing.
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Options o = traced ? under_lifeline(dir, command) : Options{.argv = command, .path = "/bin/sh"};
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        // The harness is the subreaper above lifeline; lifeline must not be one.
        EXPECT_EQ(p.out(), "started\nadopted by " + std::to_string(getpid()) + "\n");
        auto ends = p.orphan_exits(1);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends.begin()->second, Exit::with_code(0));
        // Both rounds use the same path, and mkfifo fails if it already exists.
        unlink(fifo.c_str());
    }
}

// ---- Signals

TEST(LifelineSignals, TermAndHangupArePassedOnAndAKilledLifelineTakesItsTraceesAlong)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        Process p(under_lifeline(dir, {"sleep", "1000"}));
        auto child = wait_child(p.pid());
        ASSERT_TRUE(child);
        // Once it runs sleep, it has been traced from before its exec.
        ASSERT_TRUE(eventually([&] {
            auto info = proc_info(*child);
            return info && info->comm == "sleep";
        }));
        // lifeline's other child traces; it is the one that passes signals on.
        auto kids = children_of(p.pid());
        ASSERT_EQ(kids.size(), 2u);
        const pid_t tracer = kids[0] == *child ? kids[1] : kids[0];
        kill(p.pid(), sig);
        if (sig == SIGKILL) {
            ASSERT_EQ(p.finish(), Exit::by_signal(SIGKILL));
            // The tracee, now the harness's, dies with its tracer (lifeline's second process).
            EXPECT_EQ(p.orphan_exits(2)[*child], Exit::by_signal(SIGKILL));
            continue;
        }
        ASSERT_EQ(p.finish(), Exit::by_signal(sig));
        Trace t = read_trace(dir.path() + "/run.jsonl");
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        auto got = t.of(*child, "signal");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value("signal", ""), name);
        EXPECT_NE(got[0].value("from", json()), tracer) << "named as sent by lifeline";
        EXPECT_EQ(got[0].value("from", json()), getpid()) << "the real sender";
        auto exits = t.of(*child, "exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].value("signal", ""), name) << exits[0];
    }
}

// A command's own kill 0 reaches lifeline too, being in the group; passing that on would
// also end the command's processes that had left the group.
TEST(LifelineSignals, TermAndHangupTheCommandSendsItsGroupAreNotPassedOnBeyondIt)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    for (const char *sig : {"TERM", "HUP"}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const std::string ready = dir.path() + "/ready";
        ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
        Process p(under_lifeline(dir, {"sh", "-c", std::string(R"(setsid sh -c 'echo > "$0"; sleep 1' "$0" &
read x < "$0"; kill -)") + sig + " 0",
                                       ready}));
        ASSERT_EQ(p.finish(), Exit::by_signal(sig == std::string("TERM") ? SIGTERM : SIGHUP));
        Trace t = read_trace(dir.path() + "/run.jsonl");
        const pid_t outside = t.child_of(t.root);
        ASSERT_NE(outside, 0);
        // An orphan now, and out of the group that the harness collects.
        int status = 0;
        EXPECT_EQ(waitpid(outside, &status, 0), outside);
        auto exits = t.of(outside, "exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].value("code", -1), 0) << exits[0];
    }
}

// Sent to lifeline, each signal reaches the command as often as it was sent, however
// close together, and its handler is told the real sender, as the picture names it.
TEST(LifelineSignals, EverySignalSentToLifelineReachesTheCommandOnceWithItsSender)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct Case {
        const char *name;
        int sig;
        bool queued;  // sigqueue with values 7, 8; else kill
        // The second once the first has arrived, as a standard signal still pending
        // merges with the next; else at once. Either way well within 100 ms.
        bool apart;
    };
    const Case cases[] = {
        {"SIGUSR1 by kill", SIGUSR1, false, true},
        {"SIGUSR1 by sigqueue", SIGUSR1, true, true},
        // The number lifeline's own processes signal each other with.
        {"SIGRTMIN by sigqueue, at once", SIGRTMIN, true, false},
    };
    const std::string me = std::to_string(getpid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process p(under_lifeline(dir, {TELLS_SENDERS}));
        ASSERT_TRUE(p.wait_for("ready"));
        const std::string name = c.sig == SIGUSR1 ? "SIGUSR1" : "SIGRTMIN";
        for (int value : {7, 8}) {
            if (c.queued)
                sigqueue(p.pid(), c.sig, sigval{value});
            else
                kill(p.pid(), c.sig);
            if (c.apart && value == 7) {
                ASSERT_TRUE(p.wait_for(name + " from", 10s)) << escape(p.out());
            }
        }
        EXPECT_TRUE(p.wait_for(name + " from", 10s, Stream::Out, 2)) << escape(p.out());
        p.send(SIGUSR2);
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << escape(p.err());
        std::string told;
        for (int value : {7, 8})
            told += name + " from " + me + " code " + std::to_string(c.queued ? SI_QUEUE : SI_USER) + " value " +
                    std::to_string(c.queued ? value : 0) + "\n";
        EXPECT_EQ(p.out(), "ready\n" + told);
        Trace t = read_trace(dir.path() + "/run.jsonl");
        int seen = 0;
        for (auto &e : t.of(t.root, "signal")) {
            if (e.value("signal", "") != name)
                continue;
            ++seen;
            EXPECT_EQ(e.value("from", json()), getpid()) << e;
        }
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(count(read_file(dir.path() + "/picture"), "signal " + name + " from " + me), 2);
    }
}

TEST(LifelineSignals, ASignalToTheWholeGroupDoesNotEndIt)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // The shell ignores both signals before it sends them to its group. By default both would end
    // a process, and lifeline is in that group, so the normal status and the output show that
    // lifeline survived them too.
    Process p(under_lifeline(dir, {"sh", "-c", "trap '' USR1 ALRM; kill -USR1 0; kill -ALRM 0; echo survived"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(p.out(), "survived\n");

    Trace t = read_trace(dir.path() + "/run.jsonl");
    std::vector<std::string> sent, ignored;
    for (auto &e : t.of(t.root, "send")) {
        // The target is recorded as it was given to kill: 0 for the sender's own group, not a
        // process ID.
        EXPECT_EQ(e.value("target", -1), 0) << e;
        EXPECT_TRUE(e.value("ok", false)) << e;
        sent.push_back(e.value("signal", ""));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"SIGUSR1", "SIGALRM"}));
    for (auto &e : t.of(t.root, "disposition"))
        if (e.value("action", "") == "ignore")
            ignored.push_back(e.value("signal", ""));
    EXPECT_EQ(ignored, (std::vector<std::string>{"SIGUSR1", "SIGALRM"}));
    // Ignored signals still reach a traced process, which ignores them.
    for (auto &e : t.of(t.root, "signal")) {
        // The number of such events is not asserted; those recorded must be marked as ignored and
        // come from the shell itself.
        EXPECT_EQ(e.value("action", ""), "ignore") << e;
        EXPECT_EQ(e.value("from", json()), t.root) << e;
    }
}

TEST(LifelineSignals, InterruptsInATerminalReachTheHandlerAndCutTheSleepShort)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // The picture goes to the terminal, with the program's own output.
    Process p(Options{.argv = {"lifeline", "--json", dir.path() + "/run.jsonl", program("interrupt-hello")},
                      .sink = Sink::Terminal});
    const std::string hello = " hello \n", ouch = "OUCH !\n";
    // Sent to the command's process group, as a terminal sends control-C to the job
    // that holds it: lifeline leads its group, so the command leads one too.
    ASSERT_TRUE(p.wait_for(hello, 15s));
    auto command = wait_child(p.pid());
    ASSERT_TRUE(command);
    kill(-*command, SIGINT);
    ASSERT_TRUE(p.wait_for(ouch, 15s));
    ASSERT_TRUE(p.wait_for(hello, 15s, Stream::Out, 3));
    kill(-*command, SIGINT);
    ASSERT_TRUE(p.wait_for(ouch, 15s, Stream::Out, 2));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(count(p.out(), hello), 5);
    EXPECT_EQ(count(p.out(), ouch), 2);
    // The picture came afterwards: the program's text quoted, its newline escaped, and the summary.
    EXPECT_NE(p.out().find(R"(OUCH !\n)"), std::string::npos) << escape(p.out());
    EXPECT_NE(p.out().find("1 process, "), std::string::npos) << escape(p.out());

    Trace t = read_trace(dir.path() + "/run.jsonl");
    auto signals = t.of(t.root, "signal");
    ASSERT_EQ(signals.size(), 2u);
    std::vector<json> cut;
    for (auto &b : t.of(t.root, "block"))
        if (b.value("interrupted", false))
            cut.push_back(b);
    ASSERT_EQ(cut.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(signals[i].value("signal", ""), "SIGINT");
        EXPECT_EQ(signals[i].value("action", ""), "handler");
        EXPECT_EQ(signals[i].value("from", json()), getpid());
        EXPECT_EQ(cut[i].value("call", ""), "pselect6");
        // Delivered as the pause it ended returned.
        EXPECT_GE(t_of(signals[i]), t_of(cut[i]));
        EXPECT_LT(t_of(signals[i]) - t_of(cut[i], "end"), 0.5);
        EXPECT_LT(t_of(cut[i], "end") - t_of(cut[i]), 0.9) << "cut short of its second";
    }
    auto pauses = t.all("block");
    EXPECT_EQ(pauses.size(), 5u) << "one pause per greeting";
    for (auto &b : pauses)
        EXPECT_EQ(b.value("call", ""), "pselect6") << b;
}

TEST(LifelineSignals, JobControlStopsAndResumesTheCommandAndLifeline)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // The shell sits in wait, which a trapped signal interrupts. SIGUSR1 then runs the trap, which
    // ends the background sleep so that nothing is left running, and exits with 0.
    const std::string script = dir.script("job", R"sh(trap 'kill $!; echo resumed; exit 0' USR1
sleep 1000 &
echo ready
wait)sh");
    Process p(under_lifeline(dir, {script}, Sink::Terminal));
    ASSERT_TRUE(p.wait_for("ready\n"));
    auto shell = wait_child(p.pid());
    ASSERT_TRUE(shell);

    // Control-Z: the terminal stops the whole group, so a shell would see the job stopped.
    p.send_group(SIGTSTP);
    EXPECT_TRUE(eventually([&] { return stopped(*shell); })) << state_of(*shell);
    // Its parent, a shell, sees it stopped by the same signal, as it would see the command.
    siginfo_t how{};
    // WNOWAIT leaves the stop to be reported again, so the harness's own waits are not disturbed,
    // and WNOHANG makes this a poll. With nothing to report waitid still returns 0, so a si_pid
    // other than zero is the sign that a stop was found.
    EXPECT_TRUE(eventually([&] {
        return waitid(P_PID, static_cast<id_t>(p.pid()), &how, WSTOPPED | WNOWAIT | WNOHANG) == 0 && how.si_pid != 0;
    })) << state_of(p.pid());
    EXPECT_EQ(how.si_code, CLD_STOPPED);
    // lifeline has to stop by SIGTSTP, the signal its command stopped by. Stopping itself with
    // SIGSTOP would look different to a shell.
    EXPECT_EQ(how.si_status, SIGTSTP) << strsignal(how.si_status);
    p.send_group(SIGCONT);
    EXPECT_TRUE(eventually([&] { return !stopped(*shell) && !stopped(p.pid()); }))
        << state_of(*shell) << state_of(p.pid());

    // Sent to the shell directly, once both processes have been seen running again, to end the
    // script through its trap.
    kill(*shell, SIGUSR1);
    ASSERT_TRUE(p.wait_for("resumed\n"));
    ASSERT_EQ(p.finish(), Exit::with_code(0));

    Trace t = read_trace(dir.path() + "/run.jsonl");
    std::vector<std::string> got;
    // SIGCHLD is left out, since the background sleep causes it by being stopped, resumed and
    // killed, and how many arrive is not what this test is about.
    for (auto &e : t.of(*shell, "signal"))
        if (e.value("signal", "") != "SIGCHLD")
            got.push_back(e.value("signal", "") + " " + e.value("action", ""));
    // SIGCONT and SIGUSR1 may both be pending at once, and then the lower number comes first.
    ASSERT_EQ(got.size(), 3u);
    // The first entry stays in place, so SIGTSTP must really have come first. The other two may
    // come in either order and are sorted by name, which puts SIGCONT before SIGUSR1.
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"SIGTSTP default", "SIGCONT default", "SIGUSR1 handler"}));
}

// A command that handles Control-Z by stopping itself, as an editor does: the job is
// still stopped as a whole.
TEST(LifelineSignals, ACommandThatStopsItselfInItsHandlerStopsLifelineToo)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Process p(under_lifeline(
        dir, {"perl", "-e", R"($| = 1; $SIG{TSTP} = sub { $SIG{TSTP} = "DEFAULT"; kill "TSTP", $$ }; print "ready\n"; sleep 1 while 1)"},
        Sink::Terminal));
    ASSERT_TRUE(p.wait_for("ready\n"));
    auto command = wait_child(p.pid());
    ASSERT_TRUE(command);

    p.send_group(SIGTSTP);
    EXPECT_TRUE(eventually([&] { return stopped(*command); })) << state_of(*command);
    EXPECT_TRUE(wait_state(p.pid(), 'T')) << state_of(p.pid());
    p.send_group(SIGCONT);
    EXPECT_TRUE(eventually([&] { return !stopped(*command) && !stopped(p.pid()); }))
        << state_of(*command) << state_of(p.pid());
    kill(*command, SIGTERM);
    EXPECT_EQ(p.finish(), Exit::by_signal(SIGTERM));
}

TEST(LifelineEvents, AReadOfStandardInputIsABlockOnlyWhenItWaits)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    const std::string file = dir.file("line", "hello\n");
    struct {
        const char *name;
        std::vector<std::string> command;
        bool blocks;
    } cases[] = {
        // A file never makes a read wait; an empty pipe does, until its writer writes.
        {"from a file", {"sh", "-c", "read x < \"$0\"; echo \"got $x\"", file}, false},
        {"from a pipe", {"sh", "-c", "{ sleep 1; cat \"$0\"; } | sh -c 'read x; echo \"got $x\"'", file}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Process p(under_lifeline(dir, c.command));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        EXPECT_EQ(p.out(), "got hello\n");
        Trace t = read_trace(dir.path() + "/run.jsonl");
        std::vector<json> reads;
        // Counted over all processes of the run. In the pipe case the reader has to wait for the
        // writer's sleep, and reads that find data ready, such as cat reading the file, must not
        // add a second block.
        for (auto &b : t.all("block"))
            if (b.value("call", "") == "read")
                reads.push_back(b);
        ASSERT_EQ(reads.size(), c.blocks ? 1u : 0u);
        if (c.blocks) {
            EXPECT_FALSE(reads[0].value("interrupted", true));
            // Half a second is well below the writer's sleep of one, to allow for a reader that
            // starts late.
            EXPECT_GT(t_of(reads[0], "end") - t_of(reads[0]), 0.5);
        }
    }
}

TEST(LifelineEvents, EachWriteShowsWhereItsDescriptorLeadsAtThatWrite)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // Standard output changes between the writes, once from another thread.
    Process p(under_lifeline(dir, {REDIRECTS_BETWEEN_WRITES, dir.path() + "/file"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(read_file(dir.path() + "/file"), "bfki");

    Trace t = read_trace(dir.path() + "/run.jsonl");
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto &w : t.of(t.root, "write"))
        if (w.value("fd", -1) == 1)
            seen.emplace_back(w.value("data", ""), w.value("to", ""));
    // A closed descriptor is "closed", and is looked up again at the next write.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a", "pipe"},   {"b", "file"},   {"c", "socket"}, {"", "closed"}, {"d", "pipe"},   {"e", "socket"},
        {"f", "file"},   {"", "closed"},  {"", "closed"},  {"k", "file"},  {"", "closed"}, {"l", "pipe"},
        {"", "closed"},  {"m", "socket"}, {"g", "pipe"},   {"h", "socket"}, {"i", "file"}, {"j", "socket"}};
    EXPECT_EQ(seen, want);
}

// ---- The demonstrations' lessons

TEST(LifelineDemonstrations, HelloSplitWritesWhatItsBufferHeldAtTheSplit)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct Write {
        std::string data;
        bool before_fork;
    };
    // The lesson is in where the buffer is flushed. To a terminal the C library writes at each
    // newline, so greeting 1 is out before the split and just greeting 2 is doubled. To a pipe it
    // keeps the text, and the split copies it: two writes of 18 bytes, each with both greetings of
    // 9.
    struct {
        Sink sink;
        const char *to;
        std::vector<Write> parent, child;
    } cases[] = {
        // Redirected, each process writes its copy of the buffer, both greetings, as it ends.
        {Sink::Pipe, "pipe", {{"Hello 1 \nHello 2 \n", false}}, {{"Hello 1 \nHello 2 \n", false}}},
        {Sink::Terminal, "tty", {{"Hello 1 \n", true}, {"Hello 2 \n", false}}, {{"Hello 2 \n", false}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.to);
        TempDir dir;
        Process p(under_lifeline(dir, {program("hello-split")}, c.sink));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        if (c.sink == Sink::Pipe) {
            EXPECT_EQ(p.out(), "Hello 1 \nHello 2 \nHello 1 \nHello 2 \n");
        }

        Trace t = read_trace(dir.path() + "/run.jsonl");
        auto forks = t.of(t.root, "fork");
        ASSERT_EQ(forks.size(), 1u);
        const pid_t child = t.child_of(t.root);
        EXPECT_EQ(t.pids(), (std::set<pid_t>{t.root, child}));
        // One loop checks both processes, each with the writes expected of it. The set of
        // processes has been compared before, so the child found here is the one other process.
        for (auto [pid, want] : {std::pair{t.root, &c.parent}, {child, &c.child}}) {
            SCOPED_TRACE(pid == t.root ? "parent" : "child");
            auto writes = t.of(pid, "write");
            ASSERT_EQ(writes.size(), want->size());
            for (size_t i = 0; i < writes.size(); ++i) {
                EXPECT_EQ(writes[i].value("fd", -1), 1);
                EXPECT_EQ(writes[i].value("to", ""), c.to);
                EXPECT_EQ(bytes_of(writes[i].at("data")), (*want)[i].data);
                EXPECT_EQ(writes[i].value("bytes", -1), static_cast<long>((*want)[i].data.size()));
                // Compares two truths, so a write that should follow the split but came before it
                // fails, and the other way round.
                EXPECT_EQ(t_of(writes[i]) < t_of(forks[0]), (*want)[i].before_fork);
            }
            auto exits = t.of(pid, "exit");
            ASSERT_EQ(exits.size(), 1u);
            EXPECT_EQ(exits[0].value("code", -1), 0);
        }
    }
}

TEST(LifelineDemonstrations, DateChildWritesNothingBeforeItsExec)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    // With a file as standard output the C library buffers in full, so the child's text is still
    // in memory when exec replaces the process. On a terminal its finished lines would already
    // have been written.
    Process p(under_lifeline(dir, {program("date-child")}, Sink::File));
    ASSERT_EQ(p.finish(), Exit::with_code(0));

    Trace t = read_trace(dir.path() + "/run.jsonl");
    const pid_t child = t.child_of(t.root);
    ASSERT_NE(child, 0);
    auto execs = t.of(child, "exec");
    ASSERT_FALSE(execs.empty());
    // Every attempt of the search but the last fails, as the search goes on past a folder
    // without date or one the caller may not search (a PATH kept from another user); the last
    // runs date.
    for (size_t i = 0; i + 1 < execs.size(); ++i) {
        std::string error = execs[i].value("error", "");
        EXPECT_TRUE(error == "ENOENT" || error == "EACCES") << execs[i];
    }
    const json &became = execs.back();
    EXPECT_TRUE(became.value("ok", false)) << became;
    EXPECT_TRUE(became.value("path", "").ends_with("/date")) << became;
    EXPECT_EQ(became.value("argv", json()), json::array({"date"}));

    // The child's two lines were still in the buffer that exec threw away.
    auto writes = t.of(child, "write");
    ASSERT_FALSE(writes.empty());
    for (auto &w : writes) {
        EXPECT_GT(t_of(w), t_of(became)) << w;
        EXPECT_EQ(w.value("to", ""), "file") << w;
    }
    // "replaced" is a word from the child's own message before its exec. It must not turn up in
    // what the process wrote, while the checks above show that date did write something.
    EXPECT_EQ(text(writes).find("replaced"), std::string::npos);

    // The parent blocked in its wait until the child, now date, ended.
    auto child_exit = t.of(child, "exit");
    ASSERT_EQ(child_exit.size(), 1u);
    std::vector<json> waiting;
    for (auto &b : t.of(t.root, "block"))
        if (b.value("call", "") == "wait4")
            waiting.push_back(b);
    // The child may exec before its parent reaches the wait, or after; on a loaded machine
    // it may even have ended by then, and the wait returns at once.
    ASSERT_LE(waiting.size(), 1u);
    for (auto &w : waiting)
        EXPECT_GE(t_of(w, "end"), t_of(child_exit[0]));
    auto waits = t.of(t.root, "wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(pid_at(waits[0], "child"), child);
    EXPECT_EQ(waits[0].value("status", json()), json({{"exit", 0}}));
    auto parent_writes = t.of(t.root, "write");
    ASSERT_EQ(parent_writes.size(), 1u);
    // The parent's text leaves its buffer in one write, after its wait has returned. It can
    // therefore report the status that the wait delivered.
    EXPECT_GT(t_of(parent_writes[0]), t_of(waits[0]));
    EXPECT_NE(text(parent_writes).find("Child terminated with exit code 0"), std::string::npos);
}

TEST(LifelineDemonstrations, RendezvousSignalsEachWayAroundTheParentsSleep)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Options o = under_lifeline(dir, {"./rendezvous-parent"}, Sink::File);
    // The program starts its partner as ./rendezvous-child, so it has to run in the directory that
    // holds both.
    o.cwd = bin_dir();
    Process p(o);
    ASSERT_EQ(p.finish(30s), Exit::with_code(0));

    Trace t = read_trace(dir.path() + "/run.jsonl");
    const pid_t parent = t.root, child = t.child_of(parent);
    ASSERT_NE(child, 0);
    auto execs = t.of(child, "exec");
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(execs[0].value("path", ""), "./rendezvous-child");
    EXPECT_TRUE(execs[0].value("ok", false));

    // Readiness: child to parent, into the parent's handler.
    auto ready = t.of(child, "send");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].value("target", 0), parent);
    EXPECT_EQ(ready[0].value("signal", ""), "SIGUSR1");
    EXPECT_TRUE(ready[0].value("ok", false));
    auto got_ready = t.of(parent, "signal");
    ASSERT_EQ(got_ready.size(), 1u);
    EXPECT_EQ(got_ready[0].value("signal", ""), "SIGUSR1");
    EXPECT_EQ(got_ready[0].value("from", json()), child);
    EXPECT_EQ(got_ready[0].value("action", ""), "handler");
    // A signal may carry the same time as its sending but not an earlier one, hence greater or
    // equal.
    EXPECT_GE(t_of(got_ready[0]), t_of(ready[0]));

    // The five seconds' sleep, whole.
    std::vector<json> sleeps;
    for (auto &b : t.of(parent, "block"))
        if (b.value("call", "").find("nanosleep") != std::string::npos)
            sleeps.push_back(b);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_FALSE(sleeps[0].value("interrupted", true));
    EXPECT_GT(t_of(sleeps[0]), t_of(got_ready[0])) << "after the readiness";
    // The lower bound shows that the sleep of five seconds was not cut short, with a tenth allowed
    // for rounding. The upper one leaves three seconds for a loaded machine.
    EXPECT_GT(t_of(sleeps[0], "end") - t_of(sleeps[0]), 4.9);
    EXPECT_LT(t_of(sleeps[0], "end") - t_of(sleeps[0]), 8.0);

    // The answer, parent to child, into the child's handler, ending its wait.
    auto answer = t.of(parent, "send");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].value("target", 0), child);
    EXPECT_EQ(answer[0].value("signal", ""), "SIGUSR1");
    EXPECT_GE(t_of(answer[0]), t_of(sleeps[0], "end"));
    auto got_answer = t.of(child, "signal");
    ASSERT_EQ(got_answer.size(), 1u);
    EXPECT_EQ(got_answer[0].value("from", json()), parent);
    EXPECT_EQ(got_answer[0].value("action", ""), "handler");
    std::vector<json> suspended;
    for (auto &b : t.of(child, "block"))
        if (b.value("call", "").find("sigsuspend") != std::string::npos)
            suspended.push_back(b);
    ASSERT_FALSE(suspended.empty());
    // The last wait is the one that the answer ended. The child may have recorded others before
    // it, so their number is left open.
    EXPECT_TRUE(suspended.back().value("interrupted", false));

    // The child's end, collected by the parent's wait.
    auto child_exit = t.of(child, "exit");
    ASSERT_EQ(child_exit.size(), 1u);
    EXPECT_EQ(child_exit[0].value("code", -1), 0);
    auto waits = t.of(parent, "wait");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(pid_at(waits[0], "child"), child);
    EXPECT_EQ(waits[0].value("status", json()), json({{"exit", 0}}));
    EXPECT_GE(t_of(waits[0]), t_of(child_exit[0]));

    // A signal's row names its sender.
    const std::string picture = read_file(dir.path() + "/picture");
    EXPECT_NE(picture.find("signal SIGUSR1 from " + std::to_string(child)), std::string::npos) << picture;
    EXPECT_NE(picture.find("signal SIGUSR1 from " + std::to_string(parent)), std::string::npos) << picture;
}

TEST(LifelineDemonstrations, SlowAChildNobodyWaitsForStaysAZombieUntilItsParentEnds)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Options o = under_lifeline(dir, {program("usr1-then-quit")});
    // Selects the plain ASCII picture, in which a zombie is drawn with the letter z that the rows
    // are searched for below.
    o.env["LC_ALL"] = "C";
    Process p(o);
    ASSERT_EQ(p.finish(30s), Exit::with_code(0));
    // The parent ends without waiting, so its dead child passes to the harness, which collects the
    // status here.
    EXPECT_EQ(p.orphan_exits(1).begin()->second, Exit::with_code(0));

    Trace t = read_trace(dir.path() + "/run.jsonl");
    const pid_t parent = t.root, child = t.child_of(parent);
    ASSERT_NE(child, 0);
    std::vector<std::string> sent, handled;
    for (auto &e : t.of(parent, "send")) {
        EXPECT_EQ(e.value("target", 0), child);
        sent.push_back(e.value("signal", ""));
    }
    for (auto &e : t.of(child, "signal")) {
        EXPECT_EQ(e.value("from", json()), parent);
        handled.push_back(e.value("signal", "") + " " + e.value("action", ""));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"SIGUSR1", "SIGQUIT"}));
    EXPECT_EQ(handled, (std::vector<std::string>{"SIGUSR1 handler", "SIGQUIT handler"}));

    // The child's handler ends it with 0; its parent never waits, and ends three seconds on.
    auto child_exit = t.of(child, "exit"), parent_exit = t.of(parent, "exit");
    ASSERT_EQ(child_exit.size(), 1u);
    ASSERT_EQ(parent_exit.size(), 1u);
    EXPECT_EQ(child_exit[0].value("code", -1), 0);
    EXPECT_TRUE(t.all("wait").empty());
    // The parent goes on for about three seconds after its child's end; half a second is allowed
    // for timing.
    EXPECT_GT(t_of(parent_exit[0]) - t_of(child_exit[0]), 2.5);

    // The picture: the child's lane shows a zombie from its exit row to its parent's end.
    static const std::regex row(R"(^(.*?) +([0-9]+\.[0-9]{6}) ([0-9]+) (.*)$)");
    // Set by the child's exit row and cleared by the parent's. While it is set, each row except a
    // signal's must show a z among its lanes, and zombie_rows counts the rows checked that way.
    bool zombie = false;
    int zombie_rows = 0;
    for (auto &line : lines(read_file(dir.path() + "/picture"))) {
        std::smatch m;
        // A row such as "|  z   3.001234 4711 exit 0" splits into the lanes "|  z", the time, the
        // process 4711 and the text "exit 0". Lines without this shape, such as a heading or the
        // legend, are passed over.
        if (!std::regex_match(line, m, row))
            continue;
        const pid_t pid = std::stoi(m[3]);
        if (pid == child && m[4] == "exit 0 -> zombie") {
            zombie = true;
        } else if (pid == parent && m[4] == "exit 0") {
            EXPECT_TRUE(zombie) << "no zombie before the parent's end";
            // The parent's exit row itself still shows the z, as the zombie lasts until that very
            // moment.
            EXPECT_NE(m[1].str().find('z'), std::string::npos) << line;
            zombie = false;
        } else if (zombie && !m[4].str().starts_with("signal ")) {  // a signal's row draws its sender's end there
            EXPECT_NE(m[1].str().find('z'), std::string::npos) << line;
            ++zombie_rows;
        }
    }
    EXPECT_FALSE(zombie) << "the parent's exit row is missing";
    // Without this the loop could pass without having examined a single row between the two ends.
    EXPECT_GE(zombie_rows, 1) << "the parent's sleep, between the two";
}

TEST(LifelineDemonstrations, AFailedForkIsShownWithItsError)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs a user that the process limit applies to";
    TempDir dir;
    // The run belongs to another user, who must be able to create the output files in this
    // directory.
    chmod(dir.path().c_str(), 0777);
    // One process for the user is fewer than it already has, so the split fails.
    Options o = under_lifeline(dir, {"prlimit", "--nproc=1", program("hello-split")});
    // The kernel does not apply the process limit to a privileged user, so the split would succeed
    // there. prlimit sets the limit and then execs hello-split in the same process, so the root of
    // the trace is also the process whose split fails.
    o.uid = user;
    Process p(o);
    ASSERT_EQ(p.finish(), Exit::with_code(1));
    EXPECT_EQ(p.err(), "Failed to fork\n: Resource temporarily unavailable\n");

    Trace t = read_trace(dir.path() + "/run.jsonl");
    EXPECT_EQ(t.pids(), std::set<pid_t>{t.root});
    auto forks = t.of(t.root, "fork");
    ASSERT_EQ(forks.size(), 1u);
    EXPECT_FALSE(forks[0].value("ok", true));
    EXPECT_EQ(forks[0].value("error", ""), "EAGAIN");
    // A failed split has an error and no child; child_of relies on that distinction.
    EXPECT_FALSE(forks[0].contains("child"));
}

TEST(LifelineDemonstrations, ThreadsAreFollowedOnTheirProcesssLane)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    if (access("/usr/bin/xz", X_OK) != 0)
        GTEST_SKIP() << "needs xz, whose -T makes threads";
    TempDir dir;
    Process p(under_lifeline(dir, {"sh", "-c", "head -c 8M /dev/zero | xz -T2 -0 -c > /dev/null"}));
    // About 50 MB of JSON Lines, written as the run goes and again in time order: on two
    // loaded cores that takes a while.
    ASSERT_EQ(p.finish(90s), Exit::with_code(0));

    Trace t = read_trace(dir.path() + "/run.jsonl");
    pid_t xz = 0;
    for (auto &e : t.all("exec"))
        if (e.value("ok", false) && e.value("argv", json::array()) == json::array({"xz", "-T2", "-0", "-c"}))
            xz = pid_at(e);
    ASSERT_NE(xz, 0);
    std::set<pid_t> threads;
    for (auto &e : t.of(xz, "fork"))
        if (e.value("kind", "") == "thread")
            threads.insert(pid_at(e, "child"));
    EXPECT_GE(threads.size(), 1u);
    for (pid_t tid : threads) {
        EXPECT_NE(tid, xz);
        EXPECT_EQ(t.pids().count(tid), 0u) << "thread " << tid << " has a lane of its own";
    }
}

// ---- The outputs

TEST(LifelineOutputs, JsonTraceSvgAndPictureOfEightProcesses)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Process p(under_lifeline(dir, {program("laugh-tree")}, Sink::Pipe,
                     {"--trace", dir.path() + "/run.trace.json", "--svg", dir.path() + "/run.svg"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(p.err(), "");
    // Each of the eight processes contributes the same 17 bytes, 136 in all. Only the size is
    // compared, because the order in which the processes write is not fixed.
    EXPECT_EQ(p.out().size(), 8 * std::string("hee\nha\nho\nQuorl \n").size());

    Trace t = read_trace(dir.path() + "/run.jsonl");
    const std::set<pid_t> pids = t.pids();
    EXPECT_EQ(pids.size(), 8u);
    // Each process but the first comes from one split, so eight processes need seven.
    EXPECT_EQ(t.all("fork").size(), 7u);
    EXPECT_EQ(t.all("exit").size(), 8u);

    // Chrome Trace Event Format: an array of events, or an object holding them.
    json trace = json::parse(read_file(dir.path() + "/run.trace.json"), nullptr, false);
    ASSERT_FALSE(trace.is_discarded()) << "the trace is not JSON";
    // Accepts both forms of the format. The two branches meet in a temporary copy, and binding it
    // to a const reference keeps it alive to the end of the test.
    const json &list = trace.is_object() ? trace.value("traceEvents", json()) : trace;
    ASSERT_TRUE(list.is_array());
    std::map<pid_t, std::string> track_names;
    std::map<std::string, int> phases;
    std::map<std::pair<pid_t, pid_t>, std::vector<std::pair<double, double>>> slices;  // of each thread
    std::map<std::string, std::map<std::string, json>> flows;                         // by id, then phase
    for (auto &e : list) {
        ASSERT_TRUE(e.contains("ph") && e["ph"].is_string()) << e;
        const std::string ph = e["ph"];
        // The phases used here: M names a track, X is a slice with a start and a duration, B opens
        // a slice, and s and f are the start and finish of a flow.
        ++phases[ph];
        if (ph == "M" && e.value("name", "") == "process_name")
            track_names[pid_at(e)] = e.at("args").value("name", "");
        else if (ph == "X")
            slices[{pid_at(e), pid_at(e, "tid")}].emplace_back(t_of(e, "ts"), t_of(e, "ts") + t_of(e, "dur"));
        else if (ph == "s" || ph == "f") {
            // emplace refuses a second entry, so two starts or two finishes under one id are
            // caught here. dump() gives the key, so an id may be a number or a string.
            EXPECT_TRUE(flows[e.at("id").dump()].emplace(ph, e).second) << "one id for two flows: " << e;
        }
    }
    for (pid_t pid : pids)
        EXPECT_NE(track_names[pid].find(std::to_string(pid)), std::string::npos) << "no named track for " << pid;
    // At least seven, since other links between processes may be drawn as flows too.
    EXPECT_GE(flows.size(), 7u) << "a flow from each fork";
    // A viewer draws a flow between the slices that enclose its two ends, on their threads.
    for (auto &[id, ends] : flows) {
        ASSERT_EQ(ends.size(), 2u) << "flow " << id << " without its start or its end";
        for (auto &[ph, e] : ends) {
            const double ts = t_of(e, "ts");
            const auto &on = slices[{pid_at(e), pid_at(e, "tid")}];
            // A slice includes its start and excludes its end: with ts 100 and dur 50 a flow end
            // at 100 binds, one at 150 does not.
            EXPECT_TRUE(std::any_of(on.begin(), on.end(), [&](auto s) { return s.first <= ts && ts < s.second; }))
                << "no slice to bind to: " << e;
        }
        EXPECT_LE(t_of(ends["s"], "ts"), t_of(ends["f"], "ts")) << "flow " << id;
    }
    EXPECT_GE(phases["X"] + phases["B"], 8) << "each process's sleep as a slice";

    const std::string svg = read_file(dir.path() + "/run.svg");
    std::string why;
    EXPECT_TRUE(well_formed_xml(svg, why)) << why;
    if (access("/usr/bin/xmllint", X_OK) == 0) {
        // The quotes keep the path one word for the shell that system() starts. A result of 0
        // means that xmllint ran and accepted the file.
        std::string cmd = "/usr/bin/xmllint --noout '" + dir.path() + "/run.svg'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "xmllint rejects the drawing";
    }
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    // The drawing must stand by itself when opened: no script and no link to fetch something from
    // elsewhere.
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("href=\"http"), std::string::npos) << "an external resource";
    // Tooltips keep their line breaks: nothing of the run's text stands replaced.
    EXPECT_EQ(svg.find("\xEF\xBF\xBD"), std::string::npos) << "a character replaced";
    for (pid_t pid : pids)
        EXPECT_NE(svg.find(std::to_string(pid)), std::string::npos) << "no lane labelled " << pid;

    // The picture, on the file -o names: every process, and 80 columns at most.
    const std::string picture = read_file(dir.path() + "/picture");
    for (pid_t pid : pids)
        EXPECT_NE(picture.find(std::to_string(pid)), std::string::npos) << pid;
    for (auto &line : lines(picture))
        EXPECT_LE(columns(line), 80u) << line;
}

// Killed, lifeline leaves an older picture, SVG and trace as they were, and JSON Lines
// holding every event until then; a run that ends replaces each whole, keeping its mode.
TEST(LifelineOutputs, KilledItLeavesOlderFilesWholeAndJsonLinesUpToTheKill)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    const std::vector<std::string> names = {"picture", "drawing.svg", "trace.json", "run.jsonl"};
    for (auto &name : names)
        dir.file(name, "old\n", 0640);
    auto in_folder = [&] {
        std::set<std::string> found;
        if (DIR *d = opendir(dir.path().c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    found.insert(e->d_name);
            closedir(d);
        }
        return found;
    };
    auto run = [&](const std::string &script) {
        return Options{.argv = {"lifeline", "-o", dir.path() + "/picture", "--svg", dir.path() + "/drawing.svg",
                                "--trace", dir.path() + "/trace.json", "--json", dir.path() + "/run.jsonl", "--",
                                "sh", "-c", script}};
    };
    const std::string jsonl = dir.path() + "/run.jsonl";
    {
        Process p(run("echo ready; exec sleep 100"));
        ASSERT_TRUE(p.wait_for("ready"));
        // The exec of sleep, recorded after the write.
        ASSERT_TRUE(eventually([&] { return read_file(jsonl).find(R"("argv":["sleep","100"],"ok":true)") != std::string::npos; }))
            << escape(read_file(jsonl));
        p.send(SIGKILL);
        ASSERT_EQ(p.finish(), Exit::by_signal(SIGKILL));
        p.orphan_exits(2);
    }
    for (auto &name : {"picture", "drawing.svg", "trace.json"})
        EXPECT_EQ(read_file(dir.path() + "/" + name), "old\n") << name;
    Trace killed = read_trace(jsonl);
    ASSERT_FALSE(killed.events.empty());
    auto writes = killed.of(killed.root, "write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value("data", ""), "ready\n");
    EXPECT_EQ(in_folder(), std::set<std::string>(names.begin(), names.end())) << "nothing left aside";

    {
        Process p(run("sleep 0.1; echo done"));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
    }
    EXPECT_NE(read_file(dir.path() + "/picture").find("exit status 0"), std::string::npos);
    EXPECT_NE(read_file(dir.path() + "/drawing.svg").find("</svg>"), std::string::npos);
    EXPECT_FALSE(json::parse(read_file(dir.path() + "/trace.json"), nullptr, false).is_discarded());
    Trace ended = read_trace(jsonl);
    EXPECT_EQ(ended.of(ended.root, "exit").size(), 1u);
    EXPECT_FALSE(ended.all("block").empty()) << "recorded at their ends, so put in time order at the end";
    for (auto &name : names) {
        struct stat st{};
        EXPECT_EQ(stat((dir.path() + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    EXPECT_EQ(in_folder(), std::set<std::string>(names.begin(), names.end()));
}

// A file in a folder that takes no new file is written into, emptied only when the
// writing starts, so a killed run still leaves it whole.
TEST(LifelineOutputs, AFileInAFolderThatTakesNoNewFileIsWrittenInPlaceOnlyAtTheEnd)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs a user that file permissions apply to";
    TempDir dir;
    const std::string svg = dir.file("drawing.svg", "old\n", 0666);
    chmod(dir.path().c_str(), 0555);
    auto lifeline = [&](const char *script) {
        Options o{.argv = {"lifeline", "-o", "/dev/null", "--svg", svg, "--", "sh", "-c", script}};
        o.uid = user;
        return o;
    };
    {
        Process p(lifeline("echo ready; exec sleep 100"));
        ASSERT_TRUE(p.wait_for("ready"));
        p.send(SIGKILL);
        ASSERT_EQ(p.finish(), Exit::by_signal(SIGKILL));
        p.orphan_exits(2);
    }
    EXPECT_EQ(read_file(svg), "old\n");
    {
        Process p(lifeline("true"));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << escape(p.err());
    }
    EXPECT_NE(read_file(svg).find("</svg>"), std::string::npos);
    chmod(dir.path().c_str(), 0755);
}

TEST(LifelineOutputs, ThePictureDrawsWithTheLocaleAndColoursOnlyATerminal)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // Two independent choices are crossed. The locale alone decides between line characters and
    // ASCII; colour needs a terminal and is switched off by NO_COLOR. "terminal, ASCII" shows that
    // the two do not depend on each other.
    struct {
        const char *name;
        Sink sink;
        const char *locale;
        bool no_color;
        bool utf8, colour;
    } cases[] = {
        {"pipe, UTF-8", Sink::Pipe, "C.UTF-8", false, true, false},
        {"pipe, ASCII", Sink::Pipe, "C", false, false, false},
        {"terminal", Sink::Terminal, "C.UTF-8", false, true, true},
        {"terminal, NO_COLOR", Sink::Terminal, "C.UTF-8", true, true, false},
        {"terminal, ASCII", Sink::Terminal, "C", false, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // NO_COLOR is removed where the row does not set it, so a value in the tester's own
        // environment cannot change the result. Without -o the picture goes to standard error.
        Process p(Options{.argv = {"lifeline", program("hello-split")},
                          .env = {{"LC_ALL", c.locale}, {"TERM", "xterm"},
                                  {"NO_COLOR", c.no_color ? std::optional<std::string>("1") : std::nullopt}},
                          .sink = c.sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        // In a terminal the picture shares it with the program's plain lines.
        const std::string picture = c.sink == Sink::Terminal ? p.out() : p.err();
        bool non_ascii = false;
        for (unsigned char ch : picture)
            non_ascii = non_ascii || ch >= 0x80;
        // The program's own lines are plain ASCII without escapes, so a non-ASCII byte or an
        // escape found here belongs to the picture. Both checks are equalities: a missing feature
        // fails as well as an unwanted one.
        EXPECT_EQ(non_ascii, c.utf8) << escape(picture);
        EXPECT_EQ(picture.find('\x1b') != std::string::npos, c.colour) << escape(picture);
        for (auto &line : lines(picture))
            EXPECT_LE(columns(line), 80u) << line;
    }
}

// A child that ends before its parent, which never waits: a zombie, unless the parent
// has SIGCHLD ignored and the kernel releases the child at once. The parent goes on
// until the child is dead and no longer traced, so the child's end comes first.
TEST(LifelineOutputs, EveryOutputDrawsAZombieOnlyWhereTheKernelKeepsOne)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // Durations: four significant digits, in the unit that keeps them below a thousand.
    static const std::regex duration(R"(([0-9]{1,3} us|([1-9]\.[0-9]{3}|[1-9][0-9]\.[0-9]{2}|[1-9][0-9]{2}\.[0-9]) m?s))");
    // The captured part is the run's length, checked further down against the duration pattern.
    static const std::regex summary(R"(2 processes, (.*), exit status 0)");
    // Three ways to have children released at once, and one where they stay. The command is
    // otherwise the same, so the disposition of SIGCHLD accounts for the difference in the
    // drawings.
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<int> ignore;  // as the command is started
        bool zombie;
    } cases[] = {
        {"SIGCHLD left to its default", {}, {}, true},
        {"SIGCHLD ignored", {"ignore"}, {}, false},
        {"SIGCHLD ignored from the start", {}, {SIGCHLD}, false},
        {"a SIGCHLD handler with SA_NOCLDWAIT", {"nocldwait"}, {}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Its child exits 3 and is never waited for.
        std::vector<std::string> command = {ENDS_A_CHILD};
        command.insert(command.end(), c.args.begin(), c.args.end());
        Options o = under_lifeline(dir, command, Sink::Pipe,
                                   {"--trace", dir.path() + "/run.trace.json", "--svg", dir.path() + "/run.svg"});
        o.env["LC_ALL"] = "C";
        o.ignore = c.ignore;
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        Trace t = read_trace(dir.path() + "/run.jsonl");
        const pid_t child = t.child_of(t.root);
        ASSERT_NE(child, 0);
        ASSERT_EQ(t.of(child, "exit").size(), 1u);
        // With no wait recorded, it is the kernel's treatment of the dead child that decides, not
        // a parent that collected it.
        EXPECT_TRUE(t.all("wait").empty());

        const std::vector<std::string> rows = lines(read_file(dir.path() + "/picture"));
        // Built with the child's ID, so the parent's exit row cannot match. The row ends either
        // here or with the added "-> zombie", and the two counts below demand exactly one of these
        // endings and none of the other.
        const std::string exit_row = " " + std::to_string(child) + " exit 3";
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string &r) {
                      return r.ends_with(exit_row + " -> zombie");
                  }),
                  c.zombie ? 1 : 0);
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string &r) { return r.ends_with(exit_row); }),
                  c.zombie ? 0 : 1);
        EXPECT_EQ(count(read_file(dir.path() + "/run.svg"), " zombie for "), c.zombie ? 1 : 0);
        // Parsed without the switch that turns exceptions off: invalid JSON throws and so fails
        // the test.
        json trace = json::parse(read_file(dir.path() + "/run.trace.json"));
        EXPECT_EQ(std::count_if(trace["traceEvents"].begin(), trace["traceEvents"].end(),
                                [](const json &e) { return e.value("cat", "") == "zombie"; }),
                  c.zombie ? 1 : 0);

        // The summary, then only the legend's lines.
        std::smatch m;
        // The search runs from the end for the last line with a digit. That is the summary as long
        // as the legend below it has no digits, so a digit added to the legend would make this
        // check the wrong line.
        auto last = std::find_if(rows.rbegin(), rows.rend(), [](const std::string &r) {
            return std::any_of(r.begin(), r.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        });
        ASSERT_NE(last, rows.rend());
        ASSERT_TRUE(std::regex_match(*last, m, summary)) << *last;
        // The pattern accepts "999 us", "1.234 ms", "12.34 s" and "123.4 ms". It refuses "1234
        // ms", which should move to the next unit, and "0.500 s", which should stay in the smaller
        // one.
        EXPECT_TRUE(std::regex_match(m[1].str(), duration)) << *last;
        static const std::regex block(R"(.* (returned|interrupted) after (.*))");
        for (const std::string &r : rows) {
            if (std::regex_match(r, m, block)) {
                EXPECT_TRUE(std::regex_match(m[2].str(), duration)) << r;
            }
        }
    }
}

TEST(LifelineOutputs, LiveRowsComeAsTheEventsHappen)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    Process p(Options{.argv = {"lifeline", "--live", "sh", "-c", "echo ready; exec sleep 1000"}});
    ASSERT_TRUE(p.wait_for("ready\n"));
    // The write's row, its text quoted, while the command still runs.
    EXPECT_TRUE(p.wait_for(R"(ready\n)", 15s, Stream::Err)) << escape(p.err());
    EXPECT_NE(state_of(p.pid()), 'Z');
    p.send(SIGTERM);
    ASSERT_EQ(p.finish(), Exit::by_signal(SIGTERM));
    EXPECT_EQ(count(p.err(), R"(ready\n)"), 1) << "each event once: " << escape(p.err());
}

TEST(LifelineOutputs, DataKeepsEveryByteUpToItsLimitAndCountsThemAll)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // One string holds each byte value once, the other the same bytes as three-digit octal
    // escapes, \000 to \377, for printf to turn back. An argument cannot carry a zero byte itself.
    std::string all, format;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", b);
        format += octal;
    }
    // One block of 10000 bytes, which dd hands over in a single write. That is more than the
    // default limit on recorded data and less than the 20000 of a later row.
    const std::vector<std::string> zeros = {"dd", "if=/dev/zero", "bs=10000", "count=1", "status=none"};
    struct {
        const char *name;
        std::vector<std::string> options, command;
        std::string output;
        // How many bytes of the write the event may hold. The full length is expected in "bytes"
        // regardless: the row cut at 3 records 9 bytes and the data "Hel".
        size_t kept;
        std::string drawn = "";  // in the picture's row, when given
    } cases[] = {
        {"every byte value", {}, {"printf", format}, all, 256},
        {"cut at 3", {"--data-bytes", "3"}, {"printf", "Hello 1 \\n"}, "Hello 1 \n", 3},
        {"none kept", {"--data-bytes", "0"}, {"printf", "Hello 1 \\n"}, "Hello 1 \n", 0},
        {"cut at the default 4096", {}, zeros, std::string(10000, '\0'), 4096},
        {"a limit above the write", {"--data-bytes", "20000"}, zeros, std::string(10000, '\0'), 10000},
        // An escape followed by a digit it could take in is written so that it cannot.
        {"escapes before digits", {}, {"printf", "\\001a\\377e\\0001\\n"}, std::string("\001a\377e\0001\n", 7), 7,
         R"(7 bytes "\001a\377e\0001\n")"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process p(under_lifeline(dir, c.command, Sink::Pipe, c.options));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        EXPECT_EQ(p.out(), c.output) << "the command's own output, unchanged";
        Trace t = read_trace(dir.path() + "/run.jsonl");
        auto writes = t.of(t.root, "write");
        // One write is required because the limit applies to each write; had the output been
        // split, the expected prefix would not match.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].value("bytes", -1), static_cast<long>(c.output.size()));
        EXPECT_EQ(bytes_of(writes[0].at("data")), c.output.substr(0, c.kept));
        if (!c.drawn.empty()) {
            const std::string picture = read_file(dir.path() + "/picture");
            EXPECT_NE(picture.find(c.drawn), std::string::npos) << picture;
        }
    }
}

// Past the ceiling of kept text, writes are still every one recorded with their counts,
// and only the outputs drawn afterwards lack their text; a live picture had it all.
TEST(LifelineOutputs, TheKeptTextOfAllWritesHasACeiling)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir dir;
    Process p(under_lifeline(dir, {"sh", "-c", "for i in 1 2 3 4 5; do printf 0123456789; done"}, Sink::Pipe,
                             {"--live", "--keep-bytes", "25"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(p.out(), "01234567890123456789012345678901234567890123456789");
    Trace t = read_trace(dir.path() + "/run.jsonl");
    auto writes = t.all("write");
    ASSERT_EQ(writes.size(), 5u);
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].value("bytes", -1), 10);
        EXPECT_EQ(bytes_of(writes[i].at("data")), i < 2 ? "0123456789" : "");
        EXPECT_EQ(writes[i].value("dropped", false), i >= 2);
    }
    const std::string picture = read_file(dir.path() + "/picture");
    size_t shown = 0;
    for (size_t at = picture.find("\"0123456789\""); at != std::string::npos;
         at = picture.find("\"0123456789\"", at + 1))
        ++shown;
    EXPECT_EQ(shown, 5u) << picture;
    EXPECT_NE(picture.find("text of 3 writes not kept"), std::string::npos) << picture;
}

// A command that leaves the terminal in the middle of a line (as dash-ticker does) has
// the picture begin on a line of its own; one that ends its line gets no blank line.
TEST(LifelineOutputs, OnTheCommandsTerminalThePictureBeginsOnALineOfItsOwn)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct Case {
        const char *script, *before_picture;
    } cases[] = {{"printf 'a - -'", "a - -\n"}, {"printf 'a\\n'", "a\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Process p(Options{.argv = {"lifeline", "sh", "-c", c.script}, .sink = Sink::Terminal});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        const std::string out = p.out();
        const auto picture = out.find("exec ");
        ASSERT_NE(picture, std::string::npos) << escape(out);
        const auto row = out.rfind('\n', picture);
        ASSERT_NE(row, std::string::npos) << escape(out);
        EXPECT_EQ(out.substr(0, row + 1), c.before_picture) << escape(out);
    }
}
