// lifeline accounts for every byte: whatever call moves them (write, copy_file_range,
// sendfile, splice, tee, vmsplice, the sends), the bytes its record says reached
// standard output are the bytes the sink received, to a file, a pipe and a terminal;
// and the bytes it says a socket sent are the bytes its other end received.
#include "proctest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace proctest;
using json = nlohmann::json;

namespace {

std::vector<json> events_of(const std::string &path)
{
    std::vector<json> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        events.push_back(json::parse(line));
    return events;
}

// What the terminal's line discipline made of each newline, undone.
std::string without_returns(std::string s)
{
    for (std::size_t at; (at = s.find("\r\n")) != std::string::npos;)
        s.erase(at, 1);
    return s;
}

// Lines of several lengths, 100 KiB in all: more than one pipe's or call's worth.
std::string sample_text()
{
    std::string s;
    for (int i = 0; s.size() < 100 * 1024; ++i)
        s += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 70), '.') + "\n";
    return s;
}

const char kPython[] = R"(import os, socket, sys
f = os.open(sys.argv[1], os.O_RDONLY)
try:
    os.sendfile(1, f, 0, 5000)
except OSError:
    pass
r, w = os.pipe()
os.write(w, b'spliced\n')
os.close(w)
try:
    os.splice(r, 1, 8)
except (OSError, AttributeError):
    pass
a, b = socket.socketpair()
a.send(b'sent\n')
a.sendmsg([b'send', b'msg\n'])
a.close()
sys.stdout.buffer.write(b.recv(100))
sys.stdout.flush()
)";

struct Case {
    const char *name;
    std::vector<std::string> command;  // FILE stands for the sample file
    // Calls that must have moved bytes into standard output, by sink.
    std::set<std::string> file_calls, pipe_calls;
    // What the command's sockets sent, as their other ends received it (and wrote out).
    std::string sent;
};

const std::string kWays[] = {"write", "writev", "copy_file_range", "sendfile", "splice-file",
                             "splice-pipe", "tee", "vmsplice", "sends"};

std::vector<Case> cases()
{
    std::vector<std::string> every_way = {std::string(FIXTURE_DIR) + "/writes-every-way"};
    every_way.insert(every_way.end(), std::begin(kWays), std::end(kWays));
    std::vector<Case> all = {
        {"cat", {"cat", "FILE"}, {}, {}, ""},
        {"dd", {"dd", "if=FILE", "bs=4096", "status=none"}, {}, {}, ""},
        {"tee", {"sh", "-c", "tee /dev/null < \"$0\"", "FILE"}, {}, {}, ""},
        {"printf", {"sh", "-c", "printf 'one %s\\n' 1 2 3; printf 'no newline'"}, {}, {}, ""},
        {"head then cat", {"sh", "-c", "head -c 1000 \"$0\"; cat \"$0\"", "FILE"}, {}, {}, ""},
        {"every way",
         every_way,
         {"copy_file_range", "sendfile", "splice"},
         {"sendfile", "splice", "tee", "vmsplice"},
         "send\nsendto\nsendmsg\nsendmmsg one\nsendmmsg two\n"},
    };
    if (access("/usr/bin/python3", X_OK) == 0)
        all.push_back({"python3", {"/usr/bin/python3", "-c", kPython, "FILE"}, {"sendfile"}, {"sendfile", "splice"},
                       "sent\nsendmsg\n"});
    return all;
}

// Whether copy_file_range copies here from a file made as the fixture makes its own
// (unnamed, beside the file it copies into) to a file in /tmp, as the harness's sink
// is: some file systems cannot make such a file, and the kernel copies within one only.
bool copies_here(const TempDir &dir)
{
    int in = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (in < 0)
        in = memfd_create("probe", MFD_CLOEXEC);
    int out = open((dir.path() + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    loff_t at = 0;
    bool ok = in >= 0 && out >= 0 && write(in, "x", 1) == 1 && copy_file_range(in, &at, out, nullptr, 1, 0) == 1;
    close(in);
    close(out);
    return ok;
}

class LifelineBytes : public ::testing::TestWithParam<Sink> {};

TEST_P(LifelineBytes, WhatTheRecordSaysReachedStandardOutputIsWhatTheSinkReceived)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    const Sink sink = GetParam();
    const std::string kind = sink == Sink::File ? "file" : sink == Sink::Pipe ? "pipe" : "tty";
    const bool copies = copies_here(TempDir());
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.file("sample", sample_text());
        std::vector<std::string> argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o",
                                         dir.path() + "/picture", "--data-bytes", "1048576", "--"};
        for (std::string arg : c.command) {
            if (std::size_t at = arg.find("FILE"); at != std::string::npos)
                arg.replace(at, 4, file);
            argv.push_back(arg);
        }
        Process p(Options{.argv = argv, .sink = sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0)) << p.transcript();
        const std::string received = sink == Sink::Terminal ? without_returns(p.out()) : p.out();
        ASSERT_FALSE(received.empty());

        // Each write's text is where its bytes begin in what the sink received.
        std::size_t bytes = 0;
        std::string sent;
        std::set<std::string> calls;
        for (const json &e : events_of(dir.path() + "/run.jsonl")) {
            if (e.at("event") != "write" || e.at("bytes").get<long long>() <= 0)
                continue;
            const std::string call = e.value("call", "write");
            if (e.at("to") == "socket")
                sent += e.at("data").get<std::string>();
            if (e.at("fd") != 1)
                continue;
            SCOPED_TRACE(e.dump());
            EXPECT_EQ(e.at("to"), kind);
            calls.insert(call);
            if (e.contains("source_fd")) {
                // Moved from another descriptor: where from, and no text of the caller's.
                EXPECT_TRUE(e.at("data").is_null());
                EXPECT_TRUE(e.at("source").is_string());
            } else {
                const std::string data = e.at("data").get<std::string>();
                EXPECT_EQ(escape(data), escape(received.substr(std::min(bytes, received.size()), data.size())));
            }
            bytes += e.at("bytes").get<std::size_t>();
        }
        EXPECT_EQ(bytes, received.size());
        EXPECT_EQ(sent, c.sent);
        for (const std::string &call : sink == Sink::File ? c.file_calls : sink == Sink::Pipe ? c.pipe_calls
                                                                                              : std::set<std::string>{})
            EXPECT_TRUE(calls.contains(call) || (call == "copy_file_range" && !copies))
                << call << " moved nothing into the " << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, LifelineBytes, ::testing::Values(Sink::File, Sink::Pipe, Sink::Terminal),
                         [](const auto &info) {
                             return std::string(info.param == Sink::File   ? "File"
                                                : info.param == Sink::Pipe ? "Pipe"
                                                                           : "Terminal");
                         });

// Each call's source, as the fixture made it: a file for the copies from one, a pipe
// for the others.
TEST(LifelineBytesSources, ACopySaysWhereItsBytesCameFrom)
{
    if (!tracing_possible())
        GTEST_SKIP() << kNoTracing;
    const struct {
        Sink sink;
        const char *way, *call, *source;
    } rows[] = {
        {Sink::File, "copy_file_range", "copy_file_range", "file"},  // where it copies at all
        {Sink::File, "sendfile", "sendfile", "file"},
        {Sink::File, "splice-pipe", "splice", "pipe"},
        {Sink::Pipe, "splice-file", "splice", "file"},
        {Sink::Pipe, "tee", "tee", "pipe"},
    };
    const bool copies = copies_here(TempDir());
    for (const auto &r : rows) {
        SCOPED_TRACE(r.way);
        if (r.way == std::string("copy_file_range") && !copies)
            continue;
        TempDir dir;
        Process p(Options{.argv = {"lifeline", "--json", dir.path() + "/run.jsonl", "-o", dir.path() + "/picture",
                                   "--", std::string(FIXTURE_DIR) + "/writes-every-way", r.way},
                          .sink = r.sink});
        ASSERT_EQ(p.finish(), Exit::with_code(0));
        const std::string text = std::string(r.way) + " moved these bytes\n";
        ASSERT_EQ(p.out(), text);
        std::vector<json> moves;
        for (const json &e : events_of(dir.path() + "/run.jsonl"))
            if (e.at("event") == "write" && e.value("call", "") == r.call && e.at("bytes").get<long long>() > 0)
                moves.push_back(e);
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].at("fd"), 1);
        EXPECT_EQ(moves[0].at("bytes"), text.size());
        EXPECT_EQ(moves[0].at("source"), r.source);
        EXPECT_GT(moves[0].at("source_fd").get<int>(), 2);
        // The picture says it too.
        EXPECT_NE(read_file(dir.path() + "/picture").find(std::string(r.call) + " fd 1 "), std::string::npos);
    }
}

}  // namespace
