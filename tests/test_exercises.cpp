// The worksheets, man/process-lab-exercises.7, are the students' and hold no answer; their
// key, teacher/process-lab-key.7, holds: every transcript in it ("$ command" and what it
// prints) is run as a student would type it, and every fact set in bold is read from the
// page and checked here, so that the key and the programs cannot part.
#include "proctest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace proctest;

namespace {

// A placeholder of the page (\fIname\fP) in unescaped text: these two bytes around its number.
constexpr char kOpen = '\x01', kClose = '\x02';

struct Run {
    std::string command;                // empty for a display that shows lines alone
    std::vector<std::string> expected;  // what it prints, one entry a line
};

struct Section {
    std::string id;                  // "1.5"
    std::vector<Run> runs;           // from the section's literal displays, in order
    std::vector<std::string> facts;  // the .Sy arguments, in order
};

struct Sheet {
    std::vector<Section> questions, answers;
    std::vector<std::string> placeholders;  // names, by number
    const Section *answer(const std::string &id) const
    {
        for (auto &a : answers)
            if (a.id == id)
                return &a;
        return nullptr;
    }
    const Section *question(const std::string &id) const
    {
        for (auto &q : questions)
            if (q.id == id)
                return &q;
        return nullptr;
    }
};

// The text of a display line as it prints, placeholders marked; unknown escapes fail.
std::string unescape(const std::string &line, Sheet &sheet)
{
    std::string r;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            r += line[i];
            continue;
        }
        std::string rest = line.substr(i + 1);
        if (rest.starts_with("e")) {
            r += '\\';
            i += 1;
        } else if (rest.starts_with("&")) {
            i += 1;
        } else if (rest.starts_with("-")) {
            r += '-';
            i += 1;
        } else if (rest.starts_with("~")) {
            r += ' ';
            i += 1;
        } else if (rest.starts_with("(aq")) {
            r += '\'';
            i += 3;
        } else if (rest.starts_with("fI")) {
            auto end = line.find("\\fP", i);
            if (end == std::string::npos) {
                ADD_FAILURE() << "unclosed \\fI in: " << line;
                return r;
            }
            sheet.placeholders.push_back(line.substr(i + 3, end - i - 3));
            r += kOpen + std::to_string(sheet.placeholders.size() - 1) + kClose;
            i = end + 2;
        } else {
            ADD_FAILURE() << "an escape the test does not read, in: " << line;
        }
    }
    return r;
}

std::string join(const std::vector<std::string> &parts, const std::string &between)
{
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            r += between;
        r += parts[i];
    }
    return r;
}

// The arguments of a .Sy line without its trailing punctuation.
std::string fact(const std::string &line)
{
    std::istringstream in(line.substr(4));
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    while (!words.empty() && words.back().size() == 1 && std::string(".,:;)?!").find(words.back()) != std::string::npos)
        words.pop_back();
    return join(words, " ");
}

void read_page(std::istream &in, Sheet &sheet)
{
    bool key = false, display = false;
    Section *current = nullptr;
    Run *run = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (display) {
            if (line == ".Ed") {
                display = false;
                continue;
            }
            std::string text = unescape(line, sheet);
            if (text.starts_with("$ ")) {
                current->runs.push_back(Run{text.substr(2), {}});
                run = &current->runs.back();
            } else {
                if (!run) {
                    current->runs.push_back(Run{});
                    run = &current->runs.back();
                }
                run->expected.push_back(text);
            }
        } else if (line.starts_with(".Sh ")) {
            key = line == ".Sh ANSWER KEY";
            current = nullptr;
        } else if (line.starts_with(".Ss ")) {
            auto &list = key ? sheet.answers : sheet.questions;
            list.push_back(Section{line.substr(4, line.find(' ', 4) - 4), {}, {}});
            current = &list.back();
        } else if (current && line.starts_with(".Bd -literal")) {
            display = true;
            run = nullptr;
        } else if (current && key && line.starts_with(".Sy ")) {
            current->facts.push_back(fact(line));
        }
    }
}


// The questions from the worksheets, the answers from the key.
Sheet read_sheet()
{
    Sheet sheet;
    for (const char *page : {"/man/process-lab-exercises.7", "/teacher/process-lab-key.7"}) {
        std::ifstream in(source_dir() + page);
        EXPECT_TRUE(in) << page;
        read_page(in, sheet);
    }
    return sheet;
}

const Sheet &sheet()
{
    static const Sheet s = read_sheet();
    return s;
}

// A line as it compares: blanks at its ends dropped, every run of blanks inside made one.
std::string squeeze(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return join(words, " ");
}

// Whether `out` prints as `expected`, each placeholder standing for the same text wherever it
// appears; lines are compared squeezed, as a page shows neither tabs nor blanks at a line's end.
bool prints_as(const std::vector<std::string> &expected, const std::string &out)
{
    std::string pattern;
    std::map<int, int> group;  // placeholder number to its regex group, one for each
    const std::string special = "\\^$.|?*+()[]{}/";
    for (size_t n = 0; n < expected.size(); ++n) {
        if (n)
            pattern += "\n";
        std::string line = squeeze(expected[n]);
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == kOpen) {
                auto end = line.find(kClose, i);
                int next = static_cast<int>(group.size()) + 1;
                group[std::stoi(line.substr(i + 1, end - i - 1))] = next;
                pattern += "(.+?)";
                i = end;
            } else {
                if (special.find(line[i]) != std::string::npos)
                    pattern += '\\';
                pattern += line[i];
            }
        }
    }
    // Placeholders with one name are one text.
    std::map<std::string, int> first;
    std::vector<std::pair<int, int>> same;
    for (auto &[number, g] : group) {
        auto [it, fresh] = first.emplace(sheet().placeholders[number], g);
        if (!fresh)
            same.emplace_back(it->second, g);
    }
    std::vector<std::string> squeezed;
    for (auto &line : lines(out))
        squeezed.push_back(squeeze(line));
    const std::string got = join(squeezed, "\n");
    std::smatch m;
    if (!std::regex_match(got, m, std::regex(pattern)))
        return false;
    for (auto &[a, b] : same)
        if (m[a] != m[b])
            return false;
    return true;
}

std::string shown(const std::vector<std::string> &expected)
{
    std::string r;
    for (auto &line : expected) {
        std::string l = line;
        for (auto at = l.find(kOpen); at != std::string::npos; at = l.find(kOpen)) {
            auto end = l.find(kClose, at);
            l.replace(at, end - at + 1, "<" + sheet().placeholders[std::stoi(l.substr(at + 1, end - at - 1))] + ">");
        }
        r += l + "\n";
    }
    return r;
}

// A command as a student types it in the folder of the programs, in a terminal. The search path
// is a user's own: a folder on it that the user cannot search would turn a missing command's
// report into a refusal.
Options typed(const std::string &command)
{
    return Options{.argv = {"/bin/sh", "-c", command},
                   .cwd = bin_dir(),
                   .env = {{"LC_ALL", "C"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                   .sink = Sink::Terminal};
}

void expect_prints(const Process &p, const Run &run)
{
    EXPECT_TRUE(prints_as(run.expected, p.out())) << "$ " << run.command << "\nexpected:\n"
                                                  << escape(shown(run.expected)) << "\ngot:\n"
                                                  << escape(p.out());
}

// Every transcript of the answer, each command run to its end.
void run_transcripts(const Section &a)
{
    for (auto &run : a.runs) {
        SCOPED_TRACE(run.command);
        ASSERT_FALSE(run.command.empty()) << "a display without a command";
        Process p(typed(run.command));
        ASSERT_TRUE(p.finish(30s));
        expect_prints(p, run);
    }
}

// The answer's bold facts, `n` of them: a new one needs its check here.
std::vector<std::string> facts(const Section &a, size_t n)
{
    EXPECT_EQ(a.facts.size(), n) << "facts in the answer to " << a.id;
    auto f = a.facts;
    f.resize(n);
    return f;
}
double number(const std::string &fact)
{
    try {
        return std::stod(fact);
    } catch (...) {
        ADD_FAILURE() << "not a number: " << fact;
        return -1;
    }
}
int signal_named(const std::string &name)
{
    static const std::map<std::string, int> names = {
        {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1}, {"SIGPIPE", SIGPIPE}};
    auto it = names.find(name);
    EXPECT_NE(it, names.end()) << name;
    return it == names.end() ? 0 : it->second;
}

// The question's own command number `n`.
std::string asked(const Section &a, size_t n)
{
    auto q = sheet().question(a.id);
    EXPECT_TRUE(q && q->runs.size() > n) << "question " << a.id << " has no command " << n + 1;
    return q && q->runs.size() > n ? q->runs[n].command : "false";
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process of p's group that runs `name`, also once p has ended.
std::optional<pid_t> running(const Process &p, const std::string &name)
{
    std::optional<pid_t> found;
    eventually([&] {
        for (auto &info : processes())
            if (info.pgrp == p.pid() && info.comm == name.substr(0, 15)) {  // as the kernel keeps it
                found = info.pid;
                return true;
            }
        return false;
    });
    return found;
}

// Slack for a loaded two-core machine, always from the start of a run, which came before every
// pause (a late read can shrink or stretch the gap between two lines): an answer's "about N
// seconds" holds from N to N plus this.
constexpr double kLate = 1.5;

void pid_announce(const Section &a)
{
    auto f = facts(a, 2);
    for (size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(asked(a, n));
        Process p(typed(asked(a, n)));
        ASSERT_TRUE(p.finish());
        auto got = lines(p.out());
        ASSERT_EQ(got.size(), number(f[n])) << escape(p.out());
        std::set<std::string> ids;
        for (auto &line : got)
            ids.insert(line.substr(line.rfind(':') + 1));
        EXPECT_EQ(ids.size(), got.size()) << "two different numbers: " << escape(p.out());
    }
}

void stdbuf_transcripts(const Section &a)
{
    if (!faults_available())
        GTEST_SKIP() << "stdbuf preloads a library, which the sanitizers refuse";
    run_transcripts(a);
    // Unbuffered, each greeting once all the same, though a line's text and its end are two writes.
    ASSERT_EQ(a.runs.size(), 1u);
    std::string command = a.runs[0].command;
    const auto option = command.find("-oL");
    ASSERT_NE(option, std::string::npos) << command;
    command.replace(option, 3, "-o0");
    Process p(typed(command));
    ASSERT_TRUE(p.finish());
    const std::string out = p.out();
    EXPECT_EQ(count(out, "Hello 1 "), 1) << escape(out);
    EXPECT_EQ(count(out, "Hello 2 "), 2) << escape(out);
    EXPECT_EQ(count(out, "\n"), 3) << escape(out);
}

void laugh_tree(const Section &a)
{
    auto f = facts(a, 1);
    run_transcripts(a);
    Process p(typed(asked(a, 1)));
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(lines(p.out()).size(), number(f[0])) << escape(p.out());
}

void zombie(const Section &a)
{
    auto f = facts(a, 3);
    EXPECT_EQ(f[0], "The child");
    Process p(Options{.argv = {"usr1-then-quit"}, .sink = Sink::Terminal});
    auto child = wait_child(p.pid());
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_state(*child, 'Z', 15s));
    const double from = since(p.started());
    bool stayed = true;
    std::optional<Exit> parent;
    while (!(parent = p.wait_exit(5ms)) && since(p.started()) < 20)
        stayed = stayed && state_of(*child) == 'Z';
    const double until = since(p.started());
    ASSERT_EQ(parent, Exit::with_code(0));
    EXPECT_TRUE(stayed) << "the child left its zombie state before its parent ended";
    EXPECT_EQ(p.orphan_exits(1).size(), 1u) << "collected once its parent had gone";
    EXPECT_GT(from, number(f[1]));
    EXPECT_LT(from, number(f[1]) + kLate);
    EXPECT_GT(until, number(f[2]));
    EXPECT_LT(until, number(f[2]) + kLate);
}

void usr1_into_a_pipe(const Section &a)
{
    auto f = facts(a, 2);
    ASSERT_EQ(a.runs.size(), 1u);
    Process p(typed(a.runs[0].command));
    ASSERT_TRUE(p.finish());
    expect_prints(p, a.runs[0]);
    auto child = p.arrival("CHILD"), parent = p.arrival("PARENT");
    ASSERT_TRUE(child && parent);
    EXPECT_GT(*child, number(f[0]));
    EXPECT_LT(*child, number(f[0]) + kLate);
    EXPECT_GT(*parent, number(f[1]));
    EXPECT_LT(*parent, number(f[1]) + kLate);
}

void last_pause(const Section &a)
{
    auto f = facts(a, 1);
    ASSERT_EQ(a.runs.size(), 1u);
    Process p(typed(a.runs[0].command));
    auto greeter = running(p, "interrupt-hello");
    ASSERT_TRUE(greeter);
    ASSERT_TRUE(p.wait_for(" hello \n", 15s, Stream::Out, 5));
    // Ctrl-C reaches the program; an interactive shell ignores it.
    kill(*greeter, SIGINT);
    const auto sent = Clock::now();
    ASSERT_TRUE(p.finish());
    EXPECT_LT(since(sent), 0.7) << "the last pause was not cut short";
    // What the terminal echoes for the key, the signal sent here has not.
    Run run = a.runs[0];
    for (auto &line : run.expected)
        if (line.starts_with("^C"))
            line.erase(0, 2);
    expect_prints(p, run);
    EXPECT_EQ(run.expected.back(), f[0]) << "the status in the transcript and in the text";
}

void ctrl_c_into_a_pipe(const Section &a)
{
    if (time_scale() > 1)
        GTEST_SKIP() << "the greeter alone has five one-second greetings before the Ctrl-C reaches it, and where "
                        "processes start " << time_scale() << " times slower it has ended by then";
    auto f = facts(a, 1);
    ASSERT_EQ(a.runs.size(), 1u);
    // As typed: nothing shows, and the shell waits for the greeter, which runs on.
    Process p(typed(a.runs[0].command));
    // The greeter alone, into a pipe whose reader the same Ctrl-C has ended.
    Process alone(Options{.argv = {"interrupt-hello"}, .sink = Sink::Pipe});
    auto greeter = running(p, "interrupt-hello"), cat = running(p, "cat");
    ASSERT_TRUE(greeter && cat);
    ASSERT_TRUE(wait_handler(*greeter, SIGINT) && wait_handler(alone.pid(), SIGINT));
    kill(*greeter, SIGINT);
    kill(*cat, SIGINT);
    alone.send(SIGINT);
    alone.close_output();
    ASSERT_TRUE(p.finish());
    // One Ctrl-C cuts one pause at most: four whole ones are left.
    EXPECT_GT(since(p.started()), 3.98) << "the prompt came back before the greeter had ended";
    expect_prints(p, a.runs[0]);
    EXPECT_EQ(alone.finish(), Exit::by_signal(signal_named(f[0])));
}

void role_ticker(const Section &a)
{
    auto f = facts(a, 1);
    Process p(typed(asked(a, 0)));
    ASSERT_TRUE(p.finish());
    auto got = lines(p.out());
    EXPECT_EQ(got.size(), number(f[0])) << escape(p.out());
    // The n-th role line of each follows n one-second sleeps, through the pipe as in a terminal.
    for (const char *role : {"PARENT\n", "CHILD\n"}) {
        SCOPED_TRACE(role);
        for (int n = 1; n <= 5; ++n) {
            auto at = p.arrival(role, n);
            ASSERT_TRUE(at);
            EXPECT_GT(*at, n - 0.02);
            EXPECT_LT(*at, n + kLate);
        }
    }
}

void dash_ticker(const Section &a)
{
    auto f = facts(a, 3);
    ASSERT_EQ(a.runs.size(), 1u);
    {
        Process p(typed(asked(a, 0)));
        const std::string group(static_cast<size_t>(number(f[0])), '-');
        const int groups = 3;
        ASSERT_TRUE(p.wait_for(group, 15s, Stream::Out, groups));
        for (int g = 1; g <= groups; ++g) {
            auto at = p.arrival(group, g);
            ASSERT_TRUE(at);
            EXPECT_GT(*at, g - 1 - 0.02);
            EXPECT_LT(*at, g - 1 + kLate);
        }
        p.send_group(SIGINT);
        p.finish();
    }
    Process p(typed(a.runs[0].command));
    Process alone(Options{.argv = {"dash-ticker"}, .sink = Sink::Pipe});
    ASSERT_TRUE(alone.wait_for("------"));
    alone.close_output();
    ASSERT_TRUE(p.finish());
    const double back = since(p.started());
    expect_prints(p, a.runs[0]);
    EXPECT_GT(back, number(f[1]) - 0.02);
    EXPECT_LT(back, number(f[1]) + kLate);
    EXPECT_EQ(alone.finish(), Exit::by_signal(signal_named(f[2])));
}

long status_kib(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

void mem_churn(const Section &a)
{
    auto f = facts(a, 2);
    Process p(Options{.argv = {"mem-churn"}});
    // The block comes and goes each cycle: it is there while the steps are counted.
    EXPECT_TRUE(eventually([&] { return status_kib(p.pid(), "VmSize") > number(f[0]); }))
        << status_kib(p.pid(), "VmSize") << " KiB";
    ASSERT_TRUE(eventually([&] { return cpu_seconds(p.pid()) >= 0.5; }, 45s));
    EXPECT_LT(status_kib(p.pid(), "voluntary_ctxt_switches"), 20) << "it paused";
    if (faults_available()) {  // the sanitizers' shadow memory is resident
        EXPECT_LT(status_kib(p.pid(), "VmHWM"), number(f[1]));
    }
    p.send(SIGINT);
    p.finish();
}

void rendezvous_answer(const Section &a)
{
    auto f = facts(a, 1);
    ASSERT_EQ(a.runs.size(), 1u);
    Process p(typed(asked(a, 0)));
    ASSERT_TRUE(p.finish());
    auto got = lines(p.out());
    auto tail = a.runs[0].expected;
    ASSERT_GE(got.size(), tail.size());
    std::string last;
    for (size_t n = got.size() - tail.size(); n < got.size(); ++n)
        last += got[n] + "\n";
    EXPECT_TRUE(prints_as(tail, last)) << escape(shown(tail)) << "\ngot:\n" << escape(p.out());
    // Bounded from the start, which came before the sleep (late reads can stretch a gap).
    auto sending = p.arrival("Sending Signal USR1");
    ASSERT_TRUE(sending);
    EXPECT_GT(*sending, number(f[0]));
    EXPECT_LT(*sending, number(f[0]) + kLate);
}

void child_alone(const Section &a)
{
    auto f = facts(a, 1);
    ASSERT_EQ(a.runs.size(), 1u);
    {
        // Straight from a shell that takes the default action.
        Process p(typed("./rendezvous-child; echo never"));
        auto child = running(p, "rendezvous-child");
        ASSERT_TRUE(child);
        EXPECT_EQ(p.wait_exit(), Exit::by_signal(signal_named(f[0])));
        ASSERT_TRUE(wait_handler(*child, SIGUSR1));
        kill(*child, SIGUSR1);
        ASSERT_TRUE(p.wait_eof());
    }
    Process p(typed(a.runs[0].command));
    auto child = running(p, "rendezvous-child");
    ASSERT_TRUE(child);
    ASSERT_TRUE(p.wait_for("--- Child Waiting for SIGUSR1\n"));
    EXPECT_NE(p.out().find("My PID: " + std::to_string(*child) + ","), std::string::npos) << escape(p.out());
    kill(*child, SIGUSR1);  // from the other terminal
    ASSERT_TRUE(p.finish());
    expect_prints(p, a.runs[0]);
}

struct Row {
    const char *id;
    const char *name;  // of the test case
    void (*check)(const Section &);
};

const Row kRows[] = {
    {"1.1", "pid_announce", pid_announce},
    {"1.2", "hello_split_terminal", run_transcripts},
    {"1.3", "hello_split_pipe", run_transcripts},
    {"1.4", "hello_split_stdbuf", stdbuf_transcripts},
    {"1.5", "laugh_tree", laugh_tree},
    {"1.6", "role_ticker_pipe", role_ticker},
    {"1.7", "role_once_bytes", run_transcripts},
    {"2.1", "date_child_pipe", run_transcripts},
    {"2.2", "date_child_without_date", run_transcripts},
    {"2.3", "run_command_parent", run_transcripts},
    {"2.4", "run_command_status", run_transcripts},
    {"2.5", "run_command_guarded", run_transcripts},
    {"2.6", "show_marked", run_transcripts},
    {"3.1", "usr1_then_quit_zombie", zombie},
    {"3.2", "usr1_then_quit_pipe", usr1_into_a_pipe},
    {"3.3", "interrupt_hello_last_pause", last_pause},
    {"3.4", "interrupt_hello_pipe", ctrl_c_into_a_pipe},
    {"3.5", "dash_ticker", dash_ticker},
    {"3.6", "mem_churn", mem_churn},
    {"4.1", "rendezvous_parent", rendezvous_answer},
    {"4.2", "rendezvous_parent_pipe", run_transcripts},
    {"4.3", "rendezvous_child_alone", child_alone},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.id; }

}  // namespace

class Answer : public testing::TestWithParam<Row> {};

TEST_P(Answer, HoldsWhenRun)
{
    const Section *a = sheet().answer(GetParam().id);
    ASSERT_TRUE(a) << "no answer " << GetParam().id << " in the key";
    if (GetParam().check == run_transcripts) {
        EXPECT_TRUE(a->facts.empty()) << "a fact in bold that nothing checks";
    }
    GetParam().check(*a);
}

INSTANTIATE_TEST_SUITE_P(Key, Answer, testing::ValuesIn(kRows), [](const testing::TestParamInfo<Row> &info) {
    std::string name = std::string("q") + info.param.id + "_" + info.param.name;
    name[2] = '_';  // after the lesson's number
    return name;
});

// Every question has an answer, and every answer a check, in the worksheets' order.
TEST(Exercises, EveryQuestionHasACheckedAnswer)
{
    std::vector<std::string> questions, answers, checked;
    for (auto &q : sheet().questions)
        questions.push_back(q.id);
    for (auto &a : sheet().answers)
        answers.push_back(a.id);
    for (auto &row : kRows)
        checked.push_back(row.id);
    EXPECT_FALSE(questions.empty());
    EXPECT_EQ(answers, questions);
    EXPECT_EQ(checked, questions);
}

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The worksheets' lessons: "LESSON N: TITLE" -> the programs its "Programs:" list names.
std::vector<std::vector<std::string>> worksheet_lessons()
{
    std::istringstream in(read_text(source_dir() + "/man/process-lab-exercises.7"));
    std::vector<std::vector<std::string>> lessons;
    bool programs = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(".Sh LESSON")) {
            lessons.emplace_back();
            programs = false;
        } else if (line == "Programs:") {
            programs = true;
        } else if (programs && line.starts_with(".Xr ")) {
            lessons.back().push_back(line.substr(4, line.find(' ', 4) - 4));
        } else {
            programs = false;
        }
    }
    return lessons;
}

}  // namespace

// The students' pages hold no answer: no key, no fact in bold, and the key's own page is
// not among those installed; beside each question there is room for what was predicted,
// what was observed and why.
TEST(Exercises, WorksheetsHoldNoAnswers)
{
    std::string sheets = read_text(source_dir() + "/man/process-lab-exercises.7");
    ASSERT_FALSE(sheets.empty());
    EXPECT_EQ(sheets.find("ANSWER KEY"), std::string::npos);
    EXPECT_EQ(sheets.find("\n.Sy "), std::string::npos) << "a fact of the key in the worksheets";
    std::string build = read_text(source_dir() + "/CMakeLists.txt");
    EXPECT_EQ(build.find("process-lab-key"), std::string::npos) << "the key is installed";
    for (auto &q : sheet().questions) {
        SCOPED_TRACE(q.id);
        auto at = sheets.find(".Ss " + q.id + " ");
        ASSERT_NE(at, std::string::npos);
        std::string text = sheets.substr(at, sheets.find("\n.S", at + 1) - at);
        auto prediction = std::min(text.find("\nPrediction:\n"), text.find("\nYour command"));
        ASSERT_NE(prediction, std::string::npos) << text;
        auto observed = text.find("\nObserved:\n"), why = text.find("\nWhy:\n");
        ASSERT_NE(observed, std::string::npos) << text;
        ASSERT_NE(why, std::string::npos) << text;
        EXPECT_LT(prediction, observed);
        EXPECT_LT(observed, why);
        EXPECT_NE(text.find(".if t .sp", why), std::string::npos) << "no room to write why";
    }
}

// One grouping: the worksheets' lessons hold the programs of the tour's lessons, in order.
TEST(Exercises, LessonsAreTheTours)
{
    Process p(Options{.argv = {"tour", "--list"}, .path = source_dir() + "/tour"});
    ASSERT_EQ(p.finish(), Exit::with_code(0));
    std::vector<std::vector<std::string>> tour;
    for (auto &line : lines(p.out())) {
        if (line.starts_with("  ") && !tour.empty())
            tour.back().push_back(line.substr(2, line.find(' ', 2) - 2));
        else if (line.find(": ") != std::string::npos && line.back() != ':' && line.find(' ') > line.find(':'))
            tour.emplace_back();
        else if (line.back() == ':')
            break;  // the groups follow the lessons
    }
    auto sheets = worksheet_lessons();
    ASSERT_EQ(sheets.size(), tour.size());
    for (size_t i = 0; i < tour.size(); ++i) {
        auto a = sheets[i], b = tour[i];
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << "lesson " << i + 1;
    }
}
