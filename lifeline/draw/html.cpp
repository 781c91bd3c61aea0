// The page a student steps through: the run's moments one at a time, with each
// process's state and stdio buffers and each sink's text as they were then. What
// every step means is worked out here, in the words the picture uses; the page's
// script (html/page.js) only shows the step it is asked for.
#include "draw/json_shared.h"
#include "draw/model.h"
#include "draw/outputs.h"
#include "draw/timeline.h"
#include "draw/wording.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>

namespace lifeline {

#include "html_page.inc"

namespace {

// Bytes as text to show: valid UTF-8 as it is, any other byte as U+FFFD, and control
// characters other than newline and tab as their pictures (U+2400 on), so they stay visible.
std::string shown(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_at(bytes, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (cp < 0x20 && cp != '\n' && cp != '\t') {
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + cp);
            i += n;
        } else if (cp == 0x7F) {
            out += "\xE2\x90\xA1";
            i += n;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Where each step stands on the page's time axis, in slots: every step takes a part of a
// slot whatever its time, so that a burst of events stays readable, and the rest of the
// width follows time; a stretch without events is cut to a fixed break by the rule every
// drawing follows (timeline.h).
// Returns the positions and the breaks (from, to, how long the stretch lasted).
struct Cut {
    double x0, x1;
    Micros length;
};
std::vector<double> cut_idle(const std::vector<Micros> &times, std::vector<Cut> &cuts)
{
    constexpr double kBreak = 3;
    std::vector<double> x(times.size(), 0);
    Micros busy = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] <= kIdleStretch)
            busy += times[i] - times[i - 1];
    const double per_us = busy > 0 ? 0.6 * static_cast<double>(times.size()) / static_cast<double>(busy) : 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const Micros dt = times[i] - times[i - 1];
        if (dt > kIdleStretch) {
            x[i] = x[i - 1] + kBreak;
            cuts.push_back({x[i - 1] + 0.5, x[i] - 0.5, dt});
        } else {
            x[i] = x[i - 1] + 0.4 + per_us * static_cast<double>(dt);
        }
    }
    return x;
}

using J = nlohmann::ordered_json;

double rounded(double x) { return std::round(x * 100) / 100; }

struct StepInfo {
    const Event *e;
    std::size_t event;
    bool open;
    Step step;
};

// One stdio buffer of one process, as the steps so far leave it.
struct Buffer {
    std::string text;   // its last bytes, as far as they are known
    long long held = 0;
    long long size = 0;  // 0: not known
    std::string mode;
    std::size_t adds = 0;  // additions since the whole text was last written out
    std::size_t flushed = SIZE_MAX;  // the step of the write that last emptied it
    J ops = J::array();
};

class Page {
public:
    Page(const Run &run) : run_(run), rm_(model(run)), m_(run.root, run.command) {}

    std::string data();

private:
    void gather();
    void take(std::size_t s);
    void state(std::size_t p, std::size_t s, const char *kind, const std::string &text)
    {
        states_[p].push_back(J::array({s, kind, text, view_[p] ? 1 : 0}));
    }
    Buffer &buffer(std::size_t p, const std::string &stream) { return buffers_[{p, stream}]; }
    // op: "set" (the whole text), "add" (text entered), "clear", "drop" (text thrown away or lost).
    void op(Buffer &b, std::size_t s, const char *kind, const std::string &bytes, const char *mark,
            const std::string &note)
    {
        b.ops.push_back(J::array({s, kind, shown(bytes), b.held, b.size, b.mode, mark, note}));
    }
    void sink(std::size_t s, const Event &e, std::size_t p);
    std::string name(std::size_t p) const { return std::to_string(m_.processes()[p].pid); }

    const Run &run_;
    RunModel rm_;
    Model m_;
    std::vector<StepInfo> steps_;
    std::vector<double> x_;
    std::vector<Cut> cuts_;
    std::vector<std::vector<J>> states_;
    std::vector<bool> view_;
    std::vector<std::string> program_;
    std::vector<J> programs_;
    std::vector<double> start_, exit_, gone_;
    std::vector<std::size_t> blocked_since_;
    std::vector<std::string> call_;
    std::vector<std::size_t> last_other_;  // each process's latest step that was not a write
    std::vector<J> blocks_;
    std::map<std::pair<std::size_t, std::string>, Buffer> buffers_;
    std::map<std::string, std::size_t> sink_index_;
    J sinks_ = J::array();
};

void Page::gather()
{
    for (const Moment &mo : moments(run_.events)) {
        const std::size_t i = mo.index;
        Step s = m_.add(*mo.event, mo.open);
        // A failed attempt of a PATH search is told by the exec that ends it.
        if (rm_.info[i].folded)
            continue;
        steps_.push_back({mo.event, i, mo.open, std::move(s)});
    }
    m_.finish(rm_.end);
    std::vector<Micros> times;
    times.reserve(steps_.size());
    for (const StepInfo &s : steps_)
        times.push_back(s.open ? s.e->t : when(*s.e));
    x_ = cut_idle(times, cuts_);
    for (double &x : x_)
        x = rounded(x);
}

void Page::sink(std::size_t s, const Event &e, std::size_t p)
{
    if (e.result_known && (!e.ok || e.bytes <= 0))
        return;
    std::string key = e.to == Sink::Tty ? "the terminal"
                                        : std::string(e.to == Sink::Unknown ? "unknown" : sink_name(e.to)) +
                                              " on fd " + std::to_string(e.fd);
    auto [it, added] = sink_index_.try_emplace(key, sink_index_.size());
    if (added)
        sinks_.push_back({{"name", key}, {"pieces", J::array()}});
    // 0: all its text; 1: not kept (--keep-bytes); 2: only its first bytes kept; 3: unreadable; 4: result unknown
    int how = !e.result_known ? 4 : e.dropped ? 1 : e.unread ? 3 : static_cast<long long>(e.data.size()) < e.bytes ? 2 : 0;
    sinks_[it->second]["pieces"].push_back(J::array({s, p, shown(e.data), e.bytes, how}));
}

void Page::take(std::size_t s)
{
    using K = Event::Kind;
    const StepInfo &info = steps_[s];
    const Event &e = *info.e;
    const std::size_t p = info.step.process;
    const std::size_t other = info.step.other;
    if (std::isnan(start_[p]))
        start_[p] = x_[s];
    // A process seen before the fork that made it was reported.
    if (states_[p].empty())
        state(p, s, "run", "running " + program_[p]);
    const std::size_t before = last_other_[p];
    if (e.kind != K::Write)
        last_other_[p] = s;
    switch (e.kind) {
    case K::Fork:
        if (!e.ok || other == kNone || !info.step.opens)
            break;
        start_[other] = x_[s];
        view_[other] = view_[p];
        program_[other] = program_[p];
        programs_[other].push_back(J::array({x_[s], program_[p]}));
        state(other, s, "run", "running " + program_[other] + ", made by " + name(p) + "'s " + fork_kind_name(e.fork_kind));
        for (const Event::Held &h : e.buffered) {
            Buffer &mine = buffer(p, h.stream);
            if (mine.text != h.data || mine.held != h.bytes) {
                mine.text = h.data;
                mine.held = h.bytes;
                op(mine, s, "set", h.data, "", "as the fork found it");
            }
            Buffer &copy = buffer(other, h.stream);
            copy.text = h.data;
            copy.held = h.bytes;
            copy.size = mine.size;
            copy.mode = mine.mode;
            op(copy, s, "set", h.data, "copied", "a copy of " + name(p) + "'s buffer, made by the fork");
        }
        break;
    case K::Exec: {
        if (!e.ok)
            break;
        for (auto &entry : buffers_) {
            const auto &key = entry.first;
            Buffer &b = entry.second;
            if (key.first != p)
                continue;
            auto h = std::find_if(e.buffered.begin(), e.buffered.end(),
                                  [&](const Event::Held &x) { return x.stream == key.second; });
            if (h != e.buffered.end()) {
                b.held = h->bytes;
                op(b, s, "drop", h->data, "discarded", "thrown away by the exec: the new program starts with empty buffers");
            } else if (b.held != 0) {
                b.held = 0;
                op(b, s, "clear", "", "", "the new program starts with empty buffers");
            }
            b = Buffer{"", 0, 0, "", 0, SIZE_MAX, std::move(b.ops)};
        }
        for (const Event::Held &h : e.buffered) {
            if (buffers_.count({p, h.stream}))
                continue;
            Buffer &b = buffer(p, h.stream);
            b.held = h.bytes;
            op(b, s, "drop", h.data, "discarded", "thrown away by the exec: the new program starts with empty buffers");
            b.held = 0;
        }
        view_[p] = e.stdio;
        program_[p] = e.unread ? "?" : base_name(e.path);
        if (programs_[p].empty() || programs_[p].back()[1] != program_[p])
            programs_[p].push_back(J::array({x_[s], program_[p]}));
        state(p, s, "run", "running " + program_[p]);
        break;
    }
    case K::Write:
        sink(s, e, p);
        if (!e.stream.empty() && e.ok && e.bytes > 0) {
            Buffer &b = buffer(p, e.stream);
            b.text.clear();
            b.held = 0;
            b.adds = 0;
            b.flushed = s;
            op(b, s, "clear", "", "flushed", "written out by this write");
        }
        break;
    case K::Buffer: {
        Buffer &b = buffer(p, e.stream);
        if (e.dropped) {
            // Its text was not kept: what the buffer holds is known only by its count.
            b.text.clear();
            b.held = e.held;
            b.size = e.size;
            b.mode = e.mode;
            op(b, s, "set", "", "filled", "its text was not kept (--keep-bytes)");
            break;
        }
        b.text += e.data;
        if (static_cast<long long>(b.text.size()) > e.held)
            b.text.erase(0, b.text.size() - static_cast<std::size_t>(std::max<long long>(e.held, 0)));
        b.held = e.held;
        b.size = e.size;
        b.mode = e.mode;
        // Now and then the whole text, so that the page never adds up a long history.
        if (++b.adds % 32 == 0)
            op(b, s, "set", b.text, "filled", "");
        else
            op(b, s, "add", e.data, "filled", "");
        break;
    }
    case K::Block:
        // The process's state follows its first thread; the others' calls are in the steps.
        if (e.tid != 0 && e.tid != e.pid)
            break;
        if (info.open) {
            blocked_since_[p] = s;
            call_[p] = e.call;
            state(p, s, "block", "blocked in " + e.call);
        } else {
            if (blocked_since_[p] != kNone)
                blocks_[p].push_back(J::array({x_[blocked_since_[p]], x_[s], e.call}));
            blocked_since_[p] = kNone;
            call_[p].clear();
            state(p, s, "run", "running " + program_[p]);
        }
        break;
    case K::Signal:
        if (e.action == Action::Default &&
            (e.signal == SIGSTOP || e.signal == SIGTSTP || e.signal == SIGTTIN || e.signal == SIGTTOU))
            state(p, s, "stop", "stopped by " + signal_name(e.signal));
        else if (e.signal == SIGCONT)
            state(p, s, call_[p].empty() ? "run" : "block",
                  call_[p].empty() ? "running " + program_[p] : "blocked in " + call_[p]);
        break;
    case K::Wait:
        if (e.ok && other != kNone) {
            state(other, s, "collected", "collected by " + name(p) + "'s wait: " + ending_words(e.status));
            gone_[other] = x_[s];
        }
        break;
    case K::Exit: {
        exit_[p] = x_[s];
        if (blocked_since_[p] != kNone)
            blocks_[p].push_back(J::array({x_[blocked_since_[p]], x_[s], call_[p]}));
        blocked_since_[p] = kNone;
        state(p, s, info.step.zombie_follows ? "zombie" : "gone",
              info.step.zombie_follows ? "zombie: ended (" + ending_words(e.status) + "), not yet collected"
              : e.released ? "ended (" + ending_words(e.status) + "), released at once: never a zombie"
                           : "ended (" + ending_words(e.status) + ")");
        for (const Event::Held &h : e.buffered) {
            Buffer &b = buffer(p, h.stream);
            b.held = h.bytes;
            op(b, s, "drop", h.data, "lost", "lost: the process ended without writing it out");
        }
        for (auto &entry : buffers_) {
            const auto &key = entry.first;
            Buffer &b = entry.second;
            if (key.first != p || std::any_of(e.buffered.begin(), e.buffered.end(),
                                              [&](const Event::Held &x) { return x.stream == key.second; }))
                continue;
            // Written out on the way out: its flush came after the process's last other step.
            const bool on_the_way_out = b.flushed != SIZE_MAX && (before == kNone || b.flushed > before);
            b.held = 0;
            op(b, s, "clear", "", on_the_way_out ? "flushed" : "",
               on_the_way_out ? "written out as the process ended, at step " + std::to_string(b.flushed + 1)
                              : "empty as the process ended");
        }
        break;
    }
    case K::Send:
    case K::Disposition:
        break;
    }
    for (std::size_t r : info.step.released) {
        if (e.kind == K::Wait && r == other)
            continue;
        if (std::isnan(gone_[r]))
            gone_[r] = x_[s];
        if (r != p)
            state(r, s, "gone", "gone: released as " + name(p) + " ended");
    }
}

std::string Page::data()
{
    gather();
    const std::size_t n = m_.processes().size();
    states_.assign(n, {});
    view_.assign(n, false);
    program_.assign(n, run_.command.empty() ? "?" : base_name(run_.command.front()));
    programs_.assign(n, J::array());
    start_.assign(n, std::nan(""));
    exit_.assign(n, -1);
    gone_.assign(n, std::nan(""));
    blocked_since_.assign(n, kNone);
    call_.assign(n, "");
    last_other_.assign(n, kNone);
    blocks_.assign(n, J::array());
    if (n > 0) {
        programs_[0].push_back(J::array({0, program_[0]}));
        state(0, 0, "run", "starting " + program_[0]);
    }

    J steps = {{"event", J::array()}, {"lane", J::array()}, {"x", J::array()}, {"t", J::array()},
               {"kind", J::array()}, {"other", J::array()}, {"who", J::array()}, {"words", J::array()},
               {"brief", J::array()}};
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        const StepInfo &info = steps_[s];
        const Event &e = *info.e;
        auto search = rm_.searches.find(info.event);
        const Words w = search != rm_.searches.end() && !info.open
                            ? search_words(e, search->second.first, search->second.second)
                            : words(e, info.open);
        std::string text = w.text;
        if ((e.kind == Event::Kind::Write && e.ok && e.bytes >= 0) || e.kind == Event::Kind::Buffer)
            text.append(" ").append(quoted_write(e, 200));
        if (e.kind == Event::Kind::Exit && info.step.zombie_follows)
            text += " → zombie";
        take(s);
        steps["event"].push_back(info.event);
        steps["x"].push_back(x_[s]);
        steps["t"].push_back(info.open ? e.t : when(e));
        steps["kind"].push_back(std::string(kind_name(e.kind)) + (info.open ? "-open" : ""));
        steps["who"].push_back(who(e));
        steps["words"].push_back(text);
        steps["brief"].push_back(w.brief);
        steps["lane"].push_back(info.step.process);
        steps["other"].push_back(info.step.other == kNone ? -1 : static_cast<long long>(info.step.other));
    }

    // Lanes in the model's order; steps name processes, which the page maps to lanes.
    const double end = x_.empty() ? 0 : x_.back() + 0.5;
    J lanes = J::array();
    for (std::size_t p : m_.lane_order()) {
        const RunProcess &rp = m_.processes()[p];
        J lane = {{"process", p}, {"pid", rp.pid}, {"serial", rp.serial},
                  {"start", std::isnan(start_[p]) ? 0.0 : start_[p]}, {"exit", exit_[p]},
                  {"gone", std::isnan(gone_[p]) ? end : gone_[p]}, {"programs", programs_[p]},
                  {"blocks", blocks_[p]}, {"states", states_[p]}, {"buffers", J::object()}};
        lanes.push_back(std::move(lane));
    }
    std::vector<std::size_t> row(n, 0);
    for (std::size_t i = 0; i < lanes.size(); ++i)
        row[lanes[i]["process"].get<std::size_t>()] = i;
    for (auto &[key, b] : buffers_)
        lanes[row[key.first]]["buffers"][key.second] = std::move(b.ops);
    for (J &l : steps["lane"])
        l = row[l.get<std::size_t>()];
    for (J &o : steps["other"])
        if (o.get<long long>() >= 0)
            o = row[o.get<std::size_t>()];

    J cuts = J::array();
    for (const Cut &c : cuts_)
        cuts.push_back(J::array({rounded(c.x0), rounded(c.x1), duration_words(c.length) + " without events"}));
    std::string command;
    for (const std::string &a : run_.command) {
        if (!command.empty())
            command += ' ';
        command += a;
    }
    const std::string status = run_.status.exited ? "exit status " + std::to_string(run_.status.code)
                                                   : ending_words(run_.status);
    J page = {{"command", command},
              {"summary", std::to_string(n) + (n == 1 ? " process, " : " processes, ") +
                              duration_words(run_.duration) + ", " + status},
              {"dropped", run_.dropped},
              {"end", end},
              {"lanes", std::move(lanes)},
              {"steps", std::move(steps)},
              {"cuts", std::move(cuts)},
              {"sinks", std::move(sinks_)}};
    std::string out = page.dump(-1, ' ', false, J::error_handler_t::replace);
    out.pop_back();
    out += ",\"records\":[";
    for (std::size_t i = 0; i < run_.events.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += json_line(run_.events[i]);
    }
    out += "]}";
    return out;
}

// Text safe inside the page's elements: the markup characters escaped.
std::string html(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void write_html(std::ostream &out, const Run &run)
{
    std::string data = Page(run).data();
    std::string title = "lifeline";
    for (const std::string &a : run.command)
        title += " " + a;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        // Nothing may come from anywhere: the page opens offline, from a stick or a course site.
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>" << html(title) << "</title>\n<style>\n"
        << kPage_css << "</style>\n</head>\n<body>\n<noscript>This page steps through a run with its script: "
           "allow scripts to see it.</noscript>\n<script type=\"application/json\" id=\"run\">";
    // "<" never stands outside a string in JSON, and "\u003c" inside one reads back the
    // same: so no text of the run can end the script element.
    for (char c : data) {
        if (c == '<')
            out << "\\u003c";
        else
            out << c;
    }
    out << "</script>\n<script>\n" << kPage_js << "</script>\n</body>\n</html>\n";
}

}  // namespace lifeline
