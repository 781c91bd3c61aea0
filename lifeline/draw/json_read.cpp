// The run back from the JSON Lines that json_lines.cpp writes, so that a recorded run
// can be drawn again without running it.
#include "draw/json_shared.h"
#include "draw/outputs.h"
#include "draw/wording.h"

#include <cmath>
#include <stdexcept>

namespace lifeline {

namespace {

// The inverse of json_lines.cpp's: each character's code point is one byte.
std::string utf8_to_latin1(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        // The two bytes C3 A9 decode to code point E9 with n = 2, and go out as the single byte
        // E9.
        std::size_t n = utf8_at(text, i, cp);
        // An n of 0 has to stop here, since i would never advance; above FF the character could
        // not fit in one byte.
        if (n == 0 || cp > 0xFF)
            throw std::runtime_error("text that is not of bytes");
        out += static_cast<char>(cp);
        i += n;
    }
    return out;
}

// Seconds to whole microseconds: 0.5 becomes 500000. Rounding matters, because a product that
// lands just under a whole number would lose a microsecond if truncated.
Micros micros(const Json &v) { return static_cast<Micros>(std::llround(v.get<double>() * 1e6)); }

// Turns a name back into its number by trying namer on 0 to last and taking the first match, so
// reader and writer share one table of names.
int named(const std::string &name, std::string (*namer)(int), int last)
{
    for (int i = 0; i <= last; ++i)
        if (namer(i) == name)
            return i;
    // A name the writer's system had and this one lacks: written as its number.
    std::size_t at = name.find_first_of("0123456789");
    // Parsing starts at the first digit, so a name ending in "70" that matched nothing gives 70.
    if (at != std::string::npos)
        return std::stoi(name.substr(at));
    throw std::runtime_error("an unknown name '" + name + "'");
}

// 64 and 200 only end the search by name; a number beyond them still comes back if its name
// carries it in digits.
int signal_of(const Json &v) { return named(v.get<std::string>(), signal_name, 64); }
int errno_of(const Json &v) { return named(v.get<std::string>(), errno_name, 200); }

// The presence of code_key alone tells an exit from a death by signal. With neither that key nor
// "signal", at() throws and the line is refused.
Ending ending_of(const Json &j, const char *code_key)
{
    Ending end;
    if (j.contains(code_key)) {
        end.code = j.at(code_key).get<int>();
    } else {
        end.exited = false;
        end.signal = signal_of(j.at("signal"));
        end.core = j.value("core", false);
    }
    return end;
}

// Only the values listed in all are recognised, so a new enumerator must also be added to the list
// at the call.
template <typename E>
E one_of(const std::string &name, const char *(*namer)(E), std::initializer_list<E> all)
{
    for (E e : all)
        if (name == namer(e))
            return e;
    throw std::runtime_error("an unknown word '" + name + "'");
}

// The writer leaves the key out when nothing was held, so a missing key leaves buffered empty.
void held(Event &e, const Json &j, const char *key)
{
    if (!j.contains(key))
        return;
    for (auto it = j.at(key).begin(); it != j.at(key).end(); ++it) {
        std::string data = utf8_to_latin1(it.value().get<std::string>());
        e.buffered.push_back({it.key(), static_cast<long long>(data.size()), data});
    }
}

// Keys read with at() are required and throw when missing; those read with value() are ones the
// line may omit, and take the default given.
Event event_of(const Json &j)
{
    using K = Event::Kind;
    Event e;
    e.t = micros(j.at("t"));
    e.pid = j.at("pid").get<pid_t>();
    // The writer omits a tid that equals the pid.
    e.tid = j.value("tid", e.pid);
    e.life = j.value("life", 0u);
    auto kind = kind_named(j.at("event").get<std::string>());
    if (!kind)
        throw std::runtime_error("an unknown event '" + j.at("event").get<std::string>() + "'");
    e.kind = *kind;
    e.ok = j.value("ok", true);
    // Write and Wait lines carry no "ok", so there the error alone marks the failure. This must
    // come before the switch, where Wait depends on ok.
    if (j.contains("error")) {
        e.ok = false;
        e.error = errno_of(j.at("error"));
    }
    switch (e.kind) {
    case K::Exec:
        // The writer nulls path and argv together, so testing path covers both.
        e.unread = j.at("path").is_null();
        if (!e.unread) {
            e.path = j.at("path").get<std::string>();
            e.argv = j.at("argv").get<std::vector<std::string>>();
        }
        held(e, j, "discarded");
        e.stdio = j.value("stdio", false);
        break;
    case K::Fork:
        e.child = j.value("child", 0);
        e.child_life = j.value("child_life", 0u);
        e.fork_kind = one_of<ForkKind>(j.at("kind").get<std::string>(), fork_kind_name,
                                       {ForkKind::Fork, ForkKind::Vfork, ForkKind::Clone, ForkKind::Thread});
        // Absent for a thread or a failed fork, null when the parent was 0; either way parent
        // keeps its default.
        if (j.contains("parent") && !j.at("parent").is_null())
            e.parent = j.at("parent").get<pid_t>();
        held(e, j, "buffered");
        break;
    case K::Write:
        e.fd = j.at("fd").get<int>();
        e.to = j.at("to").is_null() ? Sink::Unknown
                                    : one_of<Sink>(j.at("to").get<std::string>(), sink_name,
                                                   {Sink::Tty, Sink::Pipe, Sink::File, Sink::Socket, Sink::Other});
        e.bytes = j.at("bytes").get<long long>();
        e.unread = j.at("data").is_null();
        if (!e.unread)
            e.data = utf8_to_latin1(j.at("data").get<std::string>());
        e.result_known = j.value("result_known", true);
        e.dropped = j.value("dropped", false);
        e.stream = j.value("stream", "");
        break;
    case K::Send:
        e.target = j.at("target").get<long long>();
        e.signal = signal_of(j.at("signal"));
        break;
    case K::Signal:
    case K::Disposition:
        e.signal = signal_of(j.at("signal"));
        e.action = one_of<Action>(j.at("action").get<std::string>(), action_name,
                                  {Action::Handler, Action::Ignore, Action::Default});
        // Disposition shares this case but is written without "from".
        if (j.contains("from") && !j.at("from").is_null())
            e.from = j.at("from").get<pid_t>();
        break;
    case K::Block:
        e.call = j.at("call").get<std::string>();
        e.end = micros(j.at("end"));
        e.interrupted = j.value("interrupted", false);
        // Each entry is a pair of seconds: [0.5,0.75] becomes a span from 500000 to 750000.
        for (const Json &s : j.value("stopped", Json::array()))
            e.stopped.push_back({micros(s.at(0)), micros(s.at(1))});
        break;
    case K::Wait:
        if (e.ok) {
            e.child = j.at("child").is_null() ? 0 : j.at("child").get<pid_t>();
            e.child_life = j.value("child_life", 0u);
            e.status = ending_of(j.at("status"), "exit");
        }
        break;
    case K::Exit:
        // An exit's code or signal sits among the event's own keys, not in a nested "status" as
        // for Wait.
        e.status = ending_of(j, "code");
        held(e, j, "lost");
        break;
    case K::Buffer:
        e.stream = j.at("stream").get<std::string>();
        e.data = utf8_to_latin1(j.at("data").get<std::string>());
        // The line has no byte count for this kind, so it is taken from the decoded data, where
        // one byte may have been two in the text.
        e.bytes = static_cast<long long>(e.data.size());
        e.held = j.at("held").get<long long>();
        e.size = j.at("size").get<long long>();
        e.mode = j.at("mode").get<std::string>();
        e.dropped = j.value("dropped", false);
        break;
    }
    return e;
}

}  // namespace

Run read_json_lines(std::istream &in)
{
    Run run;
    std::string text;
    // Blank lines are skipped but still counted, so the number in an error matches the input. The
    // first bad line ends the whole reading.
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        if (text.empty())
            continue;
        try {
            run.events.push_back(event_of(Json::parse(text)));
        } catch (const std::exception &e) {
            // The library's messages begin with its own code: "[json.exception.parse_error.101] ".
            std::string what = e.what();
            if (what.starts_with("[json.exception") && what.find("] ") != std::string::npos)
                what.erase(0, what.find("] ") + 2);
            throw std::runtime_error("line " + std::to_string(number) + ": " + what);
        }
    }
    // getline also stops on a read error, and without this test a run cut short would pass for a
    // complete one.
    if (in.bad())
        throw std::runtime_error("could not be read");
    if (run.events.empty())
        throw std::runtime_error("holds no events");
    // The first event is the command's process; its first program is the command.
    run.root = run.events.front().pid;
    for (const Event &e : run.events) {
        // A block is stamped with its start, so its end can lie past the last event's t: a block
        // from 1000000 to 3000000 gives 3000000 even if the last event is at 2500000.
        run.duration = std::max({run.duration, e.t, e.end});
        run.dropped += e.dropped;
        // A later process that got the root's number again has a nonzero life, and must not
        // replace the command's status.
        if (e.pid == run.root && e.life == 0) {
            if (e.kind == Event::Kind::Exec && run.command.empty() && !e.unread)
                run.command = e.argv.empty() ? std::vector<std::string>{e.path} : e.argv;
            if (e.kind == Event::Kind::Exit)
                run.status = e.status;
        }
    }
    return run;
}

}  // namespace lifeline
