// Becomes the command named on its command line, keeping this process.
#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s command [argument...]\n", argv[0]);
        return 1;
    }

    execvp(argv[1], argv + 1);
    perror("exec failure ");
    return 1;
}
