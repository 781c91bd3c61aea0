// Starts ./rendezvous-child, waits until it reports with SIGUSR1 that its
// handler is in place, answers five seconds later and reports how it ended.
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

static volatile std::sig_atomic_t fl_s = 0;

extern "C" void handle_sigusr1(int)
{
    fl_s = 1;
}

// Only wakes the readiness wait, so a child that ends unready cannot leave us suspended.
extern "C" void handle_sigchld(int)
{
}

int main()
{
    // Installed and blocked before the split: the readiness signal can neither be
    // lost to the default action nor slip in between testing fl_s and suspending.
    signal(SIGUSR1, handle_sigusr1);
    signal(SIGCHLD, handle_sigchld);
    sigset_t blocked, original;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &original);

    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return 1;
    }

    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &original, nullptr);
        execl("./rendezvous-child", "rendezvous-child", static_cast<char *>(nullptr));
        perror("exec");
        return 1;
    }

    printf("+++ Parent: My PID: %d\n", getpid());
    puts("+++ Parent: Waiting for my child to set its signal handler...");

    sigset_t waiting = original;
    sigdelset(&waiting, SIGUSR1);
    sigdelset(&waiting, SIGCHLD);
    bool ready = false;
    for (;;) {
        if (fl_s != 0) {
            ready = true;
            break;
        }
        // WNOWAIT leaves the ended child for the wait below.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        sigsuspend(&waiting);
    }

    if (ready) {
        // SIGCHLD stays blocked: a child that ends now must not cut the sleep short.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_UNBLOCK, &usr1, nullptr);

        puts("+++ Parent: My child has set its signal handler...");
        puts("+++ Parent: Sleeping");
        sleep(5);
        puts("+++ Parent: Finished Sleeping. Sending Signal USR1 to my child...");
        kill(pid, SIGUSR1);
    }

    int status = 0;
    if (wait(&status) != pid) {
        perror("wait");
        return 1;
    }
    if ((status & 0xff) != 0)
        printf("+++ Parent: Child Exited due to signal: %d\n", status & 0x7f);
    else
        printf("+++ Parent: Child Exited Normally: %d\n", status >> 8);

    return ready ? 0 : 1;
}
