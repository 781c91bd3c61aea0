// lifeline: runs a command, traces it and every process it creates, and draws
// what they did.
#include "base/fd.h"
#include "base/out_file.h"
#include "draw/outputs.h"
#include "draw/wording.h"
#include "record/event.h"
#include "stdio/buffer_watch.h"
#include "trace/tracer.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <malloc.h>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef LIFELINE_VERSION
#define LIFELINE_VERSION "unknown"
#endif

namespace {

using namespace lifeline;

constexpr int kOwnFailure = 125;

const char kUsage[] =
    "usage: lifeline [-o FILE] [--live] [--width N] [--hide KIND,...] [--json FILE] [--trace FILE]\n"
    "                [--svg FILE] [--html FILE] [--data-bytes N] [--keep-bytes N] [--stdio] [--] command [argument...]\n"
    "       lifeline [-o FILE] [--width N] [--hide KIND,...] [--trace FILE] [--svg FILE] [--html FILE] --from FILE\n";

const char kHelp[] =
    "Runs the command, traces it and every process it creates until the last has ended,\n"
    "then draws what they did (exec, fork, write, signals, blocking calls, wait, exit)\n"
    "on standard error. Ends as the command ended: with its exit status, or killed by\n"
    "the same signal.\n"
    "\n"
    "  -o FILE           the picture goes to FILE instead of standard error\n"
    "  --live            print each event as it happens instead of at the end\n"
    "  --width N         the picture fits N columns (default: the terminal's, else 80)\n"
    "  --hide KIND,...   leave these kinds of rows out of the picture: exec, fork,\n"
    "                    write, send, signal, disposition, block, wait, exit, buffer\n"
    "  --json FILE       the events as JSON Lines\n"
    "  --trace FILE      the events in Chrome Trace Event Format\n"
    "  --svg FILE        an SVG drawing of the processes' lanes\n"
    "  --html FILE       a page to step through the run event by event, with every\n"
    "                    buffer and every sink at each moment (implies --stdio)\n"
    "  --from FILE       draw a run recorded with --json instead of running a command\n"
    "  --data-bytes N    bytes kept of each write (default 4096)\n"
    "  --keep-bytes N    bytes kept of all writes together (default 67108864);\n"
    "                    later writes are counted without their text\n"
    "  --stdio           show each time text enters a stdout or stderr buffer\n"
    "  --help            this text\n"
    "  --version         the version\n";

// Messages go straight to descriptor 2, so they keep their place among the picture's rows.
void say(const std::string &line)
{
    std::string text = "lifeline: " + line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere else to tell.
    }
}

int fail(const std::string &line)
{
    say(line);
    return kOwnFailure;
}

// A standard descriptor lifeline was started without would otherwise be taken by the
// first file it opens, and the picture or a message meant for standard error would land
// in that file. /dev/null holds the place, opened the wrong way round so that using it
// fails as using a closed descriptor does; close-on-exec, so the command still starts
// without it.
void hold_closed_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);  // the lowest free: fd
}

// JSON Lines into a file as each event is recorded, so that a run cut short keeps
// every event until then. Blocks come at their end, so the file is put in time order
// at the end where it was not written in it.
struct JsonAsItGoes {
    int fd = -1;
    int error = 0;
    bool in_order = true;
    Micros last = 0;

    void add(const Event &e)
    {
        in_order = in_order && e.t >= last;
        last = std::max(last, e.t);
        std::string text = json_line(e) + '\n';
        for (std::size_t at = 0; at < text.size() && error == 0;) {
            ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno != EINTR)
                error = errno;
            else if (n > 0)
                at += static_cast<std::size_t>(n);
        }
    }
};

PictureStyle style_for(int fd)
{
    PictureStyle style;
    std::setlocale(LC_CTYPE, "");
    style.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    const char *no_colour = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    bool tty = isatty(fd) != 0;
    style.colour = tty && (!no_colour || !*no_colour) && !(term && std::strcmp(term, "dumb") == 0);
    winsize ws{};
    if (tty && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        style.width = ws.ws_col;
    return style;
}

bool parse_bytes(const char *text, std::size_t &out, std::size_t most = std::size_t{1} << 30)
{
    if (!*text)
        return false;
    std::size_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<std::size_t>(*p - '0');
        if (value > most)
            return false;
    }
    out = value;
    return true;
}

// Where lifeline's standard output leads, which the command starts with: "a pipe",
// or the name of what is none of the usual kinds, such as /dev/null.
std::string standard_output()
{
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0)
        return "";
    if (isatty(STDOUT_FILENO))
        return "a terminal";
    if (S_ISFIFO(st.st_mode))
        return "a pipe";
    if (S_ISREG(st.st_mode))
        return "a file";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    char path[256];
    ssize_t n = readlink("/proc/self/fd/1", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
}

bool parse_width(const char *text, int &out)
{
    std::size_t n = 0;
    if (!parse_bytes(text, n) || n < 20 || n > 1000)
        return false;
    out = static_cast<int>(n);
    return true;
}

// "disposition,block": the bits of those kinds; false at a word that names none.
bool parse_kinds(std::string_view text, unsigned &out, std::string &bad)
{
    unsigned bits = 0;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t comma = std::min(text.find(',', from), text.size());
        std::string_view word = text.substr(from, comma - from);
        auto kind = kind_named(word);
        if (!kind) {
            bad = word;
            return false;
        }
        bits |= 1u << static_cast<unsigned>(*kind);
        from = comma + 1;
    }
    out = bits;
    return true;
}

// Writes one of the files after the run; false with the reason said.
template <typename Writer>
bool write_file(OutFile &file, Writer writer, const Run &run)
{
    if (!file)
        return true;
    if (!file.start()) {
        say(file.path + ": " + std::strerror(errno));
        return false;
    }
    FdBuf buf(file.fd());
    std::ostream out(&buf);
    writer(out, run);
    out.flush();
    if (buf.error() != 0 || !out) {
        say(file.path + ": " + std::strerror(buf.error() != 0 ? buf.error() : EIO));
        return false;
    }
    if (!file.commit()) {
        say(file.path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Whether the command's last bytes to a terminal left it in the middle of a line, where
// a picture drawn on it would begin.
bool left_mid_line(const Run &run)
{
    for (auto e = run.events.rbegin(); e != run.events.rend(); ++e)
        if (e->kind == Event::Kind::Write && e->to == Sink::Tty && e->ok && e->bytes > 0)
            return !e->data.empty() && static_cast<long long>(e->data.size()) == e->bytes && e->data.back() != '\n';
    return false;
}

// --from: the outputs of a run recorded as JSON Lines, drawn as after a run.
int draw_recorded(const std::string &from, OutFile &picture_file, OutFile &trace_file, OutFile &svg_file,
                  OutFile &html_file, int commands, bool running_only, std::optional<int> width, unsigned hidden)
{
    if (commands > 0)
        return fail("--from: draws a recorded run, and runs no command");
    if (running_only)
        return fail("--from: --live and --json are for a command being run");
    Run run;
    {
        std::ifstream in(from);
        if (!in)
            return fail(from + ": " + std::strerror(errno));
        try {
            run = read_json_lines(in);
        } catch (const std::runtime_error &e) {
            return fail(from + ": " + e.what());
        }
    }
    for (OutFile *file : {&picture_file, &trace_file, &svg_file, &html_file})
        if (file->asked() && !file->open(false))
            return fail(file->path + ": " + std::strerror(errno));
    int picture_fd = picture_file ? picture_file.fd() : STDERR_FILENO;
    PictureStyle style = style_for(picture_fd);
    if (width)
        style.width = *width;
    style.hidden = hidden;
    if (picture_file && !picture_file.start())
        return fail(picture_file.path + ": " + std::strerror(errno));
    FdBuf picture_buf(picture_fd);
    std::ostream picture_out(&picture_buf);
    write_picture(picture_out, run, style);
    picture_out.flush();
    bool written = true;
    if (picture_file && picture_buf.error() != 0) {
        say(picture_file.path + ": " + std::strerror(picture_buf.error()));
        written = false;
    } else if (picture_file && !picture_file.commit()) {
        say(picture_file.path + ": " + std::strerror(errno));
        written = false;
    }
    written &= write_file(trace_file, write_chrome_trace, run);
    written &= write_file(svg_file, [](std::ostream &out, const Run &r) { write_svg(out, r); }, run);
    written &= write_file(html_file, write_html, run);
    return written ? 0 : kOwnFailure;
}

int run(int argc, char **argv)
{
    enum { kLive = 256, kJson, kTrace, kSvg, kHtml, kFrom, kDataBytes, kKeepBytes, kWidth, kHide, kStdio, kHelpOpt, kVersion };
    static const option longopts[] = {
        {"live", no_argument, nullptr, kLive},
        {"json", required_argument, nullptr, kJson},
        {"trace", required_argument, nullptr, kTrace},
        {"svg", required_argument, nullptr, kSvg},
        {"html", required_argument, nullptr, kHtml},
        {"from", required_argument, nullptr, kFrom},
        {"data-bytes", required_argument, nullptr, kDataBytes},
        {"keep-bytes", required_argument, nullptr, kKeepBytes},
        {"width", required_argument, nullptr, kWidth},
        {"hide", required_argument, nullptr, kHide},
        {"stdio", no_argument, nullptr, kStdio},
        {"help", no_argument, nullptr, kHelpOpt},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    OutFile picture_file, json_file, trace_file, svg_file, html_file;
    std::string from;
    bool live = false;
    std::optional<int> width;
    unsigned hidden = 0;
    TraceOptions options;
    opterr = 0;
    int opt;
    // "+": options end at the command, whose own options are its own.
    while ((opt = getopt_long(argc, argv, "+:o:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'o':
            picture_file.path = optarg;
            break;
        case kLive:
            live = true;
            break;
        case kJson:
            json_file.path = optarg;
            break;
        case kTrace:
            trace_file.path = optarg;
            break;
        case kSvg:
            svg_file.path = optarg;
            break;
        case kHtml:
            html_file.path = optarg;
            // The page is about what the buffers hold between the writes.
            options.stdio = true;
            break;
        case kFrom:
            from = optarg;
            break;
        case kDataBytes:
            if (!parse_bytes(optarg, options.data_bytes))
                return fail(std::string("--data-bytes: not a byte count: '") + optarg + "'");
            break;
        case kKeepBytes:
            if (!parse_bytes(optarg, options.keep_bytes, std::size_t{1} << 40))
                return fail(std::string("--keep-bytes: not a byte count: '") + optarg + "'");
            break;
        case kWidth:
            if (!parse_width(optarg, width.emplace()))
                return fail(std::string("--width: not a number of columns from 20 to 1000: '") + optarg + "'");
            break;
        case kHide: {
            std::string bad;
            if (!parse_kinds(optarg, hidden, bad))
                return fail("--hide: not a kind of event: '" + bad + "'");
            break;
        }
        case kStdio:
            options.stdio = true;
            break;
        case kHelpOpt:
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : kOwnFailure;
        case kVersion:
            std::printf("lifeline (process-lab) %s\n", LIFELINE_VERSION);
            return std::fflush(stdout) == 0 ? 0 : kOwnFailure;
        case ':':
            return fail(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default:
            if (optopt != 0 && optopt < 256)
                return fail(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            return fail(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (!from.empty())
        return draw_recorded(from, picture_file, trace_file, svg_file, html_file, argc - optind, live || json_file.path.size(),
                             width, hidden);
    if (optind >= argc) {
        if (write(STDERR_FILENO, kUsage, sizeof kUsage - 1) < 0) {
            // Nowhere else to tell.
        }
        return kOwnFailure;
    }
    options.command.assign(argv + optind, argv + argc);
    // Before anything runs: a path that cannot be written is lifeline's own failure.
    // Drawn live, the picture goes into its file as it is drawn, and JSON Lines always.
    for (OutFile *file : {&picture_file, &json_file, &trace_file, &svg_file, &html_file})
        if (file->asked() && !file->open(file == &json_file || (file == &picture_file && live)))
            return fail(file->path + ": " + std::strerror(errno));

    int picture_fd = picture_file ? picture_file.fd() : STDERR_FILENO;
    PictureStyle style = style_for(picture_fd);
    if (width)
        style.width = *width;
    style.hidden = hidden;
    SvgStyle svg_style{standard_output()};
    FdBuf picture_buf(picture_fd);
    std::ostream picture_out(&picture_buf);
    std::optional<Picture> picture;
    // Drawn live and into no file, no event is needed once drawn.
    options.keep_events = !live || json_file || trace_file || svg_file || html_file;
    // Into a pipe or a terminal, JSON Lines keeps to time order, written at the end.
    JsonAsItGoes json;
    if (json_file && json_file.regular()) {
        json.fd = json_file.fd();
        options.recorded = [&](const Event &e) { json.add(e); };
    }
    if (live) {
        picture.emplace(picture_out, style);
        options.live = [&](const Event &e) {
            picture->add(e);
            picture_out.flush();
        };
    }

    options.warn = [](const std::string &line) { say(line); };
    // For measuring the filter, not for users: kept out of every output.
    options.count_stops = std::getenv("LIFELINE_STOP_COUNT") != nullptr;

    TraceResult result;
    try {
        result = trace(options);
    } catch (const TraceError &e) {
        picture_out.flush();
        return fail(e.what());
    }
    // However lifeline ends from here, a front left stopped is not left so.
    struct KillFront {
        pid_t pid;
        ~KillFront()
        {
            if (pid > 0)
                kill(pid, SIGKILL);
        }
    } kill_front{result.kill_front};
    const Run &run = result.run;
    picture_out.flush();
    if (options.count_stops)
        say("stops: " + std::to_string(result.stops) + ", of which recorded nothing: " +
            std::to_string(result.idle_stops));
    if (result.exec_error != 0)
        say(options.command[0] + ": " + std::strerror(result.exec_error));

    bool written = true;
    if (picture) {
        picture->finish(run);
    } else if (!picture_file || picture_file.start()) {
        if (isatty(picture_fd) && left_mid_line(run))
            picture_out << '\n';
        write_picture(picture_out, run, style);
    } else {
        say(picture_file.path + ": " + std::strerror(errno));
        written = false;
    }
    picture_out.flush();

    // The picture on standard error may have no reader left; a file that was asked for must be complete.
    if (picture_file && picture_buf.error() != 0) {
        say(picture_file.path + ": " + std::strerror(picture_buf.error()));
        written = false;
    } else if (picture_file && written && !picture_file.commit()) {
        say(picture_file.path + ": " + std::strerror(errno));
        written = false;
    }
    if (json.error != 0) {
        say(json_file.path + ": " + std::strerror(json.error));
        written = false;
    } else if (json.fd < 0) {
        written &= write_file(json_file, write_json_lines, run);
    } else if (!json.in_order) {
        OutFile sorted;
        sorted.path = json_file.path;
        if (sorted.open(false)) {
            written &= write_file(sorted, write_json_lines, run);
        } else {
            say(json_file.path + ": " + std::strerror(errno));
            written = false;
        }
    }
    written &= write_file(trace_file, write_chrome_trace, run);
    written &= write_file(
        svg_file, [&](std::ostream &out, const Run &r) { write_svg(out, r, svg_style); }, run);
    written &= write_file(html_file, write_html, run);
    if (!written)
        return kOwnFailure;

    if (result.exec_error != 0)
        return result.exec_error == ENOENT ? 127 : 126;
    // The tracer's own status: lifeline's first process ends as the command ended
    // (front_process.h), and takes only a 125 from here.
    return run.status.exited ? run.status.code : 128 + run.status.signal;
}

}  // namespace

int main(int argc, char **argv)
{
    hold_closed_standard_descriptors();
    // A long run's events are freed only as lifeline ends: handing their memory back
    // to the system piece by piece then would cost a noticeable share of the run.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
