// The guided tour: its command line, its lessons, demonstrations by name, each
// demonstration under a terminal, the stops of --step on a screen of 80 by 24, the
// build it makes on a fresh copy, and no process left behind when it is interrupted.
#include "proctest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace proctest;
namespace fs = std::filesystem;

namespace {

const std::string kPipe = "-- The same into a pipe";
const std::string kBoth = "-- Both runs side by side";
const std::string kPicture = "-- What lifeline saw of that run";

Options tour(std::vector<std::string> args, Sink sink = Sink::Terminal)
{
    std::vector<std::string> argv = {"tour", "--bin", bin_dir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Options{.argv = argv, .path = source_dir() + "/tour", .sink = sink};
}

// The output without colour and screen codes, whatever TERM the tests run under.
std::string plain(const std::string &out)
{
    static const std::regex codes("\x1b\\[[0-9;]*[A-Za-z]");
    return std::regex_replace(out, codes, "");
}

// The programs in the order the build lists them.
std::vector<std::string> programs()
{
    std::ifstream in(source_dir() + "/CMakeLists.txt");
    std::string line;
    std::vector<std::string> names;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("set(PROCESS_LAB_PROGRAMS") != std::string::npos)
            inside = true;
        else if (inside && line.find(')') != std::string::npos)
            break;
        else if (inside && line.find('/') != std::string::npos)
            names.push_back(line.substr(line.find('/') + 1));
    }
    return names;
}

// The demonstrations as --list gives them, lesson by lesson: "lesson" -> names.
std::vector<std::pair<std::string, std::vector<std::string>>> listed_lessons()
{
    Process p(Options{.argv = {"tour", "--bin", bin_dir(), "--list"}, .path = source_dir() + "/tour"});
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    std::vector<std::pair<std::string, std::vector<std::string>>> lessons;
    bool group = false;  // the groups follow the lessons, each a line of names
    for (auto &line : lines(p.out())) {
        if (line.rfind("  ", 0) == 0 && !lessons.empty() && !group)
            lessons.back().second.push_back(line.substr(2, line.find(' ', 2) - 2));
        else if (auto colon = line.find(": "); colon != std::string::npos && line.find(' ') > colon) {
            group = line.back() == ':';
            if (!group)
                lessons.push_back({line.substr(0, colon), {}});
        }
    }
    return lessons;
}

// A terminal screen fed the tour's output: enough of one (cursor moves, erasing, a
// scrolling region, lines that wrap at the last column) to tell what a class sees.
// The tests' terminal passes line ends as written; a user's adds carriage returns.
class Screen {
public:
    explicit Screen(const std::string &out, int rows = 24, int cols = 80)
        : rows_(rows), cols_(cols), bottom_(rows - 1), cells_(size_t(rows), std::vector<std::string>(size_t(cols), " "))
    {
        for (size_t i = 0; i < out.size();) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if (c == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
                size_t end = i + 2;
                while (end < out.size() && !(out[end] >= 0x40 && out[end] <= 0x7e))
                    ++end;
                if (end < out.size())
                    control(out.substr(i + 2, end - i - 2), out[end]);
                i = end + 1;
            } else if (c == '\r') {
                col_ = 0, pending_ = false, ++i;
            } else if (c == '\n') {  // as a terminal gets it, a carriage return added
                col_ = 0, line_feed(), ++i;
            } else if (c < 0x20) {
                ++i;
            } else {
                size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
                put(out.substr(i, n));
                i += n;
            }
        }
    }
    // A row without its trailing blanks.
    std::string row(int r) const
    {
        std::string text;
        for (auto &cell : cells_[size_t(r)])
            text += cell;
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    std::vector<std::string> rows(int from, int to) const
    {
        std::vector<std::string> all;
        for (int r = from; r < to; ++r)
            all.push_back(row(r));
        return all;
    }
    int height() const { return rows_; }
    int wraps() const { return wraps_; }    // lines longer than the screen is wide
    int region_top() const { return top_; }  // 0-based

private:
    void line_feed()
    {
        pending_ = false;
        if (row_ == bottom_) {
            cells_.erase(cells_.begin() + top_);
            cells_.insert(cells_.begin() + bottom_, std::vector<std::string>(size_t(cols_), " "));
        } else if (row_ < rows_ - 1) {
            ++row_;
        }
    }
    void put(const std::string &ch)
    {
        if (pending_) {
            col_ = 0;
            line_feed();
            ++wraps_;
        }
        cells_[size_t(row_)][size_t(col_)] = ch;
        if (col_ == cols_ - 1)
            pending_ = true;
        else
            ++col_;
    }
    void control(const std::string &params, char final)
    {
        if (!params.empty() && params[0] == '?')
            return;
        std::vector<int> n;
        std::stringstream in(params);
        for (std::string part; std::getline(in, part, ';');)
            n.push_back(part.empty() ? 0 : std::stoi(part));
        auto arg = [&](size_t k, int otherwise) { return k < n.size() && n[k] ? n[k] : otherwise; };
        pending_ = false;
        switch (final) {
        case 'H':
        case 'f':
            row_ = std::min(arg(0, 1), rows_) - 1, col_ = std::min(arg(1, 1), cols_) - 1;
            break;
        case 'J':
            if (arg(0, 0) == 2)
                for (auto &r : cells_)
                    std::fill(r.begin(), r.end(), " ");
            else
                for (int r = row_; r < rows_; ++r)
                    for (int c = (r == row_ ? col_ : 0); c < cols_; ++c)
                        cells_[size_t(r)][size_t(c)] = " ";
            break;
        case 'K':
            for (int c = col_; c < cols_; ++c)
                cells_[size_t(row_)][size_t(c)] = " ";
            break;
        case 'r':
            top_ = arg(0, 1) - 1, bottom_ = arg(1, rows_) - 1, row_ = 0, col_ = 0;
            break;
        default:
            break;
        }
    }

    int rows_, cols_, top_ = 0, bottom_, row_ = 0, col_ = 0, wraps_ = 0;
    bool pending_ = false;
    std::vector<std::vector<std::string>> cells_;
};

std::string heading(size_t number, size_t of, const std::string &name)
{
    char counter[32];
    std::snprintf(counter, sizeof counter, "[%zu/%zu] ", number, of);
    return counter + name + "\n";
}

// What the tour printed under the heading of `name`, up to the next heading.
std::string section(const std::string &out, const std::string &name)
{
    static const std::regex this_heading("\\[[0-9]+/[0-9]+\\] "), next_heading("\n\\[[0-9]+/[0-9]+\\] ");
    std::smatch m;
    std::string rest = out;
    while (std::regex_search(rest, m, this_heading)) {
        rest = rest.substr(static_cast<size_t>(m.position(0) + m.length(0)));
        if (rest.rfind(name + "\n", 0) == 0)
            break;
    }
    if (rest.rfind(name + "\n", 0) != 0)
        return "";
    if (std::regex_search(rest, m, next_heading))
        rest = rest.substr(0, static_cast<size_t>(m.position(0)));
    return rest;
}

// Parts of a section: the live runs, what the tour showed from the pipe, both runs
// side by side, and all that followed the live runs.
std::string live_part(const std::string &s) { return s.substr(0, s.find(kPipe)); }
std::string part(const std::string &s, const std::string &from, const std::string &to)
{
    auto at = s.find(from);
    return at == std::string::npos ? "" : s.substr(at, s.find(to, at) - at);
}
std::string pipe_part(const std::string &s) { return part(s, kPipe, kBoth); }
std::string both_part(const std::string &s) { return part(s, kBoth, kPicture); }
std::string after_live(const std::string &s)
{
    auto at = s.find(kPipe);
    return at == std::string::npos ? "" : s.substr(at);
}

// A row of runs side by side: each column's mark, arrival time in seconds and text.
struct Cell {
    char mark = ' ';
    double at = -1;
    std::string text;
};
struct SideRow {
    std::vector<std::optional<Cell>> cells;  // a column's cell, or none where it has ended
};

std::optional<Cell> cell(const std::string &text)
{
    static const std::regex shape("^([ +-]) +([0-9]+\\.[0-9]{2}) (.*?) *$");
    std::smatch m;
    if (!std::regex_match(text, m, shape))
        return std::nullopt;
    return Cell{m[1].str()[0], std::stod(m[2].str()), m[3].str()};
}

// The rows of a side-by-side view (its columns split at " | "), headings left out.
std::vector<SideRow> side_rows(const std::string &view)
{
    std::vector<SideRow> rows;
    for (auto &line : lines(view)) {
        std::vector<std::string> parts;
        for (size_t from = 0;;) {
            auto bar = line.find(" | ", from);
            parts.push_back(line.substr(from, bar == std::string::npos ? bar : bar - from));
            if (bar == std::string::npos)
                break;
            from = bar + 3;
        }
        if (parts.size() < 2)
            continue;
        SideRow row;
        bool any = false;
        for (auto &part : parts) {
            row.cells.push_back(cell(part));
            any = any || row.cells.back().has_value();
        }
        if (any)
            rows.push_back(row);
    }
    return rows;
}

// The cells of column `c` marked `mark`.
std::vector<Cell> marked(const std::vector<SideRow> &rows, size_t c, char mark)
{
    std::vector<Cell> found;
    for (auto &row : rows)
        if (c < row.cells.size() && row.cells[c] && row.cells[c]->mark == mark)
            found.push_back(*row.cells[c]);
    return found;
}

// Whether the tour can record its live runs (through script(1)) to set them beside the pipe's.
bool records_live_runs() { return fs::exists("/usr/bin/script") || fs::exists("/bin/script"); }

int number_after(const std::string &text, const std::string &prefix)
{
    auto at = text.find(prefix);
    int n = -1;
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + prefix.size(), "%d", &n);
    return n;
}

// Whether lifeline is built and can trace here, so that the tour shows its pictures.
bool lifeline_traces()
{
    if (!fs::exists(program("lifeline")))
        return false;
    Process p(Options{.argv = {"lifeline", "true"}});
    return p.finish() == Exit::with_code(0);
}

// Orphans of the tour come to this process, the harness being a subreaper:
// collects those that have ended and names those still running.
std::vector<pid_t> strays()
{
    std::vector<pid_t> running;
    for (pid_t c : children_of(getpid())) {
        int st;
        if (state_of(c) == 'Z')
            waitpid(c, &st, WNOHANG);
        else if (state_of(c) != 0)
            running.push_back(c);
    }
    return running;
}

// Within `grace`: what the tour ended may take a moment to go, but a program
// left running would end only on its own, seconds later or never.
bool nothing_left(std::chrono::milliseconds grace = 2s)
{
    if (eventually([] { return strays().empty(); }, grace))
        return true;
    for (pid_t pid : strays())
        if (auto info = proc_info(pid))
            ADD_FAILURE() << "left behind: " << pid << " " << info->comm;
    return false;
}

}  // namespace

TEST(Tour, ListShowsEveryProgramOnceInTeachingOrder)
{
    auto lessons = listed_lessons();
    std::vector<std::string> names, titles;
    for (auto &[title, members] : lessons) {
        titles.push_back(title);
        names.insert(names.end(), members.begin(), members.end());
    }
    // From one split to replacement and waiting, then signals, the rendezvous last.
    EXPECT_EQ(titles, (std::vector<std::string>{"splits", "replacement", "signals", "rendezvous"}));
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"pid-announce", "hello-split", "laugh-tree"}));
    EXPECT_EQ(names.back(), "rendezvous-child");
    auto sorted = names, all = programs();
    std::sort(sorted.begin(), sorted.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(sorted, all);

    Process p(tour({"--list"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    for (auto &line : lines(p.out()))
        EXPECT_LE(line.size(), 79u) << line;
    EXPECT_LE(lines(p.out()).size(), 23u) << "its start scrolls away on a screen of 24 rows";
    EXPECT_NE(p.out().find("\nbuffering: "), std::string::npos) << p.out();
}

// A lesson's name runs its demonstrations in its order, with a name given besides once.
TEST(Tour, LessonNamesSelectTheirDemonstrations)
{
    Process p(tour({"replacement", "run-command"}, Sink::Pipe));
    ASSERT_EQ(p.finish(60s), Exit::with_code(0)) << p.err();
    std::string out = p.out();
    size_t last = 0;
    int n = 0;
    for (auto &name : {"date-child", "run-command", "run-command-guarded", "show-marked"}) {
        auto at = out.find(heading(size_t(++n), 4, name));
        ASSERT_NE(at, std::string::npos) << name << "\n" << out;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_EQ(count(out, "/4] "), 4);
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, RefusesWhatItDoesNotKnow)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"no-such-demo"}, "no-such-demo"},
        {{"signals", "no-such-lesson"}, "no-such-lesson"},
        {{"hello-split", "no-such-demo"}, "no-such-demo"},
        {{"--no-such-option"}, "--no-such-option"},
        {{"--bin"}, "--bin needs a directory"},
        {{"--bin", "/nonexistent/bin", "hello-split"}, "/nonexistent/bin"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.says);
        // In a pipe the message is seen to be on standard error, alone.
        Process piped(tour(c.args, Sink::Pipe));
        EXPECT_EQ(piped.finish(), Exit::with_code(2));
        EXPECT_NE(piped.err().find(c.says), std::string::npos) << escape(piped.err());
        EXPECT_EQ(piped.out(), "");
        Process shown(tour(c.args));
        EXPECT_EQ(shown.finish(), Exit::with_code(2));
        EXPECT_NE(shown.out().find(c.says), std::string::npos);
        EXPECT_EQ(shown.out().find("[1/"), std::string::npos) << "a demonstration ran";
    }
}

TEST(Tour, NamedDemonstrationsRunAloneFromAnyDirectory)
{
    TempDir elsewhere;
    Options o = tour({"hello-split", "role-once", "run-command"});
    o.cwd = elsewhere.path();
    Process p(o);
    ASSERT_EQ(p.finish(60s), Exit::with_code(0));
    std::string out = plain(p.out());

    // Only these, in the order given, counted among themselves.
    auto hello = out.find(heading(1, 3, "hello-split")), once = out.find(heading(2, 3, "role-once")),
         runner = out.find(heading(3, 3, "run-command"));
    ASSERT_NE(hello, std::string::npos);
    ASSERT_NE(once, std::string::npos);
    ASSERT_NE(runner, std::string::npos);
    EXPECT_LT(hello, once);
    EXPECT_LT(once, runner);
    EXPECT_EQ(count(out, "/3] "), 3);
    EXPECT_EQ(out.find("not a terminal"), std::string::npos);
    EXPECT_NE(out.find("The tour is over: 3 demonstrations ran.\n"), std::string::npos);

    // The terminal shows the greeting once, the pipe twice.
    std::string split = section(out, "hello-split");
    EXPECT_EQ(count(live_part(split), "Hello 1 \n"), 1) << split;
    EXPECT_EQ(count(pipe_part(split), "| Hello 1 \n"), 2) << split;

    // Every byte from the pipe, the zeros spelt out.
    std::string bytes = pipe_part(section(out, "role-once"));
    EXPECT_NE(bytes.find("In Child Process \\n\\0\\0\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("In Parent Process \\n\\0\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("40 bytes"), std::string::npos) << bytes;

    // The command's own process ID is the one the runner was started as.
    std::string run = section(out, "run-command");
    int printed = number_after(run, "\nI am sh, process "), started = number_after(run, "started as process ");
    EXPECT_GT(printed, 0) << run;
    EXPECT_EQ(printed, started) << run;
    EXPECT_EQ(pipe_part(run), "") << "run-command has no redirected case";
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, SaysSoWhenItsOutputIsNotATerminal)
{
    Process p(tour({"hello-split"}, Sink::Pipe));
    ASSERT_EQ(p.finish(30s), Exit::with_code(0));
    EXPECT_NE(p.out().find("not a terminal"), std::string::npos) << escape(p.out());
    // The live run writes into that pipe as well, so it too shows the greeting twice.
    std::string split = section(p.out(), "hello-split");
    EXPECT_EQ(count(live_part(split), "Hello 1 \n"), 2) << split;
    EXPECT_TRUE(nothing_left());
}

namespace {

// lifeline's picture at the end of a section: its rows (summary and legend too) after
// the command that drew it (broken onto continued lines where long), up to the blank
// line after them; none where it did not trace.
std::vector<std::string> picture_rows(const std::string &s)
{
    auto at = s.find(kPicture);
    if (at == std::string::npos)
        return {};
    std::vector<std::string> rows;
    auto all = lines(s.substr(at));
    size_t i = 1;  // past the heading, then the command and the lines it continues on
    while (i < all.size() && all[i].size() > 2 && all[i].compare(all[i].size() - 2, 2, " \\") == 0)
        ++i;
    for (++i; i < all.size() && !all[i].empty(); ++i)
        rows.push_back(all[i]);
    return rows;
}

// The picture at 80 columns fits in `most` rows (so the page of --step at 80 by 24 in
// the screens its story needs) and keeps its lesson: each key row as often as given,
// and no row of the kinds the tour leaves out.
void picture_fits(const std::string &s, size_t most, std::vector<std::pair<std::string, int>> keys,
                  std::vector<std::string> left_out = {"blocked in ", " returned after "})
{
    auto rows = picture_rows(s);
    if (rows.empty())
        return;  // whether there should be one is the demonstration's own check
    // Built with the sanitizers, a program's runtime installs handlers of its own.
    if (sanitized())
        std::erase_if(rows, [](const std::string &row) {
            return std::regex_search(row, std::regex("disposition SIG(SEGV|BUS|FPE|ILL) → handler"));
        });
    std::string text, events;  // events: the rows above the summary and the legend
    for (auto &row : rows) {
        if (events.empty() && std::regex_search(row, std::regex("^[0-9]+ process")))
            events = text;
        text += row + "\n";
    }
    EXPECT_LE(rows.size(), most) << text;
    for (auto &[key, times] : keys)
        EXPECT_EQ(count(events, key), times) << key << " in\n" << text;
    for (auto &kind : left_out)
        EXPECT_EQ(count(events, kind), 0) << kind << " in\n" << text;
    for (auto &row : rows)
        EXPECT_LE(columns(row), 80u) << row;
}

// One demonstration alone in a terminal: what the tour drives and shows beside
// the program's own output, in each of its runs.
struct Demo {
    std::string name;
    bool piped;     // a second run, into a pipe
    bool pictured;  // ending with lifeline's picture, where it can trace
    std::function<void(const std::string &section, const Process &tour)> shows;
};

void PrintTo(const Demo &d, std::ostream *os) { *os << d.name; }

const Demo kDemos[] = {
    {"pid-announce", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(pipe_part(s), "pipe +"), 2) << "nothing doubled";
     }},
    {"hello-split", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "Hello 1 \n"), 1);
         EXPECT_EQ(count(pipe_part(s), "| Hello 1 \n"), 2);
         if (!records_live_runs())
             return;
         // Side by side, the one difference marked: the greeting once more in the pipe.
         auto rows = side_rows(both_part(s));
         auto more = marked(rows, 1, '+');
         ASSERT_EQ(more.size(), 1u) << both_part(s);
         EXPECT_EQ(more[0].text, "Hello 1");
         EXPECT_TRUE(marked(rows, 0, '-').empty()) << both_part(s);
         EXPECT_EQ(rows.size(), 4u) << both_part(s);
     }},
    {"laugh-tree", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "ho\n"), 8);
         EXPECT_EQ(count(pipe_part(s), "| hee  ha  ho  Quorl \n"), 8);
         // Every split with the buffer it copies, every process's flush of the same text.
         picture_fits(s, 45, {{"fork → ", 7}, {"copies 4 bytes of stdout's buffer", 2},
                              {"copies 7 bytes of stdout's buffer", 4}, {"stdout flushed: fd 1 pipe 17 bytes", 8},
                              {"\"hee\\nha\\nho\\nQuorl \\n\"", 8}, {" exit 0", 8}},
                      {"blocked in ", "buffer takes", "signal SIGCHLD"});
     }},
    {"role-ticker", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(pipe_part(s), "| This is the end! \n"), 2);
         // Parent and child take turns in either order: no mark for that.
         auto rows = side_rows(both_part(s));
         EXPECT_TRUE(marked(rows, 0, '-').empty() && marked(rows, 1, '+').empty()) << both_part(s);
         // One screen: the ten writes at once and the two flushes at the end.
         picture_fits(s, 17, {{"write fd 1 pipe 6 bytes \"CHILD\\n\"", 5}, {"write fd 1 pipe 7 bytes \"PARENT\\n\"", 5},
                              {"stdout flushed: fd 1 pipe 18 bytes \"This is the end! \\n\"", 2}});
     }},
    {"role-once", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_NE(pipe_part(s).find("40 bytes"), std::string::npos);
     }},
    {"date-child", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "I am the child process"), 1);
         EXPECT_EQ(count(pipe_part(s), "I am the child process"), 0) << "lost with the replaced program";
         EXPECT_EQ(count(pipe_part(s), "| Child terminated with exit code 0\n"), 1);
         if (records_live_runs()) {
             // Side by side only the child's two lines are missing; date's line, whatever
             // its time, is in both runs.
             auto rows = side_rows(both_part(s));
             auto less = marked(rows, 0, '-');
             ASSERT_EQ(less.size(), 2u) << both_part(s);
             EXPECT_EQ(std::count_if(less.begin(), less.end(), [](auto &c) { return c.text.rfind("I am the child", 0) == 0; }), 1)
                 << both_part(s);
             EXPECT_TRUE(marked(rows, 1, '+').empty()) << both_part(s);
         }
         // One screen: the exec throwing the child's lines away, and what each flushed.
         picture_fits(s, 17, {{"exec date throws away ", 1}, {"stdout flushed: ", 2}, {"wait collected ", 1}},
                      {"blocked in ", "buffer takes"});
     }},
    {"run-command", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(number_after(s, "\nI am sh, process "), number_after(s, "started as process "));
     }},
    {"run-command-guarded", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("no-such-command"), std::string::npos);
         EXPECT_NE(s.find("run-command-guarded ended: exit status 1\n"), std::string::npos);
     }},
    {"show-marked", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("^Istarts with a tab"), std::string::npos);
     }},
    {"usr1-then-quit", true, true,
     [](const std::string &s, const Process &) {
         std::string live = live_part(s);
         EXPECT_NE(live.find("<defunct>"), std::string::npos);
         // ps once more once the parent has ended, and the parent not in it.
         auto ended = live.find(">> the parent has ended");
         ASSERT_NE(ended, std::string::npos) << live;
         int parent = number_after(live.substr(live.find("STAT")), "\n");
         EXPECT_EQ(live.find(" " + std::to_string(parent) + " ", ended), std::string::npos) << live;
         EXPECT_EQ(count(pipe_part(s), "| CHILD: My DADDY has just Killed me!!!\n"), 1);
         // Every table of ps has a row under its heading.
         auto all = lines(live);
         for (size_t i = 0; i < all.size(); ++i) {
             if (all[i].find("PID") != std::string::npos && all[i].find("STAT") != std::string::npos) {
                 EXPECT_TRUE(i + 1 < all.size() && all[i + 1].rfind("   ", 0) == 0) << "an empty table:\n" << live;
             }
         }
         // Two half screens: both signals, the zombie, each process's flush when it ends.
         picture_fits(s, 18, {{"send SIGUSR1 → ", 1}, {"signal SIGUSR1 from ", 1}, {"send SIGQUIT → ", 1},
                              {"signal SIGQUIT from ", 1}, {"exit 0 → zombie", 1}, {"stdout flushed: ", 2}},
                      {"blocked in ", "buffer takes", "disposition "});
     }},
    {"interrupt-hello", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "OUCH !\n"), 2);
         EXPECT_EQ(count(pipe_part(s), "| OUCH !\n"), 2);
         if (!records_live_runs())
             return;
         // The same lines, unmarked: what differs is when they came, which the times show.
         auto rows = side_rows(both_part(s));
         ASSERT_EQ(rows.size(), 7u) << both_part(s);
         EXPECT_TRUE(marked(rows, 0, '-').empty() && marked(rows, 1, '+').empty()) << both_part(s);
         EXPECT_LT(rows.front().cells[0]->at, 1.0) << both_part(s);
         EXPECT_GT(rows.back().cells[0]->at, 2.5) << "the terminal's greetings spread over the run";
         for (auto &row : rows)
             EXPECT_GT(row.cells[1]->at, 2.5) << "a line came out of the pipe before the end";
     }},
    {"dash-ticker", true, false,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s), "killed by SIGINT"), 1);
         EXPECT_EQ(count(pipe_part(s), "killed by SIGINT"), 1);
         EXPECT_NE(pipe_part(s).find("each three dashes are flushed at once"), std::string::npos);
     }},
    {"mem-churn", false, false,
     [](const std::string &s, const Process &) {
         EXPECT_NE(s.find("%CPU"), std::string::npos);
         // The address space seen with the block of a gibibyte and without it.
         static const std::regex size(" ([0-9]+) KiB in [0-9]+ reads?\n");
         std::vector<long> sizes;
         for (std::sregex_iterator it(s.begin(), s.end(), size), end; it != end; ++it)
             sizes.push_back(std::stol((*it)[1].str()));
         // A sanitizer's allocator keeps a released block mapped: one size only.
         if (!faults_available())
             return;
         // On loaded processors the reads may all fall while mem-churn waits holding it.
         if (sizes.size() == 1 && s.find("never seen without the block: the processors are busy") != std::string::npos)
             return;
         ASSERT_EQ(sizes.size(), 2u) << s;
         EXPECT_GE(std::max(sizes[0], sizes[1]) - std::min(sizes[0], sizes[1]), 1L << 20) << s;
     }},
    {"rendezvous-parent", true, true,
     [](const std::string &s, const Process &) {
         EXPECT_EQ(count(live_part(s) + pipe_part(s), "+++ Parent: Child Exited Normally: 0\n"), 2);
         // Each process writes its buffer when it ends: the child's block first.
         std::string pipe = pipe_part(s);
         EXPECT_LT(pipe.find("--- Child Finished Waiting"), pipe.find("+++ Parent: My PID"));
         // Two screens under its long explanation: the signals each way, the wait, the flushes.
         picture_fits(s, 26, {{"send SIGUSR1 → ", 2}, {"signal SIGUSR1 from ", 2}, {"wait collected ", 1},
                              {"stdout flushed: ", 2}, {"exec rendezvous-child", 1}},
                      {"blocked in ", "buffer takes", "disposition "});
     }},
    {"rendezvous-child", true, false,
     [](const std::string &s, const Process &tour) {
         EXPECT_EQ(number_after(live_part(s), "PPID: "), tour.pid());
         EXPECT_EQ(number_after(pipe_part(s), "PPID: "), tour.pid());
         // Typed at a shell it would end that shell: no command line offers it bare.
         for (auto &line : lines(s))
             if (line.rfind("$ ", 0) == 0)
                 ADD_FAILURE() << "offered as a command: " << line;
         EXPECT_NE(s.find("sh -c 'trap \"\" USR1; ./rendezvous-child; echo \"exit status $?\"'"), std::string::npos);
     }},
};

class Demonstration : public ::testing::TestWithParam<Demo> {};

}  // namespace

TEST(Tour, DemonstrationsAreTheListedOnesInTheirOrder)
{
    std::vector<std::string> names;
    for (auto &[title, members] : listed_lessons())
        names.insert(names.end(), members.begin(), members.end());
    ASSERT_EQ(names.size(), std::size(kDemos));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(kDemos[i].name, names[i]);
}

// The tour as a student starts it, with no names: every demonstration in teaching order,
// each counted out of all, and its closing line.
TEST(Tour, WholeTourRunsEveryDemonstrationInOrder)
{
    Process p(tour({}));
    auto e = p.finish(170s);
    double took = std::chrono::duration<double>(Clock::now() - p.started()).count();
    ASSERT_EQ(e, Exit::with_code(0)) << plain(p.out());
    EXPECT_LT(took, 150.0 * time_scale());
    std::string out = plain(p.out());
    const size_t all = std::size(kDemos);
    size_t last = 0;
    for (size_t i = 0; i < all; ++i) {
        SCOPED_TRACE(kDemos[i].name);
        auto at = out.find(heading(i + 1, all, kDemos[i].name));
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GE(at, last);
        last = at;
        EXPECT_EQ(!pipe_part(section(out, kDemos[i].name)).empty(), kDemos[i].piped);
    }
    EXPECT_NE(out.find("The tour is over: " + std::to_string(all) + " demonstrations ran."), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

TEST_P(Demonstration, RunsAloneInATerminal)
{
    const Demo &d = GetParam();
    if (d.name == "interrupt-hello" && time_scale() > 1)
        GTEST_SKIP() << "the tour times its two interrupts against the program's five one-second greetings, "
                        "and where processes start " << time_scale() << " times slower the second comes after the end";
    Process p(tour({d.name}));
    ASSERT_EQ(p.finish(60s), Exit::with_code(0)) << plain(p.out());
    std::string out = plain(p.out());
    ASSERT_NE(out.find(heading(1, 1, d.name)), std::string::npos) << out;
    std::string s = section(out, d.name);
    d.shows(s, p);

    std::string pipe = pipe_part(s);
    EXPECT_EQ(!pipe.empty(), d.piped) << s;
    // Both runs side by side read at 80 columns.
    for (auto &line : lines(both_part(s)))
        EXPECT_LE(line.size(), 79u) << line;
    // The redirected run is shown as a command that can be typed as it stands.
    if (d.piped && d.name != "rendezvous-child") {
        const std::regex typed("\n\\$ [^\n]*" + d.name + " \\| cat\n");  // one for each demonstration
        EXPECT_TRUE(std::regex_search(pipe, typed)) << pipe;
    }
    // lifeline's picture, or once the reason why there is none.
    const std::string &picture = kPicture;
    if (!d.pictured)
        EXPECT_EQ(count(s, picture), 0);
    else if (lifeline_traces())
        EXPECT_EQ(count(after_live(s), picture), 1) << s;
    else
        EXPECT_EQ(count(s, "going on without its pictures\n"), 1) << s;
    EXPECT_NE(out.find("The tour is over: 1 demonstration ran.\n"), std::string::npos);
    EXPECT_TRUE(nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Tour, Demonstration, ::testing::ValuesIn(kDemos),
                         [](const ::testing::TestParamInfo<Demo> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

namespace {

struct Interruption {
    std::string name;
    std::string until;  // output of the program, mid-demonstration
};

void PrintTo(const Interruption &c, std::ostream *os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<Interruption> {};

// Keys for the tour's standard input: a terminal of its own beside the one it
// writes to, as the tests' pseudo-terminal has no side to type at. Raw, or as a
// terminal is at a shell prompt, echoing what is typed.
class Keys {
public:
    explicit Keys(bool cooked = false)
    {
        struct winsize ws = {24, 80, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        struct termios t;
        tcgetattr(slave_, &t);
        if (cooked)
            t.c_lflag |= ECHO | ICANON;
        else
            cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        path_ = ttyname(slave_);
    }
    ~Keys()
    {
        close(master_);
        close(slave_);
    }
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
    const std::string &path() const { return path_; }
    void type(const std::string &keys) const { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // What the terminal echoed of the keys typed, so far.
    std::string echoed() const
    {
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;)
            got.append(buf, size_t(n));
        return got;
    }
    bool echoes() const
    {
        struct termios t;
        tcgetattr(slave_, &t);
        return t.c_lflag & ECHO;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// The tour with --step, reading its keys from `keys`; its output to a terminal of 24
// lines, `columns` wide.
Options stepping(const Keys &keys, std::vector<std::string> args, int columns = 80)
{
    Options o = tour({});
    o.argv.insert(o.argv.begin() + 1, "--step");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.begin(), {"sh", "-c", "stty cols \"$COLUMNS\" <&1 && exec \"$0\" \"$@\" <\"$KEYS\""});
    o.argv[3] = o.path;
    o.path = "/bin/sh";
    o.env["KEYS"] = keys.path();
    o.env["TERM"] = "xterm";
    o.env["COLUMNS"] = std::to_string(columns);
    o.env["NO_COLOR"] = std::nullopt;  // the stops' colour ends each
    return o;
}

// Every stop of --step, in turn: the line it offers, and the screen at that moment.
class Stops {
public:
    Stops(Process &p, const Keys &keys, int columns = 80) : p_(p), keys_(keys), columns_(columns) {}
    // Waits for the next stop, written whole (its colour ended); false at the deadline
    // or the tour's end.
    bool next(std::chrono::milliseconds timeout = 30s)
    {
        if (!p_.wait_for("q: quit", timeout, Stream::Out, ++seen_))
            return false;
        std::string out;
        bool whole = eventually([&] {
            out = p_.out();
            return out.find("\x1b[0m", out.rfind("Enter: ")) != std::string::npos;
        }, timeout);
        auto at = out.rfind("Enter: ");
        offer_ = plain(out.substr(at, out.find("\x1b[0m", at) - at));
        return whole;
    }
    const std::string &offer() const { return offer_; }
    Screen screen() const { return Screen(p_.out(), 24, columns_); }
    void type(const std::string &key) const { keys_.type(key); }

private:
    Process &p_;
    const Keys &keys_;
    int columns_;
    int seen_ = 0;
    std::string offer_;
};

}  // namespace

TEST_P(Interrupted, LeavesNoProcessBehind)
{
    const Interruption &c = GetParam();
    if (c.name == std::string("interrupt-hello") && time_scale() > 1)
        GTEST_SKIP() << "it waits for the answer to the tour's interrupts, which the tour times against the program's "
                        "greetings, and where processes start " << time_scale() << " times slower they may come after the end";
    TempDir tmp;
    Options o = tour({c.name});
    o.env["TMPDIR"] = tmp.path();
    Process p(o);
    ASSERT_TRUE(p.wait_for(c.until, 30s));
    p.send_group(SIGINT);  // as Ctrl-C in a terminal
    EXPECT_EQ(p.wait_exit(10s), Exit::by_signal(SIGINT));
    EXPECT_TRUE(nothing_left());
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the tour's scratch files are left";
}

INSTANTIATE_TEST_SUITE_P(Tour, Interrupted,
                         ::testing::Values(
                             Interruption{"usr1-then-quit", "CHILD: I have received a SIGUSR1\n"},  // a spinning child
                             Interruption{"interrupt-hello", "OUCH !\n"},  // answers SIGINT itself
                             Interruption{"dash-ticker", "pipe +1"},       // the pipe and its reader
                             Interruption{"mem-churn", "PID STAT %CPU"}),  // never ends on its own
                         [](const ::testing::TestParamInfo<Interruption> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

TEST(Tour, StepNeedsATerminalToReadKeysFrom)
{
    // Output to a terminal or not, a pipe or /dev/null as input is refused.
    for (Sink sink : {Sink::Terminal, Sink::Pipe}) {
        Options o = tour({"--step", "pid-announce"}, sink);
        o.input = "\n\n\n";
        Process p(o);
        EXPECT_EQ(p.finish(), Exit::with_code(2));
        std::string said = sink == Sink::Terminal ? p.out() : p.err();
        EXPECT_NE(said.find("--step waits for keys from a terminal"), std::string::npos) << escape(said);
        EXPECT_EQ(said.find("[1/1]"), std::string::npos) << "a demonstration ran";
    }
}

TEST(Tour, StepStopsBetweenStagesAndRunsOneAgain)
{
    Keys keys;
    Process p(stepping(keys, {"pid-announce", "hello-split"}));
    Stops stops(p, keys);
    const std::string child = "I am the child process";

    // Nothing to run again before the first; the stop says where Enter leads.
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: begin, q: quit");
    EXPECT_EQ(p.out().find("[1/2]"), std::string::npos) << "it did not wait before the first";
    stops.type("\n");
    // The predict stop: the question and the command, nothing run yet.
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: run it, q: quit");
    EXPECT_EQ(count(p.out(), child), 0) << "it ran before the class could predict";
    stops.type("\n");
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: next, q: quit, r: run again");
    EXPECT_EQ(count(p.out(), child), 1);
    EXPECT_EQ(count(p.out(), kPipe), 0) << "it did not wait before the redirected run";
    // Run again on an emptied region: the region's first line, then the command, no question.
    size_t before = p.out().size();
    stops.type("r");
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(count(p.out(), child), 2) << "the live run was not run again";
    std::smatch m;
    std::string rerun = p.out().substr(before);
    ASSERT_TRUE(std::regex_search(rerun, m, std::regex("^\r?\x1b\\[K\x1b\\[([0-9]+);1H\x1b\\[J(\x1b\\[[0-9;]*m)*\\$ ")))
        << escape(rerun);
    EXPECT_EQ(stops.screen().region_top(), std::stoi(m[1].str()) - 1);
    stops.type("x");  // no answer: asked again, nothing run
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(count(p.out(), child), 2);
    stops.type("\n");
    // The pipe's run behind its own predict stop, then both side by side, each behind a stop.
    for (;;) {
        ASSERT_TRUE(stops.next());
        if (stops.offer().find("r: run again") != std::string::npos)
            break;
        stops.type("\n");
    }
    EXPECT_EQ(count(p.out(), kPipe), 1);
    EXPECT_EQ(count(p.out(), kBoth), records_live_runs() ? 1 : 0);
    EXPECT_EQ(count(plain(p.out()), "-- Why:"), 1);
    stops.type("\n");
    // The next demonstration's predict stop: its question above its command, on a screen
    // that shows the explanation above them.
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: run it, q: quit");
    EXPECT_EQ(count(p.out(), "Hello 1 \n"), 0) << "it ran before the class could predict";
    {
        Screen screen = stops.screen();
        auto rows = screen.rows(screen.region_top(), screen.height());
        auto question = std::find_if(rows.begin(), rows.end(), [](auto &r) { return r.rfind("Predict: ", 0) == 0; });
        ASSERT_NE(question, rows.end()) << "no question on the screen";
        ASSERT_NE(question + 1, rows.end());
        EXPECT_NE((question + 1)->find("hello-split"), std::string::npos) << "the command after the question";
        EXPECT_NE(screen.row(0).find("hello-split"), std::string::npos);
        EXPECT_EQ(plain(p.out()).find("still in the buffer at the split"), std::string::npos) << "the explanation came first";
    }
    stops.type("\n");
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(count(p.out(), "Hello 1 \n"), 1);
    stops.type("q");
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_EQ(count(p.out(), kPipe), 1) << "it went on after q";
    EXPECT_NE(plain(p.out()).find("The tour stops here"), std::string::npos);
    EXPECT_TRUE(nothing_left());

    // On a screen of 24 lines, what follows each explanation scrolls in a region
    // beneath it: from the line after the explanation's last to the screen's end.
    static const std::regex stage("\x1b\\[H\x1b\\[2J([^\x1b]|\x1b\\[[0-9;]*m)*?\x1b\\[([0-9]+);24r");
    std::string out = p.out();
    int regions = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), stage), end; it != end; ++it, ++regions) {
        std::string shown = plain(it->str());
        EXPECT_EQ(std::stoi((*it)[2].str()), count(shown, "\n") + 1) << escape(it->str());
        EXPECT_NE(shown.find("] "), std::string::npos) << "no heading at the top";
    }
    EXPECT_EQ(regions, 2);
}

// A class takes its time at each predict stop: the times beside both runs count from
// each run's start, when Enter was pressed.
TEST(Tour, StepTimesEachRunFromItsStart)
{
    if (!records_live_runs())
        GTEST_SKIP() << "script(1) is not installed: the tour cannot record its live runs";
    Keys keys;
    Process p(stepping(keys, {"hello-split"}));
    Stops stops(p, keys);
    while (stops.next()) {
        if (stops.offer() == "Enter: run it, q: quit")
            std::this_thread::sleep_for(1500ms);  // the class thinking, which the times leave out
        // Past both runs side by side: the picture's stop, or the last where lifeline is absent.
        bool past = count(p.out(), kBoth) > 0 && stops.offer() != "Enter: both runs side by side, q: quit";
        if (past)
            break;
        stops.type("\n");
    }
    std::string both = both_part(plain(p.out()));
    auto rows = side_rows(both);
    ASSERT_EQ(rows.size(), 4u) << both;
    for (auto &row : rows) {
        for (auto &c : row.cells) {
            if (c) {
                EXPECT_LT(c->at, 1.0 * time_scale()) << both;
            }
        }
    }
    stops.type("q");
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_TRUE(nothing_left());
}

// The three splits at 80 by 24: the live run (its command and 22 lines) is longer
// than the region under the explanation, so it is shown again whole, page by page;
// then both runs side by side, then lifeline's long picture; the last stop offers
// no next demonstration.
TEST(Tour, StepAt80By24LetsNothingScrollAwayUnseen)
{
    if (!records_live_runs())
        GTEST_SKIP() << "script(1) is not installed: the tour cannot record its live runs";
    Keys keys;
    Process p(stepping(keys, {"laugh-tree"}));
    Stops stops(p, keys);
    struct Seen {
        std::string offer;
        std::vector<std::string> region;  // its rows, the stop's own line left out
    };
    std::vector<Seen> seen;
    std::vector<std::string> heading;
    bool went_back = false;
    while (stops.next()) {
        Screen screen = stops.screen();
        Seen now{stops.offer(), screen.rows(screen.region_top(), screen.height())};
        while (!now.region.empty() && (now.region.back().empty() || now.region.back().rfind("Enter: ", 0) == 0))
            now.region.pop_back();
        if (seen.size() == 1) {
            heading = screen.rows(0, screen.region_top());
        } else if (seen.size() > 1) {
            EXPECT_EQ(screen.rows(0, screen.region_top()), heading) << "the explanation did not stay whole";
        }
        // Side by side, from its second page the pager goes back one, then on again.
        if (!went_back && now.offer.rfind("Enter: more (2/", 0) == 0 && !seen.empty() &&
            seen.back().region.size() && seen.back().region[0].rfind(kBoth, 0) == 0) {
            went_back = true;
            stops.type("b");
            ASSERT_TRUE(stops.next());
            auto again = stops.screen().rows(stops.screen().region_top(), 24);
            while (!again.empty() && (again.back().empty() || again.back().rfind("Enter: ", 0) == 0))
                again.pop_back();
            EXPECT_EQ(again, seen.back().region);
            EXPECT_EQ(stops.offer().rfind("Enter: more (1/", 0), 0u) << stops.offer();
            stops.type("\n");
            continue;
        }
        seen.push_back(now);
        stops.type("\n");
    }
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << plain(p.out());
    EXPECT_TRUE(went_back);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().offer, "Enter: end the tour, q: quit, r: run again");

    // The live run again, whole, page after page: every line of it in the order shown.
    auto from = std::find_if(seen.begin(), seen.end(), [](auto &s) { return s.offer.rfind("Enter: that run again", 0) == 0; });
    ASSERT_NE(from, seen.end()) << "the live run was not shown again";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto &s) { return s.offer.rfind("Enter: that run again", 0) == 0; }), 1);
    std::vector<std::string> replay;
    for (auto it = from + 1; it != seen.end(); ++it) {
        replay.insert(replay.end(), it->region.begin(), it->region.end());
        if (it->offer.rfind("Enter: more", 0) != 0)
            break;  // the last page, with the stop that follows it
    }
    ASSERT_GE(replay.size(), 2u);
    EXPECT_NE(replay[0].find("That run again"), std::string::npos);
    EXPECT_NE(replay[1].find("Predict: "), std::string::npos) << "its question first";
    EXPECT_NE(replay[2].find("laugh-tree"), std::string::npos) << "then its command";
    std::map<std::string, int> words;
    for (auto &row : replay)
        ++words[row];
    EXPECT_EQ(words["hee"], 2);
    EXPECT_EQ(words["ha"], 4);
    EXPECT_EQ(words["ho"], 8);
    EXPECT_EQ(words["Quorl"], 8);

    // Side by side, page after page: the pipe's extra copies marked on the right.
    from = std::find_if(seen.begin(), seen.end(), [](auto &s) { return s.region.size() && s.region[0].rfind(kBoth, 0) == 0; });
    ASSERT_NE(from, seen.end()) << "both runs were not shown";
    // Every page with its headings, filled evenly: none holds a few lines alone.
    int more_hee = 0, more_ha = 0, rows = 0, pages = 0;
    size_t fewest = 100, most = 0;
    for (auto it = from; it != seen.end(); ++it) {
        ++pages;
        EXPECT_EQ(it->region.size() > 2 ? it->region[0].rfind(kBoth, 0) : 1, 0u) << "a page without its headings";
        auto page = side_rows([&] {
            std::string text;
            for (auto &row : it->region)
                text += row + "\n";
            return text.substr(0, text.find("-- Why:"));
        }());
        fewest = std::min(fewest, it->region.size()), most = std::max(most, it->region.size());
        for (auto &row : page) {
            ++rows;
            if (row.cells.size() == 2 && row.cells[1] && row.cells[1]->mark == '+') {
                more_hee += row.cells[1]->text == "hee";
                more_ha += row.cells[1]->text == "ha";
            }
        }
        if (it->offer.rfind("Enter: more", 0) != 0)
            break;
    }
    EXPECT_EQ(more_hee, 6);
    EXPECT_EQ(more_ha, 4);
    EXPECT_EQ(rows, 32) << "the pipe's 32 lines";
    EXPECT_GE(pages, 2);
    EXPECT_LE(most - fewest, 2u) << "pages not filled evenly";
    EXPECT_EQ(Screen(p.out().substr(0, p.out().find(kPicture))).wraps(), 0);
    EXPECT_TRUE(nothing_left());
}

// lifeline's picture at 80 by 24 in the screens its story needs, each page whole under
// the explanation: date-child's exec in one, laugh-tree's eight processes in three.
TEST(Tour, StepShowsEachPictureInTheScreensItsStoryNeeds)
{
    if (!lifeline_traces())
        GTEST_SKIP() << "lifeline cannot trace here: the tour shows no pictures";
    Keys keys;
    Options o = stepping(keys, {"date-child", "laugh-tree"});
    // Started where the programs' folder is build/bin, as a class starts ./tour, whatever
    // the build's folder here: the commands shown are as long as theirs.
    TempDir top;
    fs::create_directory(top.path() + "/build");
    fs::create_directory_symlink(bin_dir(), top.path() + "/build/bin");
    o.cwd = top.path();
    auto bin = std::find(o.argv.begin(), o.argv.end(), bin_dir());
    ASSERT_NE(bin, o.argv.end());
    *bin = top.path() + "/build/bin";
    Process p(o);
    Stops stops(p, keys);
    std::map<std::string, std::vector<std::vector<std::string>>> pages;  // a picture's pages, by demonstration
    std::string name;
    bool in_picture = false;
    while (stops.next()) {
        Screen screen = stops.screen();
        auto top = screen.rows(0, screen.region_top());
        if (!top.empty() && top[0].find("] ") != std::string::npos)
            name = top[0].substr(top[0].find("] ") + 2);
        auto region = screen.rows(screen.region_top(), screen.height() - 1);
        if (!region.empty() && region[0].rfind(kPicture, 0) == 0)
            in_picture = true;
        if (in_picture)
            pages[name].push_back(region);
        if (stops.offer().rfind("Enter: more", 0) != 0)
            in_picture = false;
        stops.type("\n");
    }
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << plain(p.out());
    EXPECT_EQ(Screen(p.out()).wraps(), 0) << "a line wider than the terminal";
    const std::pair<std::string, size_t> wanted[] = {{"date-child", 1}, {"laugh-tree", 3}};
    for (auto &[demo, most] : wanted) {
        SCOPED_TRACE(demo);
        auto &seen = pages[demo];
        ASSERT_FALSE(seen.empty()) << plain(p.out());
        // Built with the sanitizers, the programs' runtime adds its handlers' rows.
        EXPECT_LE(seen.size(), most + (sanitized() ? 1 : 0));
        EXPECT_EQ(seen.front().at(1).rfind("$ build/bin/lifeline --hide ", 0), 0u) << seen.front().at(1);
        std::string all;
        for (auto &page : seen)
            for (auto &row : page)
                all += row + "\n";
        EXPECT_NE(all.find(" processes, "), std::string::npos) << all;
    }
    // date-child's lesson on its one screen: the exec throwing the child's lines away.
    std::string first;
    for (auto &row : pages["date-child"].front())
        first += row + "\n";
    EXPECT_EQ(count(first, "exec date throws away "), 1) << first;
    EXPECT_TRUE(nothing_left());
}

// The last stop offers no next demonstration, whichever ran last: the address space's
// count of mem-churn is its own.
TEST(Tour, StepLastStopEndsTheTour)
{
    Keys keys;
    Process p(stepping(keys, {"run-command", "show-marked", "mem-churn"}));
    Stops stops(p, keys);
    std::vector<std::string> offers;
    while (stops.next()) {
        offers.push_back(stops.offer());
        stops.type("\n");
    }
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << plain(p.out());
    // Before each run its predict stop; after each demonstration the stop that leads on.
    std::vector<std::string> after;
    for (auto &offer : offers)
        if (offer.find("r: run again") != std::string::npos)
            after.push_back(offer);
    EXPECT_EQ(count(plain(p.out()), "Predict: "), 3);
    EXPECT_EQ(std::count(offers.begin(), offers.end(), "Enter: run it, q: quit"), 3);
    ASSERT_EQ(after.size(), 3u) << plain(p.out());
    EXPECT_EQ(after[1], "Enter: next, q: quit, r: run again");
    EXPECT_EQ(after[2], "Enter: end the tour, q: quit, r: run again");
    EXPECT_EQ(offers.back(), after[2]);
    EXPECT_TRUE(nothing_left());
}

// Keys typed while a program runs are not echoed into its output, nor taken as an
// answer to the stop that follows; the terminal echoes again once the tour ends.
TEST(Tour, StepEchoesNoKeyTypedDuringARun)
{
    if (time_scale() > 1)
        GTEST_SKIP() << "its run is interrupt-hello's, whose interrupts the tour times against the program's "
                        "greetings, and where processes start " << time_scale() << " times slower the second comes after the end";
    Keys keys(true);
    Process p(stepping(keys, {"interrupt-hello"}));
    Stops stops(p, keys);
    ASSERT_TRUE(stops.next());
    stops.type("\n");
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: run it, q: quit");
    stops.type("\n");
    ASSERT_TRUE(p.wait_for(" hello", 20s));
    keys.type("qPARENT");
    ASSERT_TRUE(stops.next());
    EXPECT_EQ(stops.offer(), "Enter: next, q: quit, r: run again");
    EXPECT_EQ(keys.echoed().find("PARENT"), std::string::npos);
    EXPECT_EQ(plain(p.out()).find("qPARENT"), std::string::npos);
    stops.type("q");
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_TRUE(keys.echoes());
    EXPECT_TRUE(nothing_left());
}

// Below 80 columns the explanation is wrapped at word boundaries, and the region
// under it starts below its last line, so that it stays whole on the screen.
TEST(Tour, StepBelow80ColumnsKeepsTheExplanationWhole)
{
    Keys keys;
    Process p(stepping(keys, {"pid-announce"}, 60));
    Stops stops(p, keys, 60);
    ASSERT_TRUE(stops.next());
    stops.type("\n");
    ASSERT_TRUE(stops.next());
    Screen screen = stops.screen();
    std::string text;
    for (auto &row : screen.rows(1, screen.region_top())) {
        EXPECT_LE(row.size(), 60u);
        if (!row.empty())
            text += (text.empty() ? "" : " ") + row.substr(row.find_first_not_of(' '));
    }
    EXPECT_NE(text.find("One split, and each process prints its role and its own process ID; which comes first "
                        "is up to the scheduler."),
              std::string::npos)
        << text;
    std::string explanation = p.out().substr(0, p.out().find("\x1b[", p.out().find("[1/1]") + 10));
    EXPECT_EQ(Screen(p.out().substr(0, p.out().find("$ ")), 24, 60).wraps(), 0) << escape(explanation);
    stops.type("q");
    EXPECT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_TRUE(nothing_left());
}

TEST(Tour, BuildsAFreshCopyAndRebuildsOnlyWhenASourceChanges)
{
    // A copy of the sources without any build, as a fresh clone has them.
    TempDir clone;
    for (auto it = fs::recursive_directory_iterator(source_dir()); it != fs::recursive_directory_iterator(); ++it) {
        std::string top = fs::relative(it->path(), source_dir()).begin()->string();
        if (top == ".git" || top.rfind("build", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        fs::path to = clone.path() / fs::relative(it->path(), source_dir());
        if (it->is_directory())
            fs::create_directories(to);
        else
            fs::copy_file(it->path(), to);
    }
    // A fresh build of the programs and lifeline takes minutes on two loaded cores.
    auto run = [&] {
        auto p = std::make_unique<Process>(
            Options{.argv = {"tour", "pid-announce"}, .path = clone.path() + "/tour", .sink = Sink::Pipe});
        EXPECT_EQ(p->finish(500s), Exit::with_code(0)) << p->err();
        return p;
    };
    const std::string building = "Building the programs";
    auto first = run();
    EXPECT_NE(first->out().find(building), std::string::npos);
    EXPECT_GE(count(first->out(), "Built target"), 15) << "no steps shown";
    EXPECT_NE(first->out().find("I am the child process"), std::string::npos);
    EXPECT_TRUE(fs::exists(clone.path() + "/build/bin/mem-churn"));

    EXPECT_EQ(run()->out().find(building), std::string::npos) << "built again with nothing changed";

    auto source = clone.path() + "/creation/pid-announce.cpp";
    fs::last_write_time(source, fs::last_write_time(clone.path() + "/build/bin/pid-announce") + 10s);
    EXPECT_NE(run()->out().find(building), std::string::npos) << "a changed source was not built";
    EXPECT_TRUE(nothing_left());
}

namespace {

// process-lab-compare in a terminal `columns` wide, as a student runs it.
Options compare(std::vector<std::string> args, int columns = 80)
{
    Options o{.argv = {"sh", "-c", "stty cols \"$COLUMNS\" <&1 && exec \"$0\" \"$@\"", source_dir() + "/process-lab-compare"},
              .path = "/bin/sh",
              .sink = Sink::Terminal};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["COLUMNS"] = std::to_string(columns);
    return o;
}

}  // namespace

// The view of any command: its terminal's run beside its pipe's (and its file's), at the
// terminal's width, each line with its arrival time, the content that differs marked.
TEST(Compare, SetsACommandsRunsSideBySideAtTheTerminalsWidth)
{
    if (!records_live_runs())
        GTEST_SKIP() << "script(1) is not installed: no run on a terminal to compare";
    struct Case {
        std::vector<std::string> args;
        int columns;
        size_t runs;
    };
    const Case cases[] = {
        {{program("hello-split")}, 80, 2},
        {{program("hello-split")}, 132, 2},
        {{"--file", program("hello-split")}, 120, 3},
        {{"--width", "100", program("hello-split")}, 60, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " at " + std::to_string(c.columns));
        Process p(compare(c.args, c.columns));
        ASSERT_EQ(p.finish(30s), Exit::with_code(0)) << p.out();
        std::string out = p.out();
        // Columns of equal width, the last ending at the view's edge.
        size_t width = c.args[0] == "--width" ? 100 : size_t(c.columns), widest = 0;
        for (auto &line : lines(out))
            widest = std::max(widest, line.size());
        EXPECT_LE(widest, width) << out;
        std::string heads = out.substr(out.find("       s on a terminal"));
        heads = heads.substr(0, heads.find('\n'));
        size_t cell = (width - 3 * (c.runs - 1)) / c.runs;
        EXPECT_EQ(heads.rfind(" | "), (c.runs - 1) * (cell + 3) - 3) << "the view does not use the terminal's width\n" << out;
        auto rows = side_rows(out);
        ASSERT_EQ(rows.size(), 4u) << out;
        for (auto &row : rows)
            EXPECT_EQ(row.cells.size(), c.runs) << out;
        // The terminal's three lines, the greeting once; written twice into the pipe and file.
        for (size_t run = 1; run < c.runs; ++run) {
            auto more = marked(rows, run, '+');
            ASSERT_EQ(more.size(), 1u) << out;
            EXPECT_EQ(more[0].text, "Hello 1");
        }
        EXPECT_TRUE(marked(rows, 0, '-').empty()) << out;
        EXPECT_FALSE(rows[3].cells[0]) << "the terminal showed a fourth line\n" << out;
        EXPECT_NE(out.find("terminal: exit status 0, pipe: exit status 0"), std::string::npos) << out;
    }
    EXPECT_TRUE(nothing_left());
}

// When each line came: a program that writes into a pipe only at its end.
TEST(Compare, ShowsWhenEachLineArrived)
{
    if (!records_live_runs())
        GTEST_SKIP() << "script(1) is not installed: no run on a terminal to compare";
    // Line buffered, the first line is out a second before the second: the same in both.
    Process p(compare({"sh", "-c", "echo one; sleep 1; echo two"}));
    ASSERT_EQ(p.finish(30s), Exit::with_code(0)) << p.out();
    auto rows = side_rows(p.out());
    ASSERT_EQ(rows.size(), 2u) << p.out();
    for (size_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(rows[0].cells[run] && rows[1].cells[run]) << p.out();
        EXPECT_EQ(rows[0].cells[run]->text, "one");
        EXPECT_LT(rows[0].cells[run]->at, 0.8 * time_scale()) << p.out();
        EXPECT_GT(rows[1].cells[run]->at - rows[0].cells[run]->at, 0.9) << p.out();
        EXPECT_LT(rows[1].cells[run]->at - rows[0].cells[run]->at, 1.0 + 0.9 * time_scale()) << p.out();
    }
    EXPECT_TRUE(marked(rows, 0, '-').empty() && marked(rows, 1, '+').empty()) << p.out();
    EXPECT_TRUE(nothing_left());
}

TEST(Compare, RefusesWhatItCannotRun)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{}, 2, "no command to run"},
        {{"--no-such-option", "true"}, 2, "--no-such-option"},
        {{"--width", "wide", "true"}, 2, "--width"},
        {{"no-such-command-here"}, 127, "no-such-command-here: command not found"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {"process-lab-compare"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(Options{.argv = argv, .path = source_dir() + "/process-lab-compare"});
        EXPECT_EQ(p.finish(), Exit::with_code(c.status));
        EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "");
    }
}

// The slides: each demonstration's runs and drawings in lesson order, and an index of them.
TEST(Tour, SlidesWriteEachDemonstrationWithAnIndex)
{
    if (!records_live_runs())
        GTEST_SKIP() << "script(1) is not installed: the slides' runs need a terminal";
    TempDir dir;
    Process p(tour({"--slides", dir.path() + "/slides", "hello-split", "pid-announce"}, Sink::Pipe));
    ASSERT_EQ(p.finish(90s), Exit::with_code(0)) << p.out() << p.err();
    const std::string at = dir.path() + "/slides/";
    // In the lessons' order, not the order given.
    std::string first = read_file(at + "01-pid-announce.txt"), second = read_file(at + "02-hello-split.txt");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.rfind(heading(1, 1, "pid-announce"), 0), 0u) << first;
    // What a terminal shows: the greeting once live, twice from the pipe, both side by side.
    EXPECT_EQ(count(live_part(second), "\nHello 1 \n"), 1) << second;
    EXPECT_EQ(count(pipe_part(second), "| Hello 1 \n"), 2) << second;
    EXPECT_EQ(marked(side_rows(both_part(second)), 1, '+').size(), 1u) << second;
    EXPECT_NE(second.find("Predict: "), std::string::npos);
    EXPECT_NE(second.find("-- Why:"), std::string::npos);
    EXPECT_EQ(second.find("\x1b["), std::string::npos) << "screen codes in a slide";
    std::string index = read_file(at + "index.html");
    auto one = index.find("01-pid-announce.txt"), two = index.find("02-hello-split.txt");
    ASSERT_NE(one, std::string::npos) << index;
    ASSERT_NE(two, std::string::npos) << index;
    EXPECT_LT(one, two);
    EXPECT_NE(index.find("<h2>splits: "), std::string::npos) << index;
    // lifeline's drawings of both runs where it traces, linked from the index.
    for (const char *svg : {"02-hello-split-pipe.svg", "02-hello-split-terminal.svg"}) {
        SCOPED_TRACE(svg);
        if (lifeline_traces()) {
            EXPECT_NE(read_file(at + svg).find("<svg"), std::string::npos);
            EXPECT_NE(index.find(std::string("src=\"") + svg + "\""), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(at + svg));
        }
    }
    // And the page to step through the run into a pipe.
    if (lifeline_traces()) {
        EXPECT_NE(read_file(at + "02-hello-split.html").find("<!DOCTYPE html>"), std::string::npos);
        EXPECT_NE(index.find("href=\"02-hello-split.html\""), std::string::npos) << index;
    }
    EXPECT_FALSE(fs::exists(at + "01-pid-announce-pipe.svg")) << "the tour does not trace pid-announce";
    EXPECT_TRUE(nothing_left());
}

// Read by a reader that goes away early, the tour ends quietly, with what it started.
TEST(Tour, EndsQuietlyWhenItsReaderGoes)
{
    Process p(Options{.argv = {"sh", "-c", "\"$0\" --bin \"$1\" laugh-tree hello-split | head -n 3", source_dir() + "/tour", bin_dir()},
                      .path = "/bin/sh"});
    ASSERT_EQ(p.finish(60s), Exit::with_code(0));
    EXPECT_EQ(lines(p.out()).size(), 3u) << p.out();
    EXPECT_EQ(p.err(), "");
    EXPECT_TRUE(nothing_left());
}
