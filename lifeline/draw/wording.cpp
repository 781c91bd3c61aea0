#include "draw/wording.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwchar>

namespace lifeline {

namespace {

// Characters that would change how the rest of a line shows: the bidirectional
// overrides and isolates, and the invisible joiners and marks.
bool invisible_control(char32_t cp)
{
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
           cp == 0xFEFF;
}

// One byte as it appears between the quotes; `next` is the byte after it, or -1.
std::string escape(unsigned char c, int next)
{
    switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\0':
        if (next < '0' || next > '7')
            return "\\0";
        break;
    default:
        if (c >= 0x20 && c < 0x7f)
            return std::string(1, static_cast<char>(c));
    }
    // Before a digit that would read as part of it, "\0" or "\xNN" would be a longer
    // escape; three octal digits are never read further.
    char code[5];
    std::snprintf(code, sizeof code, std::isxdigit(next) ? "\\%03o" : "\\x%02x", c);
    return code;
}

// The piece of quoted text for the character at `i`, and its length in bytes.
std::string piece(std::string_view bytes, std::size_t i, bool utf8, std::size_t &length)
{
    char32_t cp = 0;
    if (utf8 && static_cast<unsigned char>(bytes[i]) >= 0x80) {
        std::size_t n = utf8_at(bytes, i, cp);
        // C1 controls and the invisible ones stay escaped, byte by byte.
        if (n > 0 && cp >= 0xA0 && !invisible_control(cp)) {
            length = n;
            return std::string(bytes.substr(i, n));
        }
    }
    length = 1;
    const int next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : -1;
    return escape(static_cast<unsigned char>(bytes[i]), next);
}

std::string count_words(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string error_list(const std::vector<int> &errors)
{
    std::string out;
    for (int e : errors)
        out += (out.empty() ? "" : ", ") + errno_name(e);
    return out;
}

// A path or argument is the command's own text: quoted where it could upset the terminal.
std::string shown_path(const std::string &path, bool utf8)
{
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '"' && c != '\\';
    });
    return plain ? path : quoted(path, utf8);
}

// The arguments after the program's name, after how many of them were kept when
// their text was cut; nothing when there are none.
std::string arguments(const Event &e, bool utf8)
{
    std::string w;
    if (e.argc > e.argv.size()) {
        w = " (" + std::to_string(e.argv.size()) + " of " + count_words(e.argc, "argument", "arguments") + " kept)";
    }
    if (e.argv.size() < 2)
        return w;
    w += " [";
    for (std::size_t i = 1; i < e.argv.size(); ++i)
        w += (i > 1 ? ", " : "") + quoted(e.argv[i], utf8);
    return w + "]";
}

// The program as the exec asked for it, by the last part of its name (argv[0], else
// the path): where it was found is in the JSON Lines, the trace and the SVG. The
// path follows where its file has another name.
std::string program_words(const Event &e, bool utf8)
{
    std::string name = e.argv.empty() ? "" : base_name(e.argv[0]);
    if (name.empty())
        name = base_name(e.path);
    std::string w = shown_path(name, utf8);
    if (base_name(e.path) != name)
        w += " (" + shown_path(e.path, utf8) + ")";
    return w;
}

// Bytes of a buffer quoted at a split, an exec or an end: whole, as in a write's row.
constexpr std::size_t kHeldColumns = 240;

// What an exec's row says of the new program besides its arguments: the privileges it
// runs without, and why its stdio buffers are not shown. Each begins with a space.
std::string exec_notes(const Event &e)
{
    std::string w;
    if (!e.not_granted.empty()) {
        w += " (traced, so without its ";
        for (std::size_t i = 0; i < e.not_granted.size(); ++i)
            w += (i == 0 ? "" : i + 1 == e.not_granted.size() ? " and " : ", ") + e.not_granted[i];
        w += ")";
    }
    if (!e.stdio_reason.empty())
        w += " (stdio buffers not visible: " + e.stdio_reason + ")";
    return w;
}

}  // namespace

std::size_t utf8_at(std::string_view s, std::size_t i, char32_t &cp)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::size_t columns(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_at(text, i, cp);
        if (len == 0) {
            ++n;
            ++i;
            continue;
        }
        int w = cp < 0x80 ? 1 : ::wcwidth(static_cast<wchar_t>(cp));
        n += w < 0 ? 1 : static_cast<std::size_t>(w);
        i += len;
    }
    return n;
}

std::string_view fitting(std::string_view text, std::size_t width)
{
    std::size_t used = 0, i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t len = std::max<std::size_t>(utf8_at(text, i, cp), 1);
        std::size_t w = columns(text.substr(i, len));
        if (used + w > width)
            break;
        used += w;
        i += len;
    }
    return text.substr(0, i);
}

std::string ending_words(const Ending &end)
{
    if (end.exited)
        return "exit " + std::to_string(end.code);
    return "killed by " + signal_name(end.signal) + (end.core ? " (core dumped)" : "");
}

std::string duration_words(Micros us, bool utf8)
{
    if (us < 1000)
        return std::to_string(std::max<Micros>(us, 0)) + (utf8 ? " µs" : " us");
    // Four significant digits, in milliseconds below a second and seconds from there on.
    const bool ms = us < 999950;
    Micros step = ms ? 1 : 1000;  // microseconds in the last digit of three decimals
    int decimals = 3;
    Micros q = (us + step / 2) / step;
    while (q >= 10000 && decimals > 0) {
        step *= 10;
        --decimals;
        q = (us + step / 2) / step;
    }
    long long scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    char digits[48];
    if (decimals > 0)
        std::snprintf(digits, sizeof digits, "%lld.%0*lld", static_cast<long long>(q) / scale, decimals,
                      static_cast<long long>(q) % scale);
    else
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(q));
    return std::string(digits) + (ms ? " ms" : " s");
}

std::string quoted(std::string_view bytes, bool utf8)
{
    std::string out = "\"";
    for (std::size_t i = 0, n = 0; i < bytes.size(); i += n)
        out += piece(bytes, i, utf8, n);
    return out + '"';
}

std::string quoted_write(const Event &e, std::size_t width, bool utf8, std::string_view more)
{
    if (e.dropped)
        return "(text not kept)";
    if (e.unread)
        return "(not readable)";
    if (e.source_fd >= 0 && e.bytes > 0)  // moved between descriptors, never in the caller's memory
        return "(text not seen)";
    const bool all_kept = static_cast<long long>(e.data.size()) >= e.bytes;
    const std::size_t more_width = columns(more);
    std::string text = "\"";
    std::size_t used = 1;
    for (std::size_t i = 0, n = 0; i < e.data.size(); i += n) {
        std::string p = piece(e.data, i, utf8, n);
        const bool last = i + n == e.data.size() && all_kept;
        const std::size_t reserve = last ? 1 : more_width;  // the closing quote, or the mark
        const std::size_t w = columns(p);
        if (used + w + reserve > width)
            return text + std::string(more);
        text += p;
        used += w;
    }
    return all_kept ? text + '"' : text + std::string(more);
}

std::string who(const Event &e)
{
    std::string w = std::to_string(e.pid);
    if (e.tid != 0 && e.tid != e.pid) {
        w += '/';
        w += std::to_string(e.tid);
    }
    return w;
}

std::string target_words(long long target)
{
    if (target == 0)
        return "its group";
    if (target == -1)
        return "every process";
    if (target < 0)
        return "group " + std::to_string(-target);
    return std::to_string(target);
}

std::string held_words(const Event &e, std::size_t width, bool utf8, std::string_view more)
{
    using K = Event::Kind;
    if (e.buffered.empty() || (e.kind != K::Fork && e.kind != K::Exec && e.kind != K::Exit && e.kind != K::Write))
        return "";
    std::string w = e.kind == K::Fork ? "copies " : e.kind == K::Exec ? "throws away " : "loses ";
    for (std::size_t i = 0; i < e.buffered.size(); ++i) {
        const Event::Held &h = e.buffered[i];
        Event text;
        text.data = h.data;
        text.bytes = h.bytes;
        if (i != 0)
            w += " and ";
        w += count_words(static_cast<std::size_t>(h.bytes), "byte", "bytes") + " of " + h.stream + "'s buffer " +
             quoted_write(text, width, utf8, more);
    }
    return w;
}

Words words(const Event &e, bool open, bool utf8)
{
    using K = Event::Kind;
    using T = Words::Tone;
    const std::string to = utf8 ? " → " : " -> ";
    const std::string failed = e.ok ? "" : " failed: " + errno_name(e.error);
    switch (e.kind) {
    case K::Exec: {
        const std::string notes = e.ok ? exec_notes(e) : "";
        if (e.unread)
            return {e.ok ? T::Program : T::Failure, "exec (not readable)" + failed + notes, "exec (not readable)" + failed};
        if (!e.ok)
            return {T::Failure, "exec " + shown_path(e.path, utf8) + failed, "exec " + base_name(e.path) + failed};
        // What it throws away is the lesson of the row: before the arguments, which may be long.
        const std::string held = held_words(e, kHeldColumns, utf8);
        return {T::Program, "exec " + program_words(e, utf8) + (held.empty() ? "" : " " + held) + notes + arguments(e, utf8),
                "exec " + base_name(e.path)};
    }
    case K::Fork: {
        const bool thread = e.fork_kind == ForkKind::Thread;
        const std::string kind = thread ? "new thread" : fork_kind_name(e.fork_kind);
        if (!e.ok)
            return {T::Failure, kind + failed, kind + failed};
        std::string w = kind + (thread ? " " : to) + std::to_string(e.child);
        const std::string held = held_words(e, kHeldColumns, utf8);
        return {T::Plain, held.empty() ? w : w + ", " + held, w};
    }
    case K::Write: {
        // Built by appending: a long run has a row like this for nearly every event.
        const std::string call = e.call.empty() ? "write" : e.call;
        std::string head = call;
        head += " fd ";
        head += std::to_string(e.fd);
        head += ' ';
        head += sink_name(e.to);
        if (!e.result_known)
            return {T::Failure, head + " result unknown", call + " result unknown"};
        // A stream's buffer that failed to go out went with the failure.
        if ((!e.ok || e.bytes < 0) && !e.stream.empty()) {
            const std::string held = held_words(e, 24, utf8);
            return {T::Failure,
                    e.stream + " flush failed: " + head.substr(6) + " " + errno_name(e.error) +
                        (held.empty() ? "" : ", " + held),
                    e.stream + " flush failed: " + errno_name(e.error)};
        }
        if (!e.ok || e.bytes < 0)
            return {T::Failure, head + " failed: " + errno_name(e.error), call + " failed: " + errno_name(e.error)};
        head += ' ';
        head += std::to_string(e.bytes);
        head += e.bytes == 1 ? " byte" : " bytes";
        if (e.source_fd >= 0) {
            head += " from fd ";
            head += std::to_string(e.source_fd);
            head += ' ';
            head += sink_name(e.source);
        }
        // A stream's buffer written out, said first: the row's bytes may be cut.
        if (!e.stream.empty())
            return {T::Plain, e.stream + " flushed: " + head.substr(6), e.stream + " flushed"};
        return {T::Plain, std::move(head), call};
    }
    case K::Send: {
        const std::string sig = e.signal == 0 ? "0 (probe)" : signal_name(e.signal);
        std::string w = "send " + sig + to + target_words(e.target) + failed;
        return {e.ok ? T::Signal : T::Failure, w, w};
    }
    case K::Signal: {
        std::string from = e.from ? " from " + std::to_string(*e.from) : "";
        return {T::Signal, "signal " + signal_name(e.signal) + from + to + action_name(e.action),
                signal_name(e.signal) + to + action_name(e.action)};
    }
    case K::Disposition:
        return {T::Plain, "disposition " + signal_name(e.signal) + to + action_name(e.action),
                signal_name(e.signal) + to + action_name(e.action)};
    case K::Block: {
        if (open || e.end < 0)
            return {T::Quiet, "blocked in " + e.call, e.call};
        std::string w = e.call +
                        (e.by_exec ? " ended by exec after " : e.interrupted ? " interrupted after " : " returned after ") +
                        duration_words(e.end - e.t, utf8);
        // A group-stop in the middle: the call went on after it.
        if (!e.stopped.empty()) {
            Micros stopped = 0;
            for (const Span &s : e.stopped)
                stopped += s.to - s.from;
            w += ", stopped " + duration_words(stopped, utf8);
            if (e.stopped.size() > 1)
                w += " in " + std::to_string(e.stopped.size()) + " stops";
        }
        return {T::Quiet, w, e.call};
    }
    case K::Wait:
        if (!e.ok)
            return {T::Failure, "wait" + failed, "wait" + failed};
        if (e.child <= 0)
            return {T::Plain, "wait collected none", "wait"};
        return {T::Plain, "wait collected " + std::to_string(e.child) + ": " + ending_words(e.status),
                "wait " + std::to_string(e.child) + ": " + ending_words(e.status)};
    case K::Buffer: {
        // The bytes are quoted after the words, as a write's.
        std::string full = e.mode == "line" ? ", line-buffered" : e.mode == "none" ? ", unbuffered" : "";
        return {T::Quiet,
                e.stream + "'s buffer takes " + count_words(static_cast<std::size_t>(e.bytes), "byte", "bytes") +
                    ", now " + std::to_string(e.held) + " of " + std::to_string(e.size) + full,
                e.stream + " holds " + std::to_string(e.held)};
    }
    case K::Exit:
        break;
    }
    std::string w = ending_words(e.status);
    const std::string held = held_words(e, kHeldColumns, utf8);
    std::string text = held.empty() ? w : w + ", " + held;
    if (!e.stdio_reason.empty())
        text += " (stdio buffers not visible: " + e.stdio_reason + ")";
    return {e.status.exited ? T::Plain : T::Failure, text, w};
}

std::optional<Event::Kind> kind_named(std::string_view name)
{
    using K = Event::Kind;
    for (K k : {K::Exec, K::Fork, K::Write, K::Send, K::Signal, K::Disposition, K::Block, K::Wait, K::Exit, K::Buffer})
        if (name == kind_name(k))
            return k;
    return std::nullopt;
}

bool continues_search(const Event &failed, const Event &next)
{
    // Attempts that could not be read could be any programs: each is its own.
    return failed.kind == Event::Kind::Exec && !failed.ok && next.kind == Event::Kind::Exec && !failed.unread &&
           !next.unread && next.pid == failed.pid && next.tid == failed.tid && base_name(next.path) == base_name(failed.path) && next.argv == failed.argv;
}

Words search_words(const Event &last, std::size_t tried, const std::vector<int> &errors, bool utf8)
{
    const std::string name = shown_path(base_name(last.path), utf8);
    if (last.ok) {
        std::string dirs = count_words(tried, "directory", "directories");
        const std::string held = held_words(last, kHeldColumns, utf8), notes = exec_notes(last);
        std::string dir = last.path.substr(0, last.path.find_last_of('/') + 1);
        if (dir.size() > 1)
            dir.pop_back();
        return {Words::Tone::Program,
                "exec " + name + (held.empty() ? "" : " " + held) + notes + (held.empty() && notes.empty() ? ": " : "; ") +
                    dirs + " of PATH tried, found in " + shown_path(dir, utf8) + arguments(last, utf8),
                "exec " + name + " (" + dirs + " tried)"};
    }
    std::vector<int> all = errors;
    if (std::find(all.begin(), all.end(), last.error) == all.end())
        all.push_back(last.error);
    return {Words::Tone::Failure,
            "exec " + name + " failed: " + count_words(tried + 1, "directory", "directories") + " of PATH tried: " +
                error_list(all),
            "exec " + name + " failed: " + errno_name(last.error)};
}

}  // namespace lifeline
