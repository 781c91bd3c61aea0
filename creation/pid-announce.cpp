// Splits once; parent and child each print their role and their own process ID.
#include <cstdio>
#include <unistd.h>

int main()
{
    pid_t childpid = fork();
    if (childpid == -1) {
        perror("Failed to fork\n");
        return 1;
    }

    // The conversion to unsigned long keeps the sign (modulo 2^64); IDs are positive anyway.
    if (childpid == 0)
        printf("I am the child process  with ID: %lu \n", static_cast<unsigned long>(getpid()));
    else
        printf("I am the parent process with ID: %lu \n", static_cast<unsigned long>(getpid()));

    return 0;
}
