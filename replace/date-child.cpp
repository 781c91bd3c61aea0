// Splits: the child announces itself and becomes date, the parent waits for it
// and reports how it ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork failed");
        return 1;
    }

    if (pid == 0) {
        char *buff[2];
        buff[0] = static_cast<char *>(malloc(12));
        // Without the block there is no argument vector: end as when date cannot start.
        if (buff[0] == nullptr)
            return 5;
        strcpy(buff[0], "date");
        puts(buff[0]);
        buff[1] = nullptr;
        printf("I am the child process %d ", getpid());
        puts("and will be replaced by 'date'");
        execvp("date", buff);
        // A normal end, so the lines still buffered are written.
        return 5;
    }

    printf("Hello I am in parent process %d with child %d\n", getpid(), pid);
    int status = 0;
    if (wait(&status) != pid) {
        perror("wait");
        return 1;
    }
    // A child ended by a signal has no exit code to show.
    if (WIFSIGNALED(status))
        printf("Child terminated by signal %d\n", WTERMSIG(status));
    else
        printf("Child terminated with exit code %d\n", status >> 8);
    return 0;
}
