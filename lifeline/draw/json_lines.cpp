// JSON Lines: one object an event, keys in a fixed order, in the run's time order.
#include "draw/json_shared.h"
#include "draw/outputs.h"

#include <charconv>

namespace lifeline {

namespace {

// Each byte becomes the character of the same code point, so any bytes, not only
// valid UTF-8, come back exactly from the string's code points.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What the streams held, as an object from stream name to bytes; none when empty.
void held(Json &j, const char *key, const Event &e)
{
    if (e.buffered.empty())
        return;
    Json o = Json::object();
    for (const Event::Held &h : e.buffered)
        o[h.stream] = latin1_to_utf8(h.data);
    j[key] = std::move(o);
}

Json line(const Event &e)
{
    Json j;
    j["t"] = seconds(e.t);
    j["pid"] = e.pid;
    j["event"] = kind_name(e.kind);
    if (e.tid != 0 && e.tid != e.pid)
        j["tid"] = e.tid;
    // Only for a number that came back: its processes are told apart by it.
    if (e.life != 0)
        j["life"] = e.life;
    auto error = [&] {
        if (!e.ok)
            j["error"] = errno_name(e.error);
    };
    switch (e.kind) {
    case Event::Kind::Exec:
        // null: could not be read.
        j["path"] = e.unread ? Json(nullptr) : Json(e.path);
        j["argv"] = e.unread ? Json(nullptr) : Json(e.argv);
        // Only when argv holds fewer: their text passed the bound kept of it.
        if (!e.unread && e.argc > e.argv.size())
            j["argc"] = e.argc;
        j["ok"] = e.ok;
        error();
        if (e.ok) {
            held(j, "discarded", e);
            j["stdio"] = e.stdio;
            if (!e.stdio_reason.empty())
                j["stdio_reason"] = e.stdio_reason;
            if (!e.not_granted.empty())
                j["not_granted"] = e.not_granted;
        }
        break;
    case Event::Kind::Fork:
        if (e.ok)
            j["child"] = e.child;
        if (e.ok && e.child_life != 0)
            j["child_life"] = e.child_life;
        if (e.ok && e.fork_kind != ForkKind::Thread)
            j["parent"] = e.parent != 0 ? Json(e.parent) : Json(nullptr);
        j["kind"] = fork_kind_name(e.fork_kind);
        j["ok"] = e.ok;
        error();
        held(j, "buffered", e);
        break;
    case Event::Kind::Write:
        j["fd"] = e.fd;
        j["to"] = e.to == Sink::Unknown ? Json(nullptr) : Json(sink_name(e.to));
        j["bytes"] = e.ok ? e.bytes : -1;
        error();
        // null also for bytes moved from another descriptor: they were in no memory of the caller's.
        j["data"] = e.unread || e.source_fd >= 0 ? Json(nullptr) : Json(latin1_to_utf8(e.data));
        j["result_known"] = e.result_known;
        if (!e.call.empty())
            j["call"] = e.call;
        if (e.source_fd >= 0) {
            j["source_fd"] = e.source_fd;
            j["source"] = e.source == Sink::Unknown ? Json(nullptr) : Json(sink_name(e.source));
        }
        if (e.dropped)
            j["dropped"] = true;
        if (!e.stream.empty())
            j["stream"] = e.stream;
        held(j, "lost", e);
        break;
    case Event::Kind::Send:
        j["target"] = e.target;
        j["signal"] = signal_name(e.signal);
        j["ok"] = e.ok;
        error();
        break;
    case Event::Kind::Signal:
        j["signal"] = signal_name(e.signal);
        j["from"] = e.from ? Json(*e.from) : Json(nullptr);
        j["action"] = action_name(e.action);
        break;
    case Event::Kind::Disposition:
        j["signal"] = signal_name(e.signal);
        j["action"] = action_name(e.action);
        break;
    case Event::Kind::Block:
        j["call"] = e.call;
        j["end"] = seconds(e.end);
        j["interrupted"] = e.interrupted;
        if (e.by_exec)
            j["by_exec"] = true;
        j["stopped"] = Json::array();
        for (const Span &s : e.stopped)
            j["stopped"].push_back(Json::array({seconds(s.from), seconds(s.to)}));
        break;
    case Event::Kind::Wait:
        if (!e.ok) {
            error();
        } else {
            // A child of 0: collected, but no traced process by that number.
            j["child"] = e.child > 0 ? Json(e.child) : Json(nullptr);
            if (e.child > 0 && e.child_life != 0)
                j["child_life"] = e.child_life;
            j["status"] = ending_json(e.status, "exit");
        }
        break;
    case Event::Kind::Exit:
        j.update(ending_json(e.status, "code"));
        held(j, "lost", e);
        if (!e.stdio_reason.empty())
            j["stdio_reason"] = e.stdio_reason;
        break;
    case Event::Kind::Buffer:
        j["stream"] = e.stream;
        j["data"] = latin1_to_utf8(e.data);
        j["held"] = e.held;
        j["size"] = e.size;
        j["mode"] = e.mode;
        // Fewer bytes than entered: not kept (--keep-bytes), cut at the kept amount, or gone
        // before they were read.
        if (e.dropped)
            j["dropped"] = true;
        else if (static_cast<long long>(e.data.size()) < e.bytes)
            j["incomplete"] = true;
        break;
    }
    return j;
}

// A value as text. The times are written here, shortest and without an exponent
// ("0.01207", not "0.012070000000000001" nor "1.2e-05"); the rest as the library writes it.
void value(std::string &out, const Json &v)
{
    if (v.is_number_float()) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
        if (ec == std::errc())
            out.append(buf, end);
        else
            out += v.dump();
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
                out += ',';
            value(out, v[i]);
        }
        out += ']';
    } else {
        // Paths and arguments are bytes too: a name that is not UTF-8 is shown with
        // U+FFFD rather than making the whole line unwritable.
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

std::string text(const Json &j)
{
    std::string out = "{";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (out.size() > 1)
            out += ',';
        out += Json(it.key()).dump();
        out += ':';
        value(out, *it);
    }
    return out + '}';
}

}  // namespace

std::string json_line(const Event &e) { return text(line(e)); }

void write_json_lines(std::ostream &out, const Run &run)
{
    for (const Event &e : run.events)
        out << json_line(e) << '\n';
}

}  // namespace lifeline
