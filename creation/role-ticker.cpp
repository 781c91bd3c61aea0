// Parent and child write their role straight to descriptor 1, once a second, so
// their writes interleave as they happen whatever descriptor 1 is; each then
// prints a closing line through the buffered stream.
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main()
{
    static char buffer[10];

    // Any result but 0, a failed split included, makes the parent.
    pid_t childpid = fork();
    if (childpid == 0)
        strcpy(buffer, "CHILD\n");
    else
        strcpy(buffer, "PARENT\n");

    for (int i = 0; i < 5; ++i) {
        sleep(1);
        // One write per line, so a line never splits; its result is not tested.
        [[maybe_unused]] ssize_t written = write(1, buffer, strlen(buffer));
    }

    puts("This is the end! ");
    return 0;
}
