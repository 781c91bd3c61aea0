// lifeline's outputs read by a person: the picture's width, alignment, legend and
// hidden rows; a PATH search in one row; UTF-8 text; the SVG's title, time axis and
// list of writes; and a process number that comes back being a new process in each.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <regex>
#include <set>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace proctest;
using json = nlohmann::json;

namespace {

// lifeline with its picture, JSON Lines, trace and SVG as files in `dir`: `extra`
// options, then the command; `locale` for LC_ALL.
Options under_lifeline(const TempDir &dir, std::vector<std::string> command, std::vector<std::string> extra = {},
                       const char *locale = "C.UTF-8", Sink sink = Sink::Pipe)
{
    std::vector<std::string> argv = {"lifeline",  "-o",      dir.path() + "/picture", "--json", dir.path() + "/run.jsonl",
                                     "--trace",   dir.path() + "/run.trace",          "--svg",  dir.path() + "/run.svg"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return Options{.argv = argv, .env = {{"LC_ALL", locale}}, .sink = sink};
}

std::vector<json> events_of(const std::string &path)
{
    std::vector<json> out;
    for (const std::string &line : lines(read_file(path)))
        if (!line.empty())
            out.push_back(json::parse(line));
    return out;
}

std::string joined(const std::vector<std::string> &rows)
{
    std::string out;
    for (const std::string &r : rows)
        out += r + "\n";
    return out;
}

// The UTF-8 characters of text, each as its bytes.
std::vector<std::string> characters(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80)
            ++n;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// The lanes of a row: everything before its time.
std::string lanes_of(const std::string &row)
{
    static const std::regex time(R"( *[0-9]+\.[0-9]{6} )");
    std::smatch m;
    return std::regex_search(row, m, time) ? row.substr(0, static_cast<size_t>(m.position(0))) : row;
}

}  // namespace

TEST(LifelineOutputs, ThePictureFitsItsWidthAlignsItsTimesAndLeavesOutHiddenRows)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct {
        const char *name;
        std::vector<std::string> options;
        size_t width;
        std::vector<std::string> absent;  // in no row
    } cases[] = {
        {"the default width of a file", {}, 80, {}},
        {"--width 60", {"--width", "60"}, 60, {}},
        {"--width 150", {"--width", "150"}, 150, {"…"}},
        {"--hide block,exit", {"--hide", "block,exit"}, 80, {"blocked in", "returned after", "exit 0"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process p(under_lifeline(dir, {program("laugh-tree")}, c.options));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        const Picture pic = picture_of(read_file(dir.path() + "/picture"));
        ASSERT_FALSE(pic.rows.empty());
        EXPECT_TRUE(pic.summary.starts_with("8 processes, ")) << pic.summary;
        size_t widest = 0;
        std::set<size_t> time_ends;
        static const std::regex time(R"([0-9]+\.[0-9]{6} )");
        for (const std::string &line : pic.lines)
            widest = std::max(widest, columns(line));
        for (const std::string &row : pic.rows) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(row, m, time)) << row;
            time_ends.insert(columns(row.substr(0, static_cast<size_t>(m.position(0) + m.length(0)))));
            for (const std::string &word : c.absent)
                EXPECT_EQ(row.find(word), std::string::npos) << row;
        }
        EXPECT_LE(widest, c.width);
        // Filled where the words are long, as they wrap.
        if (c.width < 100) {
            EXPECT_GE(widest + 12, c.width) << joined(pic.lines);
        }
        EXPECT_EQ(time_ends.size(), 1u) << "times not aligned:\n" << joined(pic.rows);
        for (const std::string &line : pic.legend)
            EXPECT_LE(columns(line), c.width) << line;
    }

    // Wrong values are lifeline's own failure, before anything runs.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--width", "5"}, {"--width", "wide"},
                                         {"--hide", "block,nothing"}, {"--hide", ""}}) {
        Process p(Options{.argv = {"lifeline", bad[0], bad[1], "true"}});
        ASSERT_EQ(p.finish(), Exit::with_code(125)) << bad[0] << " " << bad[1];
        EXPECT_TRUE(p.err().starts_with("lifeline: " + bad[0] + ": ")) << p.err();
    }
}

// At 80 columns the words that carry a lesson are whole, wrapped under the row's
// text, and a run with more lanes than fit keeps to the width, its lanes folded.
TEST(LifelineOutputs, AtEightyColumnsTheWordsAreWholeAndTheLanesFold)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct {
        const char *name;
        std::vector<std::string> command;
        std::vector<std::string> options;
        std::vector<std::string> whole;  // each within one row's words
        bool folds;
    } cases[] = {
        {"laugh-tree", {program("laugh-tree")}, {"--stdio"},
         {"exec laugh-tree", "copies 7 bytes of stdout's buffer \"hee\\nha\\n\"",
          "stdout flushed: fd 1 pipe 17 bytes \"hee\\nha\\nho\\nQuorl \\n\""},
         false},
        {"date-child", {program("date-child")}, {"--stdio"},
         {" bytes of stdout's buffer \"date\\nI am the child process ",
          " and will be replaced by 'date'\\n\""},
         false},
        {"45 at once", {"sh", "-c", "for i in $(seq 45); do sleep 0.3 & done; wait"}, {}, {"exec sleep [\"0.3\"]"}, true},
        {"a chain 40 deep", {"sh", "-c", "f() { if [ $1 -gt 0 ]; then (f $(($1 - 1))); fi; }; f 40"}, {}, {}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> options = {"--width", "80"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Process p(under_lifeline(dir, c.command, options));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        const std::string text = read_file(dir.path() + "/picture");
        const Picture pic = picture_of(text);
        for (const std::string &line : pic.lines)
            EXPECT_LE(columns(line), 80u) << line;
        for (const std::string &line : pic.legend)
            EXPECT_LE(columns(line), 80u) << line;
        const std::string rows = joined(pic.rows);
        for (const std::string &words : c.whole)
            EXPECT_NE(rows.find(words), std::string::npos) << words << " in\n" << text;
        EXPECT_EQ(rows.find("…"), std::string::npos) << "words cut:\n" << text;
        const std::string legend = joined(pic.legend);
        EXPECT_EQ(legend.find("folded into the last column") != std::string::npos, c.folds) << legend;
    }
}

// Every mark in the lanes is named in the legend beneath the picture, and the
// legend names no mark that the lanes do not use.
TEST(LifelineOutputs, TheLegendNamesExactlyTheMarksThePictureUses)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    struct {
        const char *name;
        std::vector<std::string> command;
        const char *locale;
        std::vector<std::string> items;  // among the legend's
    } cases[] = {
        {"laugh-tree, UTF-8", {program("laugh-tree")}, "C.UTF-8", {"│ running", "╮ a fork's new lane"}},
        // A child that ends while its parent sleeps is a zombie until the wait, however loaded the machine.
        {"a zombie, UTF-8", {"sh", "-c", "true & sleep 0.3; wait"}, "C.UTF-8", {"z zombie"}},
        {"laugh-tree, ASCII", {program("laugh-tree")}, "C", {"| running", ". a fork's new lane", ": blocked"}},
        {"a signal, ASCII", {"sh", "-c", "sleep 0.2 & wait"}, "C", {"< a signal arriving", "' collected by a wait"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process p(under_lifeline(dir, c.command, {}, c.locale));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        const Picture pic = picture_of(read_file(dir.path() + "/picture"));
        ASSERT_FALSE(pic.legend.empty()) << read_file(dir.path() + "/picture");
        const std::string legend = joined(pic.legend);
        for (const std::string &item : c.items)
            EXPECT_NE(legend.find(item), std::string::npos) << item << " not in\n" << legend;

        // Each item is its glyphs, a space and its words; items are two spaces apart.
        std::set<std::string> named;
        for (const std::string &line : pic.legend) {
            for (size_t at = 0; at < line.size();) {
                size_t end = line.find("  ", at);
                std::string item = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
                named.insert(item.substr(0, item.find(' ')));
                at = end == std::string::npos ? line.size() : end + 2;
            }
        }
        std::string lanes;
        for (const std::string &row : pic.rows)
            lanes += lanes_of(row) + "\n";
        std::string all_named;
        for (const std::string &glyphs : named) {
            all_named += glyphs;
            if (glyphs == "…" || glyphs == "...")
                continue;  // the words' cut, not a lane's mark
            const auto each = characters(glyphs);
            EXPECT_TRUE(std::any_of(each.begin(), each.end(),
                                    [&](const std::string &ch) { return lanes.find(ch) != std::string::npos; }))
                << "the legend names " << glyphs << ", which no lane shows";
        }
        // And the other way round: every mark of the lanes is in the legend.
        for (const std::string &ch : characters(lanes)) {
            if (ch == " " || ch == "\n" || ch == "-" || ch == "─")
                continue;  // a connector runs between the marks it joins
            EXPECT_NE(all_named.find(ch), std::string::npos) << "the lanes use " << ch << ", which the legend lacks";
        }
    }
}

TEST(LifelineOutputs, APathSearchIsOneRowAndOneMarkWhileTheJsonKeepsEveryAttempt)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    TempDir bins;
    mkdir((bins.path() + "/a").c_str(), 0755);
    mkdir((bins.path() + "/b").c_str(), 0755);
    bins.file("b/plain", "#!/bin/sh\necho never\n", 0644);
    bins.script("b/found", "echo found\n");
    struct {
        const char *name;
        std::string command;
        int code;
        size_t attempts;
        std::string row;  // the search's one row
    } cases[] = {
        {"found after two", "found", 0, 2, "exec found: 1 directory of PATH tried, found in " + bins.path() + "/b"},
        {"not found", "nowhere", 127, 4, "exec nowhere failed: 4 directories of PATH tried: ENOENT"},
        {"not runnable", "plain", 126, 4, "exec plain failed: 4 directories of PATH tried: ENOENT, EACCES"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Options o = under_lifeline(dir, {c.command}, {"--width", "200"});
        o.env["PATH"] = bins.path() + "/a:" + bins.path() + "/b:/usr/bin:/bin";
        Process p(o);
        ASSERT_EQ(p.finish(), Exit::with_code(c.code)) << p.err();

        size_t execs = 0;
        for (const json &e : events_of(dir.path() + "/run.jsonl"))
            if (e.at("event") == "exec" && e.at("argv") == json::array({c.command}))
                ++execs;
        EXPECT_EQ(execs, c.attempts) << "JSON Lines keeps every attempt";

        const Picture pic = picture_of(read_file(dir.path() + "/picture"));
        const std::string rows = joined(pic.rows);
        EXPECT_EQ(count(rows, c.row), 1) << rows;
        EXPECT_EQ(count(rows, "exec " + bins.path()), 0) << "an attempt of its own row:\n" << rows;

        const std::string svg = read_file(dir.path() + "/run.svg");
        EXPECT_EQ(count(svg, "exec " + bins.path()), 0) << "an attempt of its own mark";
        EXPECT_EQ(count(svg, c.row), 1) << "the search's tooltip";
    }
}

TEST(LifelineOutputs, TextInAUtf8LocaleShowsItsCharactersAndEscapesTheRest)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    // é, a right-to-left override, an escape sequence and a byte that is no UTF-8.
    const std::vector<std::string> command = {"printf", "caf\\303\\251 \\342\\200\\256 \\033[1m \\377\\n"};
    struct {
        const char *locale;
        std::string drawn;
    } cases[] = {
        {"C.UTF-8", R"("café \xe2\x80\xae \x1b[1m \xff\n")"},
        {"C", R"("caf\xc3\xa9 \xe2\x80\xae \x1b[1m \xff\n")"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.locale);
        TempDir dir;
        Process p(under_lifeline(dir, command, {"--width", "200"}, c.locale));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        EXPECT_EQ(p.out(), "caf\xc3\xa9 \xe2\x80\xae \x1b[1m \xff\n") << "the command's own output, unchanged";
        EXPECT_NE(read_file(dir.path() + "/picture").find(c.drawn), std::string::npos)
            << read_file(dir.path() + "/picture");
    }
    // The SVG and the trace are UTF-8 whatever the locale.
    TempDir dir;
    Process p(under_lifeline(dir, command, {}, "C"));
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    EXPECT_NE(read_file(dir.path() + "/run.svg").find(R"(café \xe2\x80\xae \x1b[1m \xff\n)"), std::string::npos);
    EXPECT_NE(read_file(dir.path() + "/run.trace").find(R"(café \\xe2\\x80\\xae)"), std::string::npos);
}

TEST(LifelineOutputs, TheSvgSaysWhereOutputWentStartsAtTheCommandsStartAndListsEveryWrite)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    const std::string line(150, 'x');  // longer than any label
    // Three seconds of sleep: however loaded the machine, a stretch with nothing new.
    const std::string script = "printf '" + line + "\\n'; sleep 3; printf 'second\\n'";
    struct {
        const char *name;
        Sink sink;
        const char *title;
    } cases[] = {
        {"a pipe", Sink::Pipe, "stdout to a pipe"},
        {"a file", Sink::File, "stdout to a file"},
        {"a terminal", Sink::Terminal, "stdout to a terminal"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Process p(under_lifeline(dir, {"/bin/sh", "-c", script}, {}, "C.UTF-8", c.sink));
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        const std::string svg = read_file(dir.path() + "/run.svg");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, std::regex("<text class=\"title\"[^>]*>([^<]*)</text>")));
        EXPECT_NE(m[1].str().find(c.title), std::string::npos) << m[1];

        // Time 0 of the axis is the command's start, at the plot's left edge, as in
        // every other output.
        // Unless the start-up was itself a stretch long enough to be cut (a loaded or an
        // emulated machine), whose break then begins at the left edge.
        EXPECT_TRUE(std::regex_search(svg, std::regex(R"(<text class="tick" text-anchor="middle" x="200.0" y="[0-9.]+">0\.0+</text>)")) ||
                    svg.find("<rect class=\"gap\" x=\"202.0\"") != std::string::npos)
            << "neither tick 0 nor a cut stretch at the left edge";
        EXPECT_NE(svg.find("seconds since the command's start"), std::string::npos);
        // The sleep, cut, says how long it was (three seconds, more on a loaded machine),
        // and every cut stretch has its length above the lanes, no two overlapping.
        // Under emulation the rest of the run takes as long as the sleep, which is then not cut.
        if (time_scale() == 1) {
            EXPECT_TRUE(std::regex_search(svg, std::regex(R"(>[0-9]{1,2}\.[0-9]{2,3} s</text>)"))) << "no break's length";
        }
        static const std::regex cut_label(R"re(<text class="tick cutlen" text-anchor="middle" x="([0-9.]+)" y="([0-9.]+)">([^<]*)</text>)re");
        std::vector<std::array<double, 3>> cut_labels;  // middle, baseline, half width
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cut_label); it != std::sregex_iterator(); ++it)
            cut_labels.push_back({std::stod((*it)[1]), std::stod((*it)[2]), 3.5 * static_cast<double>((*it)[3].length())});
        EXPECT_EQ(cut_labels.size(), count(svg, "<rect class=\"gap\"")) << "a cut stretch without its length";
        EXPECT_GE(cut_labels.size(), 1u);
        for (size_t i = 0; i < cut_labels.size(); ++i)
            for (size_t j = i + 1; j < cut_labels.size(); ++j)
                EXPECT_FALSE(cut_labels[i][1] == cut_labels[j][1] &&
                             std::abs(cut_labels[i][0] - cut_labels[j][0]) < cut_labels[i][2] + cut_labels[j][2])
                    << "two cut lengths overlap";
        // The header's total is the run's: where the axis ends, the JSON's last moment.
        std::smatch total;
        ASSERT_TRUE(std::regex_search(svg, total, std::regex(R"(<text class="sub"[^>]*>[0-9]+ process(es)?, ([0-9.]+) s,)")));
        double last = 0;
        for (const json &e : events_of(dir.path() + "/run.jsonl"))
            last = std::max({last, e.value("t", 0.0), e.value("end", 0.0)});
        EXPECT_NEAR(std::stod(total[2]), last, 0.002) << total[0];

        // The list beneath the lanes holds each write's whole text, and numbers it as its mark.
        EXPECT_NE(svg.find("[1] "), std::string::npos);
        EXPECT_NE(svg.find("&quot;" + line + "\\n&quot;"), std::string::npos) << "the long write's text, whole";
        EXPECT_NE(svg.find("&quot;second\\n&quot;"), std::string::npos);
        EXPECT_NE(svg.find(">[2] "), std::string::npos) << "the second write's mark is not numbered";
    }
}

TEST(LifelineOutputs, AProcessNumberThatComesBackIsANewProcessInEveryOutput)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    {
        Process probe(Options{.argv = {REUSES_A_PID}});
        auto status = probe.finish();
        if (status == Exit::with_code(77))
            GTEST_SKIP() << "a process number cannot be asked for here: " << probe.err();
        ASSERT_EQ(status, Exit::with_code(0)) << probe.err();
    }
    TempDir dir;
    Process p(under_lifeline(dir, {REUSES_A_PID}, {"--width", "120"}));
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
    ASSERT_EQ(p.out(), "first\nagain\n");

    std::vector<pid_t> children;
    pid_t root = 0;
    for (const json &e : events_of(dir.path() + "/run.jsonl")) {
        if (root == 0)
            root = e.at("pid").get<pid_t>();
        if (e.at("event") == "fork" && e.value("ok", false))
            children.push_back(e.at("child").get<pid_t>());
    }
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(children[0], children[1]);
    const std::string pid = std::to_string(children[0]);

    // The picture: three processes; the second child's lane opens anew, and its exit
    // and the wait that collects it are its own.
    const Picture pic = picture_of(read_file(dir.path() + "/picture"));
    EXPECT_TRUE(pic.summary.starts_with("3 processes, ")) << pic.summary;
    const std::string rows = joined(pic.rows);
    EXPECT_EQ(count(rows, "fork → " + pid), 2) << rows;
    EXPECT_EQ(count(rows, "╭") + count(rows, "╮"), 2) << "a new lane each time:\n" << rows;
    EXPECT_EQ(count(rows, "wait collected " + pid + ": exit 1"), 1) << rows;
    EXPECT_EQ(count(rows, "wait collected " + pid + ": exit 2"), 1) << rows;

    // The trace: a track for each process, both named with the number.
    json trace = json::parse(read_file(dir.path() + "/run.trace"));
    std::map<long long, std::string> tracks;
    for (const json &e : trace["traceEvents"])
        if (e.value("name", "") == "process_name")
            tracks[e.at("pid").get<long long>()] = e.at("args").value("name", "");
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(std::count_if(tracks.begin(), tracks.end(), [&](auto &t) { return t.second.starts_with(pid + " "); }),
              2);
    // Each exit on its own track.
    std::set<long long> exits;
    for (const json &e : trace["traceEvents"])
        if (e.value("cat", "") == "exit")
            exits.insert(e.at("pid").get<long long>());
    EXPECT_EQ(exits.size(), 3u);

    // The SVG: a lane for each, labelled with the number.
    const std::string svg = read_file(dir.path() + "/run.svg");
    EXPECT_EQ(count(svg, "<text class=\"pid\" x=\"12\" y=\""), 3);
    const std::regex lane("<text class=\"pid\"[^>]*>" + pid + "</text>");
    EXPECT_EQ(std::distance(std::sregex_iterator(svg.begin(), svg.end(), lane), std::sregex_iterator()), 2);
}

// In a busy drawing no label covers another, nor a fork's, signal's or wait's line:
// each label's box at about seven pixels a character of 12-pixel text.
TEST(LifelineOutputs, TheSvgsLabelsOverlapNeitherEachOtherNorTheLines)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    const std::vector<std::vector<std::string>> commands = {
        {program("laugh-tree")},
        {"sh", "-c", "trap : USR1; for i in 1 2 3 4; do (echo child $i; kill -USR1 $$) & done; sleep 0.2; wait; exit 0"},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command.back());
        TempDir dir;
        Process p(under_lifeline(dir, command));
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        const std::string svg = read_file(dir.path() + "/run.svg");
        struct Box {
            double x0, x1, y0, y1;
            std::string text;
        };
        std::vector<Box> labels;
        static const std::regex label(R"re(<text class="(mono|sig|fail|buftext|)" x="([-0-9.]+)" y="([-0-9.]+)">([^<]*)</text>)re");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) {
            const double x = std::stod((*it)[2]), y = std::stod((*it)[3]);
            std::string text = (*it)[4];
            for (auto [entity, ch] : {std::pair{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"},
                                      {"&amp;", "&"}})
                for (size_t at; (at = text.find(entity)) != std::string::npos;)
                    text.replace(at, std::strlen(entity), ch);
            labels.push_back({x, x + 7.0 * static_cast<double>(characters(text).size()), y - 9, y + 2, text});
        }
        ASSERT_GE(labels.size(), 8u);
        std::vector<std::array<double, 4>> segments;
        static const std::regex line(R"re(<line class="(fork|signal|reap)" x1="([-0-9.]+)" y1="([-0-9.]+)" x2="([-0-9.]+)" y2="([-0-9.]+)")re");
        static const std::regex reap(R"re(<path class="reap" d="M([-0-9.]+),([-0-9.]+)L([-0-9.]+),([-0-9.]+)")re");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), line); it != std::sregex_iterator(); ++it)
            segments.push_back({std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]), std::stod((*it)[5])});
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), reap); it != std::sregex_iterator(); ++it)
            segments.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
        ASSERT_FALSE(segments.empty());
        for (size_t i = 0; i < labels.size(); ++i) {
            const Box &a = labels[i];
            for (size_t j = i + 1; j < labels.size(); ++j) {
                const Box &b = labels[j];
                EXPECT_FALSE(a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1)
                    << "\"" << a.text << "\" over \"" << b.text << "\"";
            }
            for (const auto &[x1, y1, x2, y2] : segments) {
                bool crosses = false;
                for (int k = 0; k <= 100 && !crosses; ++k) {
                    const double x = x1 + (x2 - x1) * k / 100, y = y1 + (y2 - y1) * k / 100;
                    crosses = a.x0 < x && x < a.x1 && a.y0 < y && y < a.y1;
                }
                EXPECT_FALSE(crosses) << "a line through \"" << a.text << "\"";
            }
        }
    }
}
