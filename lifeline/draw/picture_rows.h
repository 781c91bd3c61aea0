// A row's words laid out in the columns left of the lanes: whole, onto as many rows
// as they need, so that no text is cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lifeline::picture {

struct Segment {
    std::string text;
    const char *colour = nullptr;
};

// The segments in rows of at most `width` columns (at least 1): broken after a
// space where a row can end there, the space kept at the end of the upper row, else
// between characters, never inside an escape ("\n", "\x1b"). Joined, the rows'
// texts are the segments' text.
std::vector<std::vector<Segment>> wrap(const std::vector<Segment> &segments, std::size_t width);

}  // namespace lifeline::picture
