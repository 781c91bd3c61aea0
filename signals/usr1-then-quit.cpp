// A parent that sends SIGUSR1, then SIGQUIT, three seconds apart, to its spinning
// child, which reports each; the parent ends three seconds later without waiting.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Both handlers print from signal context. That is sound only because the flow they
// interrupt is the spin loop, which does no output: the child holds both signals
// while it prints its first line, and each handler holds the other one's signal.

extern "C" void handler(int)
{
    signal(SIGUSR1, handler);
    sigset_t quit;  // the mask set on entry is restored on return
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigprocmask(SIG_BLOCK, &quit, nullptr);
    puts("CHILD: I have received a SIGUSR1");
}

extern "C" void sigquit(int)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    puts("CHILD: My DADDY has just Killed me!!!");
    exit(0);
}

int main()
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }

    if (pid == 0) {
        sigset_t both, before;
        sigemptyset(&both);
        sigaddset(&both, SIGUSR1);
        sigaddset(&both, SIGQUIT);
        sigprocmask(SIG_BLOCK, &both, &before);
        signal(SIGUSR1, handler);
        signal(SIGQUIT, sigquit);
        puts("\nCHILD: I am about to start looping here..");
        sigprocmask(SIG_SETMASK, &before, nullptr);

        // The volatile access is a side effect, so the compiler may not drop this endless loop.
        volatile unsigned spins = 0;
        for (;;)
            spins = spins + 1;
    }

    puts("\nPARENT: I am in parent process now...");
    sleep(3);
    puts("\nPARENT: sending SIGUSR1\n");
    kill(pid, SIGUSR1);
    sleep(3);
    puts("\nPARENT: sending SIGQUIT\n");
    kill(pid, SIGQUIT);
    sleep(3);
    return 0;
}
