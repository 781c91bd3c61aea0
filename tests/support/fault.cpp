// Preloaded into a program under test to make chosen calls fail for real, or come late.
// PROCTEST_FAULTS is a comma list of  call[=ERRNO][@SIZE]:
//   fork=EAGAIN        every fork fails with EAGAIN
//   exec=ENOENT        every call of the exec family fails (or name one: execvp, execl, ...)
//   malloc=ENOMEM@12   malloc of exactly 12 bytes fails; without @SIZE every malloc fails
// and of delays, the number in milliseconds:
//   wait-delay=100     pause, sigsuspend, pselect, select, sleep and nanosleep idle 100 ms before
//                      they begin: a signal that comes meanwhile is pending if the program holds it
//                      blocked, and handled (then missed by the wait) if not
//   puts-delay=300@8   puts of a line of exactly 8 bytes, its newline counted, stops for 300 ms
//                      half-way through; without @SIZE every puts does
//   fork-delay=100     the parent's side of every fork that succeeds idles 100 ms before it returns,
//                      so the child runs first: whatever the parent prepares only after the split is late
// PROCTEST_TRACE names a file to which each fork, exec, malloc and free is logged, one line each;
// also each kill, with what the sender's own disposition of that signal was at that moment
// ("PID kill SIG TARGET caught|ignored|default"), and each puts as its delay begins ("PID puts SIZE held").
// Only C library calls: the library must not bring a C++ runtime into the program.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace {

struct Rule {
    const char *call;
    int error;
    bool any_size;
    size_t size;
};

const struct {
    const char *name;
    int value;
} errnos[] = {{"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"ENOENT", ENOENT}, {"EACCES", EACCES},
              {"E2BIG", E2BIG},   {"ENOEXEC", ENOEXEC}, {"EPERM", EPERM}, {"EINVAL", EINVAL}};

// Finds the rule for `call` ("exec" matches every exec function) without allocating.
bool rule_for(const char *call, size_t size, int *error)
{
    const char *rules = getenv("PROCTEST_FAULTS");
    if (!rules)
        return false;
    const char *p = rules;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        char item[128];
        if (len < sizeof item) {
            memcpy(item, p, len);
            item[len] = 0;
            char *at = strchr(item, '@');
            bool any = at == nullptr;
            size_t want = 0;
            if (at) {
                *at = 0;
                want = strtoull(at + 1, nullptr, 10);
            }
            char *eq = strchr(item, '=');
            int err = ENOMEM;
            if (eq) {
                *eq = 0;
                err = atoi(eq + 1);
                for (auto &e : errnos)
                    if (strcmp(eq + 1, e.name) == 0)
                        err = e.value;
            }
            bool match = strcmp(item, call) == 0 || (strcmp(item, "exec") == 0 && strncmp(call, "exec", 4) == 0);
            if (match && (any || want == size)) {
                *error = err;
                return true;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// Appends the line "PID TEXT" to the trace file, in one write, errno kept.
void log_line(const char *text)
{
    const char *path = getenv("PROCTEST_TRACE");
    if (!path)
        return;
    int saved = errno;
    char line[128];
    int n = snprintf(line, sizeof line, "%d %s\n", getpid(), text);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, static_cast<size_t>(n));
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

void trace(const char *what, size_t size, const char *note = "")
{
    char text[96];
    snprintf(text, sizeof text, "%s %zu%s%s", what, size, *note ? " " : "", note);
    log_line(text);
}

bool fails(const char *call, size_t size = 0)
{
    int error = 0;
    bool f = rule_for(call, size, &error);
    trace(call, size, f ? "failed" : "");
    if (f)
        errno = error;
    return f;
}

// Idles `ms` milliseconds to the end, whatever signals come meanwhile, errno kept.
void idle(int ms)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // Returns the error number itself and leaves errno alone.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The delay that `knob` asks for calls of `size`, 0 for none.
int delay(const char *knob, size_t size = 0)
{
    int ms = 0;
    return rule_for(knob, size, &ms) && ms > 0 ? ms : 0;
}

void before_wait()
{
    if (int ms = delay("wait-delay"))
        idle(ms);
}

template <class F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Resolved before main: a program's handler may call puts, and must not enter the loader
// from there.
int (*real_puts)(const char *) = nullptr;
__attribute__((constructor)) void resolve_early()
{
    real_puts = next<int (*)(const char *)>("puts");
}

// Collects the variadic argument list of execl and friends; envp receives the trailing environment when asked.
int collect(const char *arg0, va_list ap, char **argv, size_t max, char ***envp)
{
    size_t n = 0;
    argv[n++] = const_cast<char *>(arg0);
    while (arg0 && n < max) {
        char *a = va_arg(ap, char *);
        argv[n++] = a;
        if (!a)
            break;
    }
    if (n == max) {
        errno = E2BIG;
        return -1;
    }
    if (envp)
        *envp = va_arg(ap, char **);
    return 0;
}

// execl, execlp and execle: the list gathered into a vector, then on as the vector form
// `vector_call` (with the environment that ends the list when `with_env`).
int listed(const char *call, const char *vector_call, const char *file, const char *arg, va_list ap, bool with_env)
{
    if (fails(call))
        return -1;
    char *argv[1024];
    char **envp = nullptr;
    if (collect(arg, ap, argv, 1024, with_env ? &envp : nullptr) < 0)
        return -1;
    if (with_env)
        return next<int (*)(const char *, char *const[], char *const[])>(vector_call)(file, argv, envp);
    return next<int (*)(const char *, char *const[])>(vector_call)(file, argv);
}

}  // namespace

extern "C" {

pid_t fork(void)
{
    if (fails("fork"))
        return -1;
    const pid_t pid = next<pid_t (*)(void)>("fork")();
    if (pid > 0)
        if (int ms = delay("fork-delay"))
            idle(ms);
    return pid;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    if (fails("execve"))
        return -1;
    return next<int (*)(const char *, char *const[], char *const[])>("execve")(path, argv, envp);
}

int execv(const char *path, char *const argv[])
{
    if (fails("execv"))
        return -1;
    return next<int (*)(const char *, char *const[])>("execv")(path, argv);
}

int execvp(const char *file, char *const argv[])
{
    if (fails("execvp"))
        return -1;
    return next<int (*)(const char *, char *const[])>("execvp")(file, argv);
}

int execvpe(const char *file, char *const argv[], char *const envp[])
{
    if (fails("execvpe"))
        return -1;
    return next<int (*)(const char *, char *const[], char *const[])>("execvpe")(file, argv, envp);
}

int execl(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    int r = listed("execl", "execv", path, arg, ap, false);
    va_end(ap);
    return r;
}

int execlp(const char *file, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    int r = listed("execlp", "execvp", file, arg, ap, false);
    va_end(ap);
    return r;
}

int execle(const char *path, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    int r = listed("execle", "execve", path, arg, ap, true);
    va_end(ap);
    return r;
}

void *malloc(size_t size)
{
    if (fails("malloc", size))
        return nullptr;
    return __libc_malloc(size);
}

void free(void *p)
{
    if (p)
        trace("free", 0);
    __libc_free(p);
}

int kill(pid_t pid, int sig)
{
    if (sig > 0 && getenv("PROCTEST_TRACE")) {
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        const bool caught = (now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
        char text[64];
        snprintf(text, sizeof text, "kill %d %d %s", sig, static_cast<int>(pid),
                 caught ? "caught" : now.sa_handler == SIG_IGN ? "ignored" : "default");
        log_line(text);
    }
    return next<int (*)(pid_t, int)>("kill")(pid, sig);
}

int pause(void)
{
    before_wait();
    return next<int (*)(void)>("pause")();
}

int sigsuspend(const sigset_t *mask)
{
    before_wait();
    return next<int (*)(const sigset_t *)>("sigsuspend")(mask);
}

int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask)
{
    before_wait();
    return next<int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *, const sigset_t *)>("pselect")(
        n, r, w, e, timeout, mask);
}

int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
    before_wait();
    return next<int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select")(n, r, w, e, timeout);
}

unsigned int sleep(unsigned int seconds)
{
    before_wait();
    return next<unsigned int (*)(unsigned int)>("sleep")(seconds);
}

int nanosleep(const struct timespec *length, struct timespec *left)
{
    before_wait();
    return next<int (*)(const struct timespec *, struct timespec *)>("nanosleep")(length, left);
}

// The first half of the line goes into the stream's buffer, then the pause, then the rest:
// a signal in the pause comes while the line is being written.
int puts(const char *s)
{
    const size_t len = strlen(s);
    const int ms = delay("puts-delay", len + 1);
    if (!ms)
        return real_puts(s);
    if (fwrite(s, 1, len / 2, stdout) != len / 2)
        return EOF;
    trace("puts", len + 1, "held");
    idle(ms);
    if (fwrite(s + len / 2, 1, len - len / 2, stdout) != len - len / 2 || fputc('\n', stdout) == EOF)
        return EOF;
    return 1;
}

}  // extern "C"
