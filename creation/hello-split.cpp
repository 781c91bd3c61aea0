// Greets, splits, and greets again from both processes: a greeting still in the
// output buffer at the split (output redirected) is written by both.
#include <cstdio>
#include <unistd.h>

int main()
{
    puts("Hello 1 ");

    pid_t childpid = fork();
    if (childpid == -1) {
        perror("Failed to fork\n");
        return 1;
    }

    puts("Hello 2 ");
    return 0;
}
