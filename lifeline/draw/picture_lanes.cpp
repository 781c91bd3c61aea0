/*
 * Gives each open process a column and turns the columns into a row of cells. open() takes a free
 * column and close() gives it back; in between, cells() puts the marks in a row and connect()
 * draws a line between two lanes over them. open_ and columns_ hold the same pairing from both
 * sides, so they must change together. There may be more columns than are drawn; shown() maps the
 * surplus onto the last one.
 */
#include "draw/picture_lanes.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace lifeline::picture {

namespace {

constexpr std::size_t kFree = SIZE_MAX;
// SGR parameters.
constexpr const char *kLaneColours[] = {"36", "35", "34", "96", "95", "94"};

}  // namespace

const char *lane_colour(int column)
{
    return kLaneColours[static_cast<std::size_t>(column) % std::size(kLaneColours)];
}

int Lanes::free_column(int near)
{
    // The nearest free column, right of `near` first, so a child lands beside its parent;
    // the columns that fit before any past them.
    const int n = static_cast<int>(columns_.size());
    // The first pass leaves out the last column drawn, which surplus lanes share: with most_ at 4
    // it accepts columns 0 to 2. A `near` of -1 makes the scan run upwards from column 0.
    for (bool fitting : {true, false}) {
        for (int d = 1; d < n + 1; ++d) {
            for (int c : {near + d, near - d}) {
                if (c >= 0 && c < n && columns_[static_cast<std::size_t>(c)] == kFree &&
                    (!fitting || c + 1 < static_cast<int>(most_)))
                    return c;
            }
        }
    }
    columns_.push_back(kFree);
    return n;
}

Lane &Lanes::open(std::size_t p, pid_t pid, int near)
{
    // The process must not have an open lane already, or its old column would stay taken.
    Lane &l = open_[p];
    l.column = free_column(near);
    columns_[static_cast<std::size_t>(l.column)] = p;
    l.threads.insert(pid);
    had_.insert(p);
    return l;
}

void Lanes::close(std::size_t p)
{
    auto it = open_.find(p);
    if (it == open_.end())
        return;
    columns_[static_cast<std::size_t>(it->second.column)] = kFree;
    open_.erase(it);
}

Lane *Lanes::find(std::size_t p)
{
    auto it = open_.find(p);
    return it == open_.end() ? nullptr : &it->second;
}

const char *Lanes::mark(const Lane &l) const
{
    if (l.ended)
        return g_.zombie;
    // One blocked thread of two still leaves the lane running; all of them must be blocked.
    if (!l.blocked.empty() && l.blocked.size() >= l.threads.size())
        return g_.blocked;
    return g_.running;
}

bool Lanes::folded() const
{
    int in_last = 0;
    for (std::size_t c = most_ - 1; c < columns_.size(); ++c)
        in_last += columns_[c] != kFree;
    return in_last > 1;
}

std::vector<Cell> Lanes::cells(std::size_t least) const
{
    const std::size_t n = width(least);
    // Even cells hold lanes and odd cells the gaps between them: column 3 is cell 6.
    std::vector<Cell> cells(n * 2);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c] == kFree)
            continue;
        const auto s = static_cast<std::size_t>(shown(static_cast<int>(c)));
        // A second lane in a column shown: the column holds more than one.
        const bool taken = std::string_view(cells[2 * s].glyph) != " ";
        cells[2 * s] = {taken ? g_.folded : mark(open_.at(columns_[c])), lane_colour(static_cast<int>(s))};
    }
    return cells;
}

void Lanes::connect(std::vector<Cell> &cells, const Lane &own_lane, const Lane &other_lane, const char *const ends[2],
                    bool arrow) const
{
    const int own = shown(own_lane.column), other = shown(other_lane.column);
    if (other == own)
        return;
    const int side = other > own ? 1 : 0;
    const char *colour = lane_colour(other);
    const int lo = std::min(own, other), hi = std::max(own, other);
    std::vector<bool> lane(static_cast<std::size_t>(hi) + 1, false);
    for (std::size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c] != kFree && shown(static_cast<int>(c)) <= hi)
            lane[static_cast<std::size_t>(shown(static_cast<int>(c)))] = true;
    // Between columns 1 and 3 this visits cells 3, 4 and 5. Gaps and free columns take the line, a
    // running lane becomes a crossing in its own colour, and a blocked or ended one keeps its
    // mark. Glyphs are compared as pointers, so the cells must have been filled from the same g_.
    for (int x = 2 * lo + 1; x < 2 * hi; ++x) {
        Cell &cell = cells[static_cast<std::size_t>(x)];
        if (x % 2 == 1 || !lane[static_cast<std::size_t>(x / 2)])
            cell = {g_.line, colour};
        else if (cell.glyph == g_.running)
            cell.glyph = g_.cross;
    }
    Cell &end = cells[static_cast<std::size_t>(2 * other)];
    // A folded column keeps its mark: the line's end there is one of several lanes.
    if (end.glyph != g_.folded)
        end = {ends[side], colour};
    if (arrow)
        cells[static_cast<std::size_t>(side ? 2 * own + 1 : 2 * own - 1)] = {g_.arrow[side], colour};
}

}  // namespace lifeline::picture
