// The terminal picture: a lane per process on the left, a row per event on the right.
// Rows are drawn as the events come, so the same events give the same rows live or after the end.
#include "draw/model.h"
#include "draw/outputs.h"
#include "draw/picture_lanes.h"
#include "draw/picture_rows.h"
#include "draw/wording.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lifeline {

namespace {

using namespace picture;

// The marks the legend can name, in its order.
enum Mark { kRunning, kBlocked, kZombie, kNode, kOpens, kCloses, kJoins, kArrow, kCross, kCut, kFolded, kMarks };
constexpr const char *kMarkWords[kMarks] = {
    "running", "blocked", "zombie", "the row's process", "a fork's new lane",
    "collected by a wait", "a signal's sender", "a signal arriving", "over another lane", "more bytes than shown",
    "more lanes than fit, folded into the last column",
};

// Columns the words keep at least, however many lanes: past that, lanes fold.
constexpr std::size_t kLeastWords = 32;
// Bytes of a write's or a buffer's text shown; past them the row says how many more.
constexpr std::size_t kShownBytes = 240;

// SGR parameters, in hues the lanes do not use.
constexpr const char *kDim = "2";
constexpr const char *kBold = "1";
constexpr const char *kRed = "31";
constexpr const char *kGreen = "32";
constexpr const char *kYellow = "33";

const char *tone_colour(Words::Tone tone)
{
    switch (tone) {
    case Words::Tone::Program: return kBold;
    case Words::Tone::Failure: return kRed;
    case Words::Tone::Signal: return kYellow;
    case Words::Tone::Quiet: return kDim;
    case Words::Tone::Plain: break;
    }
    return nullptr;
}

// Widths of the columns before the words. They only grow, so that rows stay
// aligned once wider; a finished run is measured first, and aligned throughout.
struct Layout {
    std::size_t lanes = 4;  // a few even for one process, so small commands line up from the first row
    std::size_t time = 8;
    std::size_t pid = 1;
    std::size_t tid = 0;    // of "/tid", when a thread other than the first has an event
};

std::string right(const std::string &s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Whole microseconds as seconds with six decimals: the same digits as a double's
// printing, for less, as every row of a long run has one.
void format_time(char (&time)[32], Micros at)
{
    if (at < 0) {
        std::snprintf(time, sizeof time, "%.6f", seconds(at));
        return;
    }
    char *p = std::to_chars(time, time + 20, at / 1000000).ptr;
    *p++ = '.';
    Micros fraction = at % 1000000;
    for (int i = 5; i >= 0; --i, fraction /= 10)
        p[i] = static_cast<char>('0' + fraction % 10);
    p[6] = '\0';
}

pid_t thread_id(const Event &e) { return e.tid != 0 ? e.tid : e.pid; }

// A cell with no lane in it, as most are.
bool blank(const Cell &c) { return c.glyph[0] == ' ' && c.glyph[1] == '\0'; }

bool failed_exec(const Event &e) { return e.kind == Event::Kind::Exec && !e.ok; }

}  // namespace

struct Picture::State {
    std::ostream &out;
    PictureStyle style;
    const Glyphs &g;
    Model model;
    Layout layout;
    bool measuring = false;           // only widening the layout, drawing nothing
    Lanes lanes;
    bool used[kMarks][2] = {};
    std::string row_;                 // the row being drawn
    std::vector<Segment> segments_;   // its words, in their colours

    // Rows held back while a thread may go on searching PATH: its first failed exec
    // attempt first. `attempts` are the places of its attempts among them.
    struct Deferred {
        Event e;
        bool open;
    };
    std::vector<Deferred> deferred;
    std::vector<std::size_t> attempts;
    static constexpr std::size_t kMostDeferred = 256;

    // `widths`: the columns before the words as far as known, for the lanes that fit.
    State(std::ostream &o, PictureStyle s, const Layout &widths)
        : out(o), style(s), g(s.utf8 ? kUtf8 : kAscii), lanes(g, most_lanes(s.width, widths))
    {
    }

    // Before a run is measured: times up to 999 s, process numbers of seven digits.
    static constexpr Layout kUnmeasured{.time = 10, .pid = 7};

    // Lanes that leave the words their columns beside the time and the process number.
    static std::size_t most_lanes(int width, const Layout &l)
    {
        const std::size_t rest = l.time + 1 + l.pid + l.tid + 1 + kLeastWords;
        const auto w = static_cast<std::size_t>(std::max(width, 0));
        return w > rest ? (w - rest) / 2 : 2;
    }

    std::vector<Cell> base_cells() const { return lanes.cells(layout.lanes); }

    // Which marks the rows use, and of a pair which of its two.
    void note_marks(const std::vector<Cell> &cells)
    {
        for (const Cell &c : cells) {
            if (blank(c))  // no lane there: most cells, and no mark
                continue;
            const std::string_view glyph = c.glyph;
            auto one = [&](Mark m, const char *a) {
                if (glyph != a)
                    return false;
                used[m][0] = true;
                return true;
            };
            auto pair = [&](Mark m, const char *const ends[2]) {
                for (int side : {0, 1}) {
                    if (glyph == ends[side]) {
                        used[m][side] = true;
                        return true;
                    }
                }
                return false;
            };
            if (c.glyph == g.cross && c.glyph != g.running)
                used[kCross][0] = true;
            else
                one(kFolded, g.folded) || one(kRunning, g.running) || one(kBlocked, g.blocked) || one(kZombie, g.zombie) ||
                    one(kNode, g.node) || pair(kOpens, g.opens) || pair(kCloses, g.closes) ||
                    pair(kJoins, g.joins) || pair(kArrow, g.arrow);
        }
    }

    void put(std::string &row, std::string_view text, const char *colour) const
    {
        if (colour && style.colour) {
            row += "\033[";
            row += colour;
            row += 'm';
            row += text;
            row += "\033[0m";
        } else {
            row += text;
        }
    }

    // The columns a row of `lane_columns` lanes needs before its words.
    void widen(const Event &e, bool open_block, std::size_t lane_columns, char (&time)[32], std::string &pid,
               std::string &tid)
    {
        format_time(time, open_block ? e.t : when(e));
        pid = std::to_string(e.pid);
        if (e.tid != 0 && e.tid != e.pid)
            tid = '/' + std::to_string(e.tid);
        layout.time = std::max(layout.time, std::strlen(time));
        layout.pid = std::max(layout.pid, pid.size());
        layout.tid = std::max(layout.tid, tid.size());
        layout.lanes = std::max(layout.lanes, lane_columns);
    }

    // `colour` is the row's lane's, so the pid leads the eye to its lane.
    void draw(const std::vector<Cell> &cells, const Event &e, bool open_block, const Words &w, bool zombie_follows,
              const char *colour)
    {
        char time[32];
        std::string pid, tid;
        widen(e, open_block, cells.size() / 2, time, pid, tid);
        note_marks(cells);
        // The row's own mark may stand where the folded column's would.
        used[kFolded][0] = used[kFolded][0] || lanes.folded();
        std::string who = right(pid, layout.pid) + tid;
        who += std::string(layout.pid + layout.tid - who.size(), ' ');

        // The words wrapped, never cut, in the columns the lanes leave; a few words stay
        // even when the lanes alone are too wide.
        const std::size_t prefix = cells.size() + layout.time + 1 + who.size() + 1;
        const std::size_t budget = std::max<std::size_t>(20, static_cast<std::size_t>(style.width) -
                                                                 std::min<std::size_t>(prefix, style.width));
        // Kept from row to row, as the row is, so that most rows allocate nothing here.
        std::vector<Segment> &segments = segments_;
        segments.resize(1);
        segments[0].text.assign(w.text);
        segments[0].colour = tone_colour(w.tone);
        if (e.kind == Event::Kind::Buffer) {
            // The text where the count of bytes would be, so that the row keeps to one line.
            const char *mode = e.mode == "line" ? ", line-buffered" : e.mode == "none" ? ", unbuffered" : "";
            segments = {{e.stream + "'s buffer takes ", kDim},
                        {shown_text(e), kGreen},
                        {", now " + std::to_string(e.held) + " of " + std::to_string(e.size) + " bytes" + mode, kDim}};
        } else if (e.kind == Event::Kind::Write && e.ok && e.bytes >= 0) {
            segments[0].text += ' ';
            segments.resize(2);
            segments[1].text.assign(shown_text(e));
            segments[1].colour = kGreen;
        }
        if (zombie_follows)
            segments.push_back({std::string(style.utf8 ? " → " : " -> ") + "zombie", segments.back().colour});

        // One buffer for every row, so that a row costs no allocation once rows are as long.
        std::string &row = row_;
        row.clear();
        lane_glyphs(row, cells);
        put(row, right(time, layout.time), kDim);
        row += ' ';
        put(row, who, colour);
        row += ' ';
        std::size_t total = 0;
        for (const Segment &s : segments)
            total += columns(s.text);
        if (total <= budget) {
            // Most rows fit whole: no wrapping, each run of one colour written at once.
            for (std::size_t i = 0; i < segments.size();) {
                const char *tint = segments[i].colour;
                std::size_t j = i;
                while (j < segments.size() && segments[j].colour == tint)
                    ++j;
                if (j == i + 1) {
                    if (!segments[i].text.empty())
                        put(row, segments[i].text, tint);
                } else {
                    std::string joined;
                    for (std::size_t k = i; k < j; ++k)
                        joined += segments[k].text;
                    if (!joined.empty())
                        put(row, joined, tint);
                }
                i = j;
            }
            row += '\n';
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
            return;
        }
        const std::vector<std::vector<Segment>> rows = wrap(segments, budget);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (r > 0) {
                // Beneath the first, under its text: the lanes as they go on, no time, no number.
                row.clear();
                const std::vector<Cell> beneath = lanes.cells(cells.size() / 2);
                // Its marks are the legend's too: with rows hidden they may be the only ones.
                note_marks(beneath);
                lane_glyphs(row, beneath);
                row += std::string(layout.time + 1 + who.size() + 1, ' ');
            }
            for (const Segment &s : rows[r])
                put(row, s.text, s.colour);
            // Whole rows: the live picture's writer flushes after each event, never inside one.
            row += '\n';
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    }

    // The cells' glyphs after `row`, each run of one colour in that colour.
    void lane_glyphs(std::string &row, const std::vector<Cell> &cells) const
    {
        for (size_t i = 0; i < cells.size();) {
            const char *colour = cells[i].colour;
            const bool tinted = colour && style.colour;
            if (tinted) {
                row += "\033[";
                row += colour;
                row += 'm';
            }
            for (; i < cells.size() && cells[i].colour == colour; ++i) {
                if (blank(cells[i]))
                    row += ' ';
                else
                    row += cells[i].glyph;
            }
            if (tinted)
                row += "\033[0m";
        }
    }

    // A write's or a buffer entry's text, whole up to kShownBytes, then how much more.
    std::string shown_text(const Event &e)
    {
        if (e.dropped || e.unread)
            return quoted_write(e, 40, style.utf8, g.more);
        std::string_view data = e.data;
        std::size_t n = std::min(data.size(), kShownBytes);
        while (n > 0 && n < data.size() && (static_cast<unsigned char>(data[n]) & 0xC0) == 0x80)
            --n;
        std::string text = quoted(data.substr(0, n), style.utf8);
        const long long more = e.bytes - static_cast<long long>(n);
        if (more <= 0)
            return text;
        used[kCut][0] = true;
        text.pop_back();
        text += g.more;
        text += ' ';
        text += std::to_string(more);
        text += n < data.size() ? " more bytes" : " more bytes, not kept";
        return text;
    }

    void add(const Event &e, bool open_block)
    {
        if (deferred.empty()) {
            if (!failed_exec(e))
                return take(e, open_block, nullptr);
            deferred.push_back({e, open_block});
            attempts = {0};
            return;
        }
        deferred.push_back({e, open_block});
        const Event &last = deferred[attempts.back()].e;
        if (thread_id(e) == thread_id(last)) {
            if (!continues_search(last, e))
                return resolve();
            attempts.push_back(deferred.size() - 1);
            if (e.ok)
                resolve();
        } else if (deferred.size() > kMostDeferred) {
            resolve();
        }
    }

    // The held rows, a search's attempts as one row where its last one stands.
    void resolve()
    {
        std::vector<Deferred> rows = std::exchange(deferred, {});
        std::vector<std::size_t> tries = std::exchange(attempts, {});
        if (rows.empty())
            return;
        const std::size_t last = tries.back();
        std::vector<int> errors;
        for (std::size_t i = 0; i + 1 < tries.size(); ++i)
            errors.push_back(rows[tries[i]].e.error);
        std::sort(errors.begin(), errors.end());
        errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
        const Words search = search_words(rows[last].e, tries.size() - 1, errors, style.utf8);
        std::size_t next = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool attempt = next < tries.size() && tries[next] == i;
            next += attempt;
            if (attempt && i != last)
                model.add(rows[i].e, rows[i].open);
            else
                take(rows[i].e, rows[i].open, attempt && tries.size() > 1 ? &search : nullptr);
        }
    }

    void take(const Event &e, bool open_block, const Words *instead)
    {
        using K = Event::Kind;
        const Step &s = model.add(e, open_block);
        const std::size_t p = s.process;
        const bool hidden = (style.hidden >> static_cast<unsigned>(e.kind)) & 1u;
        // Measuring needs no words, only the columns before them.
        const Words w = measuring || hidden ? Words{} : instead ? *instead : words(e, open_block, style.utf8);
        const pid_t tid = thread_id(e);
        Lane *own = lanes.find(p);
        if (!own && lanes.had(p)) {
            // A late report of a process whose lane has closed: a row of its own, no new lane.
            if (measuring && !hidden)
                widen(e, open_block);
            else if (!hidden)
                draw(base_cells(), e, open_block, w, false, nullptr);
            return;
        }
        if (!own)
            own = &lanes.open(p, model.processes()[p].pid, -1);
        own->threads.insert(tid);
        const int column = lanes.shown(own->column);

        // Lanes that open on this row, before the row is drawn.
        Lane *child = nullptr;
        bool child_is_new = false;
        if (e.kind == K::Fork && e.ok && e.fork_kind == ForkKind::Thread) {
            own->threads.insert(e.child);
        } else if (e.kind == K::Fork && s.other != kNone) {
            child = lanes.find(s.other);
            child_is_new = !child;
            if (!child)
                child = &lanes.open(s.other, model.processes()[s.other].pid, own->column);
        }

        if (measuring) {
            if (!hidden)
                widen(e, open_block);
        } else {
            std::vector<Cell> cells = base_cells();
            cells[static_cast<size_t>(2 * column)] = {g.node, lane_colour(column)};
            switch (e.kind) {
            case K::Fork:
                if (child)
                    lanes.connect(cells, *own, *child, child_is_new ? g.opens : g.joins, false);
                break;
            case K::Signal:
                if (s.other != kNone && s.other != p) {
                    if (const Lane *sender = lanes.find(s.other)) {
                        // A zombie's last SIGCHLD: the line leaves its zombie mark in place.
                        const char *m = lanes.mark(*sender);
                        const char *const ends[2] = {m == g.running ? g.joins[0] : m, m == g.running ? g.joins[1] : m};
                        lanes.connect(cells, *own, *sender, ends, true);
                    }
                }
                break;
            case K::Wait:
                if (s.other != kNone && std::count(s.released.begin(), s.released.end(), s.other) != 0)
                    if (const Lane *c = lanes.find(s.other))
                        lanes.connect(cells, *own, *c, g.closes, false);
                break;
            default:
                break;
            }

            if (!hidden)
                draw(cells, e, open_block, w, s.zombie_follows, lane_colour(column));
        }

        // What the event changes for the rows below.
        switch (e.kind) {
        case K::Block:
            if (open_block)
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
        for (std::size_t gone : s.released)
            lanes.close(gone);
    }

    // Measuring: the row's columns, without drawing its cells.
    void widen(const Event &e, bool open_block)
    {
        char time[32];
        std::string pid, tid;
        widen(e, open_block, lanes.width(layout.lanes), time, pid, tid);
    }

    void finish(const Run &run)
    {
        resolve();
        if (measuring)
            return;
        const size_t n = model.processes().size() + (run.root != 0 && !model.knows(run.root) ? 1 : 0);
        std::string status = run.status.exited ? "exit status " + std::to_string(run.status.code)
                                               : ending_words(run.status);
        std::string row;
        put(row,
            std::to_string(n) + (n == 1 ? " process, " : " processes, ") +
                duration_words(run.duration, style.utf8) + ", " + status,
            kBold);
        out << row << '\n';
        if (run.dropped > 0)
            out << "text of " << run.dropped << (run.dropped == 1 ? " write" : " writes")
                << " not kept: the run's kept text reached --keep-bytes\n";
        legend();
        out.flush();
    }

    // The marks that the rows above use, each with its meaning, as wide as the picture.
    void legend()
    {
        // A pair's two glyphs are shown as far as the rows use each.
        const char *const glyphs[kMarks][2] = {
            {g.running, ""}, {g.blocked, ""}, {g.zombie, ""}, {g.node, ""}, {g.opens[0], g.opens[1]},
            {g.closes[0], g.closes[1]}, {g.joins[0], g.joins[1]}, {g.arrow[0], g.arrow[1]}, {g.cross, ""},
            {g.more, ""}, {g.folded, ""},
        };
        std::string line;
        for (int m = 0; m < kMarks; ++m) {
            std::string shown;
            for (int side : {0, 1})
                if (used[m][side] && !(side == 1 && used[m][0] && std::string_view(glyphs[m][1]) == glyphs[m][0]))
                    shown += glyphs[m][side];
            // In ASCII a line over a running lane is that lane's own mark.
            if (shown.empty() || (m == kCross && std::string_view(g.cross) == g.running))
                continue;
            std::string item = shown + " " + kMarkWords[m];
            if (!line.empty() && lifeline::columns(line) + 2 + lifeline::columns(item) >
                                     static_cast<std::size_t>(std::max(style.width, 20))) {
                emit_legend(line);
                line.clear();
            }
            line += (line.empty() ? "" : "  ") + item;
        }
        if (!line.empty())
            emit_legend(line);
    }

    void emit_legend(const std::string &line)
    {
        std::string row;
        put(row, line, kDim);
        out << row << '\n';
    }
};

Picture::Picture(std::ostream &out, PictureStyle style) : state_(new State(out, style, State::kUnmeasured))
{
    // Drawn as it happens, the run cannot be measured first: its times get room up to 999 s.
    state_->layout.time = State::kUnmeasured.time;
}
Picture::~Picture() = default;

void Picture::add(const Event &e) { state_->add(e, e.kind == Event::Kind::Block && e.end < 0); }

void Picture::add(const Event &e, bool open) { state_->add(e, open); }

void Picture::finish(const Run &run) { state_->finish(run); }

void write_picture(std::ostream &out, const Run &run, PictureStyle style)
{
    const std::vector<Moment> all = moments(run.events);
    // The whole run is measured first, so that its columns line up from the first row.
    std::ostream nowhere(nullptr);
    // Twice: the times' and numbers' widths tell how many lanes fit, and those how wide
    // the lanes are.
    Layout widths = Picture::State::kUnmeasured, layout;
    for (int pass = 0; pass < 2; ++pass) {
        Picture::State measure(nowhere, style, widths);
        measure.measuring = true;
        for (const Moment &m : all)
            measure.add(*m.event, m.open);
        measure.finish(run);
        // Where no row reached either pass's most lanes, the second would measure the same.
        const std::size_t lanes_used = measure.layout.lanes;
        const bool same = lanes_used < Picture::State::most_lanes(style.width, widths) &&
                          lanes_used <= Picture::State::most_lanes(style.width, measure.layout);
        widths = layout = measure.layout;
        if (same)
            break;
    }

    // Rows gathered and written a batch at a time.
    std::ostringstream rows;
    auto drain = [&] {
        out << rows.view();
        rows.str({});
    };
    Picture::State draw(rows, style, widths);
    draw.layout = layout;
    for (const Moment &m : all) {
        draw.add(*m.event, m.open);
        if (rows.view().size() > 64 * 1024)
            drain();
    }
    draw.finish(run);
    drain();
    out.flush();
}

}  // namespace lifeline
