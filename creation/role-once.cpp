// Parent and child each write a whole 20-byte buffer, zero bytes included,
// straight to descriptor 1.
#include <cstring>
#include <unistd.h>

int main()
{
    static char bufferA[20];
    static char bufferB[20];

    // Any result but 0, a failed split included, makes the parent.
    pid_t childpid = fork();
    if (childpid == 0) {
        strcpy(bufferA, "In Child Process \n");
        // All of it: the zero bytes after the text are part of the output.
        [[maybe_unused]] ssize_t written = write(1, bufferA, sizeof bufferA);
    } else {
        strcpy(bufferB, "In Parent Process \n");
        [[maybe_unused]] ssize_t written = write(1, bufferB, sizeof bufferB);
    }

    return 0;
}
