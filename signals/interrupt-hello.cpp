// Greets five times, one second apart, and answers every interrupt with "OUCH !"
// instead of ending.
#include <csignal>
#include <cstdio>
#include <sys/select.h>

static volatile std::sig_atomic_t fl_s = 0;

extern "C" void f([[maybe_unused]] int signum)
{
    signal(SIGINT, f);
    fl_s = 1;
}

int main()
{
    // SIGINT is let in only during the pause, which it ends; main then prints "OUCH !" itself,
    // so the line follows the greetings in the buffer and never cuts into one.
    sigset_t interrupt, open;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &open);
    sigdelset(&open, SIGINT);
    signal(SIGINT, f);

    for (int i = 0; i < 5; ++i) {
        puts(" hello ");
        // Opens the mask and sleeps in one step, so an interrupt that came during the
        // greeting ends this pause at once; f runs at most once per pause.
        const timespec second = {1, 0};
        pselect(0, nullptr, nullptr, nullptr, &second, &open);
        if (fl_s != 0) {
            fl_s = 0;
            puts("OUCH !");
        }
    }
    return 0;
}
