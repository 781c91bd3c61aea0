// Announces itself, tells its parent with SIGUSR1 that its handler is ready,
// then waits for a SIGUSR1 of its own before it ends.
#include <csignal>
#include <cstdio>
#include <unistd.h>

static volatile std::sig_atomic_t fl_s = 0;

// Printing here is sound: SIGUSR1 is blocked except inside sigsuspend, where main does no stdio.
extern "C" void handle_sigusr1(int)
{
    fl_s = 1;
    printf("/\\/\\ Child Process %d: Received USR1\n", getpid());
}

int main()
{
    pid_t ppid = getppid();
    printf("--- Child: My PID: %d, PPID: %d\n", getpid(), ppid);

    signal(SIGUSR1, handle_sigusr1);

    // Blocked from here on, so a SIGUSR1 between testing fl_s and suspending stays pending.
    sigset_t usr1, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);

    kill(getppid(), SIGUSR1);
    puts("--- Child Waiting for SIGUSR1");

    while (fl_s == 0)
        sigsuspend(&waiting);

    puts("--- Child Finished Waiting --> exiting...");
    return 0;
}
