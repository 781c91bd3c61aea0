// How every output words the events: one phrase for each kind of event, and the
// pieces they share (durations, endings, quoted bytes, "pid/tid").
#pragma once

#include "record/event.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lifeline {

// How a process ended: "exit 0", "killed by SIGSEGV (core dumped)".
std::string ending_words(const Ending &end);
// A length of time: 850 µs, 2.047 ms, 301.2 ms, 5.000 s ("us" in plain ASCII).
std::string duration_words(Micros us, bool utf8 = true);

// Bytes between double quotes, with control bytes as C escapes ("Hello 1 \n"). With
// `utf8`, valid UTF-8 characters are shown as themselves; otherwise every byte
// outside printable ASCII is escaped.
std::string quoted(std::string_view bytes, bool utf8 = true);
// A write's text quoted, at most `columns` wide, ending in `more` instead of the
// closing quote when it was cut or not all of it was kept.
std::string quoted_write(const Event &e, std::size_t columns, bool utf8 = true, std::string_view more = "…");

// The length of the valid UTF-8 character at `i` (its code point in `cp`), or 0.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t &cp);

// Columns that text takes on a terminal; a character the locale cannot measure takes one.
std::size_t columns(std::string_view text);
// The longest start of `text` that fits in `width` columns.
std::string_view fitting(std::string_view text, std::size_t width);

inline std::string base_name(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "4242", or "4242/4243" for a thread other than its process's first.
std::string who(const Event &e);
// A send's target: "4242", "its group", "group 7", "every process".
std::string target_words(long long target);

// An event in words: `text` for a row or a tooltip, `brief` for a label beside a
// mark. A write's bytes are in neither: each output quotes as many as it has room for
// (see quoted_write), after `text` or `brief`.
struct Words {
    enum class Tone { Plain, Program, Failure, Signal, Quiet };
    Tone tone = Tone::Plain;
    std::string text;
    std::string brief;
};
// `utf8`: the arrows and the micro sign as UTF-8, else as ASCII. An open Block is
// its start ("blocked in nanosleep"), a closed one its end.
Words words(const Event &e, bool open = false, bool utf8 = true);

// What the stdio buffers held at a fork, exec or exit, in words, with the bytes quoted
// (at most `columns` wide each): "copies 9 bytes of stdout's buffer "Hello 1 \n"",
// "throws away ...", "loses ..."; empty when nothing was held.
std::string held_words(const Event &e, std::size_t columns = 24, bool utf8 = true, std::string_view more = "…");

// The kind of event of a name that kind_name() gives.
std::optional<Event::Kind> kind_named(std::string_view name);

// A search through PATH: the failed attempts of one program name, one after another
// in one thread, and the exec that ended it. `next` continues the search of `failed`.
bool continues_search(const Event &failed, const Event &next);
// The search as one event: `tried` attempts failed with `errors` (each error once)
// before `last`, which ran the program or failed too.
Words search_words(const Event &last, std::size_t tried, const std::vector<int> &errors, bool utf8 = true);

}  // namespace lifeline
