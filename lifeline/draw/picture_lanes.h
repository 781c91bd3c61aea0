// The picture's lanes: which column each process's lane takes, the marks drawn in
// them on a row, and the lines between them. Lanes beyond what the width lets the
// picture have share its last column, marked as folded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <sys/types.h>
#include <vector>

namespace lifeline::picture {

struct Glyphs {
    const char *running, *blocked, *zombie, *node;
    const char *line, *cross;  // a connector between lanes, and one crossing a running lane
    // Where a connector meets the other lane; [0] when that lane is left of the row's own, [1] right.
    const char *opens[2];   // a forked child's lane begins
    const char *closes[2];  // a collected child's lane ends
    const char *joins[2];   // a lane that goes on: a signal's sender
    const char *arrow[2];   // a signal arriving
    const char *more;
    const char *folded;     // the last column, holding more lanes than one
};

inline constexpr Glyphs kUtf8{"│", "┆", "z", "●", "─", "┼", {"╭", "╮"}, {"╰", "╯"}, {"├", "┤"}, {"►", "◄"}, "…", "⋮"};
inline constexpr Glyphs kAscii{"|", ":", "z", "*", "-", "|", {".", "."}, {"'", "'"}, {"+", "+"}, {">", "<"}, "...", "#"};

// A lane's colour follows its column, in hues the words do not use.
const char *lane_colour(int column);

struct Lane {
    int column = 0;            // where it would be with room for every lane
    bool ended = false;        // exited: a zombie until collected
    std::set<pid_t> threads;
    std::set<pid_t> blocked;   // threads inside a blocking call
};

struct Cell {
    const char *glyph = " ";
    const char *colour = nullptr;
};

class Lanes {
public:
    // `most`: the columns the picture may give lanes, at least 2.
    Lanes(const Glyphs &g, std::size_t most) : g_(g), most_(std::max<std::size_t>(most, 2)) {}

    // A lane beside the lane at `near`, or the first free one when `near` is -1.
    Lane &open(std::size_t p, pid_t pid, int near);
    void close(std::size_t p);
    Lane *find(std::size_t p);
    bool had(std::size_t p) const { return had_.count(p) != 0; }

    // Where a lane's column is drawn: the last one for every lane past it.
    int shown(int column) const { return std::min(column, static_cast<int>(most_) - 1); }
    const char *mark(const Lane &l) const;
    // More than one lane is in the last column now.
    bool folded() const;
    // The row as the lanes stand, `least` columns at least.
    std::vector<Cell> cells(std::size_t least) const;
    // How many columns that row has.
    std::size_t width(std::size_t least) const { return std::min(std::max(columns_.size(), least), most_); }
    // A line from the row's own lane to `other`'s, ending there in `ends`.
    void connect(std::vector<Cell> &cells, const Lane &own, const Lane &other, const char *const ends[2],
                 bool arrow) const;

private:
    int free_column(int near);

    const Glyphs &g_;
    std::size_t most_;
    std::map<std::size_t, Lane> open_;  // every process with an open lane
    std::vector<std::size_t> columns_;  // the process in each column, SIZE_MAX when free
    std::set<std::size_t> had_;         // processes that had a lane
};

}  // namespace lifeline::picture
