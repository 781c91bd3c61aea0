// lifeline's HTML page, as a file: self-contained, in the picture's words, the same
// whether made after a run or from its JSON Lines, and --from refusing what it cannot
// draw. How the page behaves in a browser is tested in tests/browser.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <regex>

using namespace proctest;
using json = nlohmann::json;

namespace {

// The run's data that the page carries.
json data_of(const std::string &page)
{
    const std::string open = "<script type=\"application/json\" id=\"run\">";
    std::size_t from = page.find(open);
    std::size_t to = page.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos)
        return nullptr;
    from += open.size();
    return json::parse(page.substr(from, to - from), nullptr, false);
}

std::size_t count(const std::string &s, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace

TEST(LifelineHtml, APageIsSelfContainedInThePicturesWordsAndTheSameFromItsRecord)
{
    struct Case {
        const char *program;
        std::string row;  // a row of the picture that the page must say in the same words
    } cases[] = {
        {"hello-split", "fork → "},
        {"date-child", "exec "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        TempDir dir;
        Process p(Options{.argv = {"lifeline", "-o", dir.path() + "/picture", "--width", "1000", "--html", dir.path() + "/page.html",
                            "--json", dir.path() + "/run.jsonl", "--", program(c.program)},
                   .env = {{"LC_ALL", "C.UTF-8"}}});
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        const std::string page = read_file(dir.path() + "/page.html");
        ASSERT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 200);
        // Script and style inside: nothing names a file or address to fetch.
        EXPECT_EQ(count(page, "<script"), 2u);
        for (const char *outside : {" src=", " href=", "url(http", "@import", "<link", "<iframe"})
            EXPECT_EQ(count(page, outside), 0u) << outside;
        EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);

        json data = data_of(page);
        ASSERT_TRUE(data.is_object());
        const std::vector<std::string> words = data["steps"]["words"];
        const std::vector<std::string> kinds = data["steps"]["kind"];
        // --html sees the text entering the buffers without being asked.
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "buffer"), kinds.end());
        const std::string record = read_file(dir.path() + "/run.jsonl");
        EXPECT_EQ(data["records"].size(), static_cast<std::size_t>(std::count(record.begin(), record.end(), '\n')));
        // The row's words, from after the lanes and the pid, are one step's words.
        std::smatch m;
        const std::string picture = read_file(dir.path() + "/picture");
        ASSERT_TRUE(std::regex_search(picture, m, std::regex("[0-9]+ (" + c.row + "[^\n]*)"))) << picture;
        EXPECT_NE(std::find(words.begin(), words.end(), m[1].str()), words.end()) << m[1].str();

        // The same page from the record alone, byte for byte.
        Process again(Options{.argv = {"lifeline", "-o", "/dev/null", "--html", dir.path() + "/again.html", "--from",
                                dir.path() + "/run.jsonl"}});
        ASSERT_EQ(again.finish(), Exit::with_code(0)) << again.err();
        EXPECT_EQ(read_file(dir.path() + "/again.html"), page);
    }
}

TEST(LifelineHtml, ThePageCountsTextNotKept)
{
    TempDir dir;
    Process p(Options{.argv = {"lifeline", "-o", "/dev/null", "--keep-bytes", "4", "--html", dir.path() + "/page.html", "--",
                        program("hello-split")}});
    ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
    json data = data_of(read_file(dir.path() + "/page.html"));
    ASSERT_TRUE(data.is_object());
    // Only the first buffer entry's four bytes fit: every later text is counted without it.
    EXPECT_GE(data["dropped"].get<int>(), 2);
    // A buffer entry's text not kept is marked so in its record, not shown as empty text.
    const json &records = data["records"];
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const json &r) {
        return r["event"] == "buffer" && r.value("dropped", false) && r["data"] == "";
    }));
}

TEST(LifelineHtml, FromRefusesWhatItCannotDraw)
{
    TempDir dir;
    const std::string good = R"({"t":0.001,"pid":7,"event":"exec","path":"/bin/true","argv":["true"],"ok":true,"stdio":false})";
    write(dir.path() + "/bad.jsonl", good + "\n{\"t\":0.002,\"pid\":7,\"event\":\"leap\"}\n");
    write(dir.path() + "/cut.jsonl", good + "\n{\"t\":0.0");
    write(dir.path() + "/empty.jsonl", "");
    write(dir.path() + "/good.jsonl", good + "\n");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--from", dir.path() + "/bad.jsonl"}, "line 2: an unknown event 'leap'"},
        {{"--from", dir.path() + "/cut.jsonl"}, "line 2:"},
        {{"--from", dir.path() + "/empty.jsonl"}, "holds no events"},
        {{"--from", dir.path() + "/missing.jsonl"}, "No such file"},
        {{"--from", dir.path() + "/good.jsonl", "true"}, "runs no command"},
        {{"--live", "--from", dir.path() + "/good.jsonl"}, "--live and --json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> argv = {"lifeline", "--html", dir.path() + "/page.html"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(Options{.argv = argv});
        EXPECT_EQ(p.finish(), Exit::with_code(125));
        EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
    }
    Process p(Options{.argv = {"lifeline", "-o", "/dev/null", "--html", dir.path() + "/page.html", "--from", dir.path() + "/good.jsonl"}});
    EXPECT_EQ(p.finish(), Exit::with_code(0)) << p.err();
    EXPECT_NE(read_file(dir.path() + "/page.html").find("\"command\":\"true\""), std::string::npos);
}

#ifdef STDIO_STEPS
// What an exit does to the buffer: written out on the way, or lost by _exit.
TEST(LifelineHtml, AnExitShowsItsBufferFlushedOrLost)
{
    struct Case {
        const char *end;
        std::string mark, note;
    } cases[] = {
        {"quit", "lost", "lost: the process ended without writing it out"},
        {"hello:2", "flushed", "written out as the process ended, at step "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.end);
        TempDir dir;
        Process p(Options{.argv = {"lifeline", "-o", "/dev/null", "--html", dir.path() + "/page.html", "--", STDIO_STEPS,
                                   "full", "hello:1", c.end}});
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.err();
        json data = data_of(read_file(dir.path() + "/page.html"));
        ASSERT_TRUE(data.is_object());
        const json &ops = data["lanes"][0]["buffers"]["stdout"];
        ASSERT_TRUE(ops.is_array() && !ops.empty());
        // The last change is the exit's: [step, op, text, held, size, mode, mark, note].
        const json &last = ops.back();
        const std::size_t exit_step = data["steps"]["kind"].size() - 1;
        EXPECT_EQ(last[0], exit_step);
        EXPECT_EQ(last[6], c.mark);
        EXPECT_TRUE(last[7].get<std::string>().starts_with(c.note)) << last[7];
        if (c.mark == "lost") {
            EXPECT_EQ(last[2], "Hello 1 \n");
            EXPECT_NE(data["steps"]["words"][exit_step].get<std::string>().find("loses 9 bytes of stdout's buffer"),
                      std::string::npos);
        }
    }
}
#endif
