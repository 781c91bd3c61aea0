/*
 * Breaks coloured text into rows of limited width without dropping a character. wrap() returns
 * early when everything fits on one row; otherwise it takes each segment word by word, and goes
 * through a word wider than a row in the steps unit() gives. On that longer path put and next_row
 * make every change to the rows, which keeps `used` equal to the width of the last one.
 */
#include "draw/picture_rows.h"

#include "draw/wording.h"

#include <cctype>
#include <string_view>

namespace lifeline::picture {

namespace {

// The length in bytes of the character or escape at `i`.
std::size_t unit(std::string_view s, std::size_t i)
{
    if (s[i] == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == 'x')
            return std::min<std::size_t>(4, s.size() - i);
        // A numeric escape takes three digits at most: \033 gives 4 bytes, while \n stays at 2.
        std::size_t n = 2;
        while (std::isdigit(static_cast<unsigned char>(s[i + 1])) && n < 4 && i + n < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + n])))
            ++n;
        return n;
    }
    char32_t cp = 0;
    return std::max<std::size_t>(utf8_at(s, i, cp), 1);
}

}  // namespace

std::vector<std::vector<Segment>> wrap(const std::vector<Segment> &segments, std::size_t width)
{
    width = std::max<std::size_t>(width, 1);
    std::vector<std::vector<Segment>> rows(1);
    std::size_t used = 0;
    auto put = [&](std::string_view text, const char *colour) {
        std::vector<Segment> &row = rows.back();
        // Colours are compared as pointers, so neighbours join only when they share the same one.
        if (row.empty() || row.back().colour != colour)
            row.push_back({"", colour});
        row.back().text += text;
        used += columns(text);
    };
    auto next_row = [&] {
        rows.emplace_back();
        used = 0;
    };
    // Most rows fit whole: one row of the segments, those of one colour joined.
    std::size_t total = 0;
    for (const Segment &s : segments)
        total += columns(s.text);
    if (total <= width) {
        std::vector<Segment> &row = rows.back();
        for (const Segment &s : segments) {
            if (s.text.empty())
                continue;
            if (row.empty() || row.back().colour != s.colour)
                row.push_back(s);
            else
                row.back().text += s.text;
        }
        return rows;
    }
    for (const Segment &s : segments) {
        std::string_view text = s.text;
        while (!text.empty()) {
            // A word and the spaces after it, with any short words after those ("1.000 s",
            // "-> zombie" stay on one row).
            auto word_end = [&](std::size_t from) {
                std::size_t e = text.find(' ', from);
                e = e == std::string_view::npos ? text.size() : text.find_first_not_of(' ', e);
                return e == std::string_view::npos ? text.size() : e;
            };
            std::size_t end = word_end(0);
            // In "1.000 s" the first word ends at 6 and the "s" after it is one column wide, so it
            // is taken along. A next word of three columns or more ends the run.
            for (std::size_t next; end < text.size(); end = next) {
                next = word_end(end);
                const std::string_view after = text.substr(end, next - end);
                if (columns(after.substr(0, after.find(' '))) > 2)
                    break;
            }
            const std::string_view word = text.substr(0, end);
            const std::size_t w = columns(word);
            // Trailing spaces count towards the width: with 4 columns left, "abcd " moves to the
            // next row.
            if (used + w <= width) {
                put(word, s.colour);
            } else if (used > 0 && w <= width) {
                next_row();
                put(word, s.colour);
            } else {
                // Longer than a row: character by character.
                for (std::size_t i = 0; i < word.size();) {
                    const std::size_t n = unit(word, i);
                    const std::string_view u = word.substr(i, n);
                    // An empty row takes a unit of whatever width; without the check on `used`, a
                    // unit wider than the row would leave an empty row before it.
                    if (used + columns(u) > width && used > 0)
                        next_row();
                    put(u, s.colour);
                    i += n;
                }
            }
            text.remove_prefix(end);
        }
    }
    return rows;
}

}  // namespace lifeline::picture
