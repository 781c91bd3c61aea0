// Three splits, a line after each: one process becomes two, four, then eight,
// and each prints a closing line a second later. With the output redirected,
// every split copies the lines buffered so far.
#include <cstdio>
#include <unistd.h>

int main()
{
    // Parent and child carry on alike, and a failed split just leaves fewer processes.
    fork();
    puts("hee");
    fork();
    puts("ha");
    fork();
    puts("ho");

    sleep(1);
    puts("Quorl ");
    return 0;
}
