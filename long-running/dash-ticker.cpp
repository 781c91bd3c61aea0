// Prints three dashes every second, never ending the line, until a signal ends it.
#include <cstdio>
#include <unistd.h>

int main()
{
    for (;;) {
        printf("---");
        // No newline ever comes, so without this the dashes would wait in the buffer.
        fflush(stdout);
        sleep(1);
    }
}
