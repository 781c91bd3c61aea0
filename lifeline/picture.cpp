// The terminal picture: a lane per process on the left, a row per event on the right.
// Rows are drawn as the events come, so the same events give the same rows live or after the end.
#include "lanes.h"
#include "outputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lifeline {

namespace {

struct Glyphs {
    const char *running, *blocked, *zombie, *node;
    const char *line, *cross;  // a connector between lanes, and one crossing a running lane
    // Where a connector meets the other lane; [0] when that lane is left of the row's own, [1] right.
    const char *opens[2];   // a forked child's lane begins
    const char *closes[2];  // a collected child's lane ends
    const char *joins[2];   // a lane that goes on: a signal's sender
    const char *arrow[2];   // a signal arriving
    const char *to, *more;
};

constexpr Glyphs kUtf8{"│", "┆", "z", "●", "─", "┼", {"╭", "╮"}, {"╰", "╯"}, {"├", "┤"}, {"►", "◄"}, "→", "…"};
constexpr Glyphs kAscii{"|", ":", "z", "*", "-", "|", {".", "."}, {"'", "'"}, {"+", "+"}, {">", "<"}, "->", "..."};

// SGR parameters; a lane's colour follows its column, in hues the words do not use.
constexpr const char *kLaneColours[] = {"36", "35", "34", "96", "95", "94"};
constexpr const char *kDim = "2";
constexpr const char *kBold = "1";
constexpr const char *kRed = "31";
constexpr const char *kGreen = "32";
constexpr const char *kYellow = "33";

struct Proc {
    int column = 0;
    pid_t parent = 0;          // the traced process that would collect it; 0 when none does
    bool ended = false;        // exited: a zombie until collected
    bool collected = false;    // its parent's wait came before its exit
    std::set<pid_t> threads;
    std::set<pid_t> blocked;   // threads inside a blocking call
};

struct Cell {
    const char *glyph = " ";
    const char *colour = nullptr;
};

struct Segment {
    std::string text;
    const char *colour = nullptr;
};

int columns(std::string_view s) { return static_cast<int>(characters(s)); }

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

std::string number(const char *format, double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string right(const std::string &s, int width)
{
    const auto n = static_cast<size_t>(width);
    return s.size() >= n ? s : std::string(n - s.size(), ' ') + s;
}

}  // namespace

struct Picture::State {
    std::ostream &out;
    PictureStyle style;
    const Glyphs &g;
    std::map<pid_t, Proc> procs;  // every process with an open lane
    std::vector<pid_t> lanes;     // the process in each column, 0 when free
    std::set<pid_t> seen;
    std::set<pid_t> gone;         // ended and its lane closed; a fork may reuse the pid
    int time_width = 8;  // widths only grow, so rows stay aligned once wider
    int pid_width = 1;

    State(std::ostream &o, PictureStyle s) : out(o), style(s), g(s.utf8 ? kUtf8 : kAscii) {}

    const char *lane_colour(int column) const
    {
        return kLaneColours[static_cast<size_t>(column) % std::size(kLaneColours)];
    }

    int free_column(int near)
    {
        // The nearest free column, right of `near` first, so a child lands beside its parent.
        for (int d = 1; d < static_cast<int>(lanes.size()) + 1; ++d) {
            for (int c : {near + d, near - d}) {
                if (c >= 0 && c < static_cast<int>(lanes.size()) && lanes[static_cast<size_t>(c)] == 0)
                    return c;
            }
        }
        lanes.push_back(0);
        return static_cast<int>(lanes.size()) - 1;
    }

    // A lane beside column `near`, or the first free one when `near` is -1.
    Proc &open(pid_t pid, int near)
    {
        Proc &p = procs[pid];
        p.column = free_column(near);
        lanes[static_cast<size_t>(p.column)] = pid;
        p.threads.insert(pid);
        seen.insert(pid);
        gone.erase(pid);
        return p;
    }

    void close(pid_t pid)
    {
        auto it = procs.find(pid);
        if (it == procs.end())
            return;
        lanes[static_cast<size_t>(it->second.column)] = 0;
        procs.erase(it);
        gone.insert(pid);
    }

    Proc *find(pid_t pid)
    {
        auto it = procs.find(pid);
        return it == procs.end() ? nullptr : &it->second;
    }

    const char *mark(const Proc &p) const
    {
        if (p.ended)
            return g.zombie;
        if (!p.blocked.empty() && p.blocked.size() >= p.threads.size())
            return g.blocked;
        return g.running;
    }

    std::vector<Cell> base_cells() const
    {
        // A few columns even for one process, so the times of small commands line up from the first row.
        std::vector<Cell> cells(std::max<size_t>(lanes.size(), 4) * 2);
        for (size_t c = 0; c < lanes.size(); ++c) {
            if (lanes[c] != 0)
                cells[2 * c] = {mark(procs.at(lanes[c])), lane_colour(static_cast<int>(c))};
        }
        return cells;
    }

    // A line from the row's own lane to `other`'s, ending there in `ends`.
    void connect(std::vector<Cell> &cells, int own, int other, const char *const ends[2], bool arrow) const
    {
        if (other == own)
            return;
        const int side = other > own ? 1 : 0;
        const char *colour = lane_colour(other);
        const int lo = std::min(own, other), hi = std::max(own, other);
        for (int x = 2 * lo + 1; x < 2 * hi; ++x) {
            Cell &cell = cells[static_cast<size_t>(x)];
            if (x % 2 == 1 || lanes[static_cast<size_t>(x / 2)] == 0)
                cell = {g.line, colour};
            else if (cell.glyph == g.running)
                cell.glyph = g.cross;
        }
        cells[static_cast<size_t>(2 * other)] = {ends[side], colour};
        if (arrow)
            cells[static_cast<size_t>(side ? 2 * own + 1 : 2 * own - 1)] = {g.arrow[side], colour};
    }

    std::string target_words(long long target) const
    {
        if (target == 0)
            return "its group";
        if (target == -1)
            return "every process";
        if (target < 0)
            return "group " + std::to_string(-target);
        return std::to_string(target);
    }

    // The written bytes, quoted, cut to `budget` columns with a mark when not all are shown.
    std::string written(const Event &e, int budget) const
    {
        const bool all_kept = static_cast<long long>(e.data.size()) >= e.bytes;
        const int more = columns(g.more);
        std::string text = "\"";
        for (size_t i = 0; i < e.data.size(); ++i) {
            const int next = i + 1 < e.data.size() ? static_cast<unsigned char>(e.data[i + 1]) : -1;
            std::string piece = escape(static_cast<unsigned char>(e.data[i]), next);
            const bool last = i + 1 == e.data.size() && all_kept;
            const int reserve = last ? 1 : more;  // the closing quote, or the mark
            if (columns(text) + static_cast<int>(piece.size()) + reserve > budget)
                return text + g.more;
            text += piece;
        }
        return all_kept ? text + '"' : text + g.more;
    }

    std::vector<Segment> words(const Event &e, int budget) const
    {
        using K = Event::Kind;
        const std::string to = std::string(" ") + g.to + " ";
        const std::string failed = e.ok ? "" : " failed: " + errno_name(e.error);
        switch (e.kind) {
        case K::Exec: {
            // A path or argument is the command's own text: quoted where it could upset the terminal.
            const bool plain = !e.path.empty() && std::all_of(e.path.begin(), e.path.end(), [](char c) {
                return c > ' ' && c < 0x7f && c != '"' && c != '\\';
            });
            std::string path = plain ? e.path : quoted(e.path);
            if (!e.ok) {
                // The error is the point of the row: a long path loses its start instead.
                const int room = budget - columns("exec ") - columns(failed);
                if (columns(path) > room && room > columns(g.more))
                    path = g.more + path.substr(path.size() - static_cast<size_t>(room - columns(g.more)));
                return {{"exec " + path + failed, kRed}};
            }
            std::string w = "exec " + path + " [";
            for (size_t i = 0; i < e.argv.size(); ++i)
                w += (i ? ", " : "") + quoted(e.argv[i]);
            return {{w + "]", kBold}};
        }
        case K::Fork: {
            const std::string kind = e.fork_kind == ForkKind::Thread ? "new thread" : fork_kind_name(e.fork_kind);
            if (!e.ok)
                return {{kind + failed, kRed}};
            if (e.fork_kind == ForkKind::Thread)
                return {{kind + " " + std::to_string(e.child), nullptr}};
            return {{kind + to + std::to_string(e.child), nullptr}};
        }
        case K::Write: {
            std::string head = "write fd " + std::to_string(e.fd) + " " + sink_name(e.to) + " ";
            if (!e.ok || e.bytes < 0)
                return {{head + "failed: " + errno_name(e.error), kRed}};
            head += std::to_string(e.bytes) + (e.bytes == 1 ? " byte " : " bytes ");
            return {{head, nullptr}, {written(e, budget - columns(head)), kGreen}};
        }
        case K::Send: {
            const std::string sig = e.signal == 0 ? "0 (probe)" : signal_name(e.signal);
            return {{"send " + sig + to + target_words(e.target) + failed, e.ok ? kYellow : kRed}};
        }
        case K::Signal: {
            std::string w = "signal " + signal_name(e.signal);
            if (e.from)
                w += " from " + std::to_string(*e.from);
            return {{w + to + action_name(e.action), kYellow}};
        }
        case K::Disposition:
            return {{"disposition " + signal_name(e.signal) + to + action_name(e.action), nullptr}};
        case K::Block:
            if (e.end < 0)
                return {{"blocked in " + e.call, kDim}};
            return {{e.call + (e.interrupted ? " interrupted after " : " returned after ") +
                         duration_words(e.end - e.t, style.utf8),
                     kDim}};
        case K::Wait:
            if (!e.ok)
                return {{"wait" + failed, kRed}};
            return {{"wait collected " + std::to_string(e.child) + ": " + ending_words(e.status), nullptr}};
        case K::Buffer:
            return {{e.stream + " buffer", kDim}};
        case K::Exit:
            break;
        }
        return {{ending_words(e.status), e.status.exited ? nullptr : kRed}};
    }

    // Cuts the words to `budget` columns, the mark of the cut included.
    std::vector<Segment> fit(std::vector<Segment> segments, int budget) const
    {
        int total = 0;
        for (const Segment &s : segments)
            total += columns(s.text);
        if (total <= budget)
            return segments;
        // The mark may fall in an earlier segment than the one that overflows.
        int keep = std::max(0, budget - columns(g.more));
        for (size_t i = 0; i < segments.size(); ++i) {
            std::string &text = segments[i].text;
            if (columns(text) < keep) {
                keep -= columns(text);
                continue;
            }
            size_t end = 0;
            for (int n = 0; end < text.size(); ++end) {
                if ((text[end] & 0xc0) != 0x80 && n++ == keep)
                    break;
            }
            text = text.substr(0, end) + g.more;
            segments.resize(i + 1);
            break;
        }
        return segments;
    }

    void put(std::string &row, const std::string &text, const char *colour) const
    {
        if (colour && style.colour)
            row += std::string("\033[") + colour + 'm' + text + "\033[0m";
        else
            row += text;
    }

    // `colour` is the row's lane's, so the pid leads the eye to its lane.
    void draw(const std::vector<Cell> &cells, const Event &e, bool zombie_follows, const char *colour)
    {
        std::string time = number("%.6f", seconds(when(e)));
        time_width = std::max(time_width, static_cast<int>(time.size()));
        time = right(time, time_width);
        std::string pid = right(std::to_string(e.pid), pid_width);
        if (e.tid != 0 && e.tid != e.pid) {
            pid += '/';
            pid += std::to_string(e.tid);
        }

        // Cut the words, never the lanes; a few words stay even when the lanes alone are too wide.
        const int prefix = static_cast<int>(cells.size()) + columns(time) + 1 + columns(pid) + 1;
        const int budget = std::max(20, style.width - prefix);
        std::vector<Segment> w = words(e, budget);
        if (zombie_follows)
            w.push_back({std::string(" ") + g.to + " zombie", w.back().colour});
        w = fit(std::move(w), budget);

        std::string row, glyphs;
        for (size_t i = 0; i < cells.size(); ++i) {
            glyphs += cells[i].glyph;
            if (i + 1 == cells.size() || cells[i + 1].colour != cells[i].colour) {
                put(row, glyphs, cells[i].colour);
                glyphs.clear();
            }
        }
        put(row, time, kDim);
        row += ' ';
        put(row, pid, colour);
        row += ' ';
        for (const Segment &s : w)
            put(row, s.text, s.colour);
        // Whole rows, flushed one by one: a live viewer sees each as it happens, never half of one.
        out << row << '\n';
        out.flush();
    }

    void add(const Event &e)
    {
        using K = Event::Kind;
        seen.insert(e.pid);
        pid_width = std::max(pid_width, static_cast<int>(std::to_string(e.pid).size()));
        const pid_t tid = e.tid != 0 ? e.tid : e.pid;
        Proc *own = find(e.pid);
        if (!own && gone.count(e.pid)) {
            // A late report of a process whose lane has closed: a row of its own, no new lane.
            draw(base_cells(), e, false, nullptr);
            return;
        }
        if (!own)
            own = &open(e.pid, -1);
        own->threads.insert(tid);
        const int column = own->column;

        // Lanes that open on this row, before the row is drawn.
        Proc *child = nullptr;
        bool child_is_new = false;
        if (e.kind == K::Fork && e.ok && e.fork_kind == ForkKind::Thread) {
            own->threads.insert(e.child);
        } else if (e.kind == K::Fork && e.ok && e.child > 0 && e.child != e.pid) {
            child = find(e.child);
            child_is_new = !child;
            if (!child)
                child = &open(e.child, column);
            child->parent = e.pid;
        }

        std::vector<Cell> cells = base_cells();
        cells[static_cast<size_t>(2 * column)] = {g.node, lane_colour(column)};
        bool zombie_follows = false;
        std::vector<pid_t> closing;
        switch (e.kind) {
        case K::Fork:
            if (child)
                connect(cells, column, child->column, child_is_new ? g.opens : g.joins, false);
            break;
        case K::Signal:
            if (e.from && *e.from > 0 && *e.from != e.pid) {
                if (const Proc *sender = find(*e.from)) {
                    // A zombie's last SIGCHLD: the line leaves its zombie mark in place.
                    const char *m = mark(*sender);
                    const char *const ends[2] = {m == g.running ? g.joins[0] : m, m == g.running ? g.joins[1] : m};
                    connect(cells, column, sender->column, ends, true);
                }
            }
            break;
        case K::Wait:
            if (Proc *c = e.ok ? find(e.child) : nullptr; c && c->parent == e.pid) {
                if (c->ended) {
                    connect(cells, column, c->column, g.closes, false);
                    closing.push_back(e.child);
                } else {
                    c->collected = true;
                }
            }
            break;
        case K::Exit: {
            const Proc *parent = own->parent ? find(own->parent) : nullptr;
            zombie_follows = parent && !parent->ended && awaits_collection(e, own->parent) && !own->collected;
            if (!zombie_follows)
                closing.push_back(e.pid);
            // Its zombies are adopted and collected at once; its running children are orphans.
            for (auto &[pid, p] : procs) {
                if (p.parent != e.pid)
                    continue;
                if (p.ended)
                    closing.push_back(pid);
                else
                    p.parent = 0;
            }
            break;
        }
        default:
            break;
        }

        draw(cells, e, zombie_follows, lane_colour(column));

        // What the event changes for the rows below.
        switch (e.kind) {
        case K::Block:
            if (e.end < 0)
                own->blocked.insert(tid);
            else
                own->blocked.erase(tid);
            break;
        case K::Exec:
            if (e.ok) {  // only the calling thread survives an exec
                own->threads = {e.pid};
                own->blocked.clear();
            }
            break;
        case K::Exit:
            own->ended = true;
            own->blocked.clear();
            break;
        default:
            break;
        }
        for (pid_t pid : closing)
            close(pid);
    }

    void finish(const Run &run)
    {
        std::set<pid_t> all = seen;
        if (run.root != 0)
            all.insert(run.root);
        const size_t n = all.size();
        std::string status = run.status.exited ? "exit status " + std::to_string(run.status.code)
                                               : ending_words(run.status);
        std::string row;
        put(row,
            std::to_string(n) + (n == 1 ? " process, " : " processes, ") +
                duration_words(run.duration, style.utf8) + ", " + status,
            kBold);
        out << row << '\n';
        out.flush();
    }
};

Picture::Picture(std::ostream &out, PictureStyle style) : state_(new State(out, style)) {}
Picture::~Picture() = default;

void Picture::add(const Event &e) { state_->add(e); }

void Picture::finish(const Run &run) { state_->finish(run); }

void write_picture(std::ostream &out, const Run &run, PictureStyle style)
{
    // Rows written a batch at a time: flushing each one is only for a live viewer.
    std::ostringstream rows;
    auto drain = [&] {
        out << rows.view();
        rows.str({});
    };
    Picture p(rows, style);
    for (const Event &e : timeline(run.events)) {
        p.add(e);
        if (rows.tellp() > 64 * 1024)
            drain();
    }
    p.finish(run);
    drain();
    out.flush();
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
    std::string digits = std::to_string(q);
    if (decimals > 0)
        digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
    return digits + (ms ? " ms" : " s");
}

std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : -1;
        out += escape(static_cast<unsigned char>(bytes[i]), next);
    }
    return out + '"';
}

}  // namespace lifeline
