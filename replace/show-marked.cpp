// Shows a file through cat with numbered lines, visible tabs and marked line ends.
#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "Usage: %s file \n", argv[0]);
        return 1;
    }

    // "--" keeps a name that begins with a dash a file name; a lone "-" is still standard input.
    execlp("cat", "cat", "-T", "-n", "-E", "--", argv[1], static_cast<char *>(nullptr));
    perror("exec failure.. ");
    return 1;
}
