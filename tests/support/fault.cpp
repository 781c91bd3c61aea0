// Preloaded into a program under test to make chosen calls fail for real.
// PROCTEST_FAULTS is a comma list of  call[=ERRNO][@SIZE]:
//   fork=EAGAIN        every fork fails with EAGAIN
//   exec=ENOENT        every call of the exec family fails (or name one: execvp, execl, ...)
//   malloc=ENOMEM@12   malloc of exactly 12 bytes fails; without @SIZE every malloc fails
// PROCTEST_TRACE names a file to which each fork, exec, malloc and free is logged, one line each.
// Only C library calls: the library must not bring a C++ runtime into the program.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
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

void trace(const char *what, size_t size, bool failed)
{
    const char *path = getenv("PROCTEST_TRACE");
    if (!path)
        return;
    char line[96];
    int n = snprintf(line, sizeof line, "%d %s %zu%s\n", getpid(), what, size, failed ? " failed" : "");
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

bool fails(const char *call, size_t size = 0)
{
    int error = 0;
    bool f = rule_for(call, size, &error);
    trace(call, size, f);
    if (f)
        errno = error;
    return f;
}

template <class F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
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
    return next<pid_t (*)(void)>("fork")();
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
        trace("free", 0, false);
    __libc_free(p);
}

}  // extern "C"
