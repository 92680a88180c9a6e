// peak_rss REPORT [--address-space-kb N] PROGRAM [ARG...]: runs PROGRAM with
// the given arguments and this process's standard streams, writes its peak
// resident set size in kilobytes to the file REPORT, and exits with its exit
// status (128 + the signal number when a signal ended it). With the option,
// PROGRAM's address space is limited to N kilobytes, so that even an
// allocation it never touches (and so never makes resident) fails.
//
// A test cannot measure the program itself: a child forked from the test
// process starts with the test's own resident pages counted, and exec keeps
// that peak. Forked from this small process instead, the program's peak is
// its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int program = 2;
    rlim_t addressSpace = RLIM_INFINITY;
    if (argc > 3 && std::strcmp(argv[2], "--address-space-kb") == 0) {
        addressSpace = std::strtoull(argv[3], nullptr, 10) * 1024;
        program = 4;
    }
    if (argc <= program) {
        std::fprintf(stderr, "usage: peak_rss REPORT [--address-space-kb N] PROGRAM [ARG...]\n");
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 126;
    if (pid == 0) {
        const rlimit limit{addressSpace, addressSpace};
        if (addressSpace != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(126);
        execv(argv[program], argv + program);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 126;
    std::FILE* report = std::fopen(argv[1], "w");
    if (!report)
        return 126;
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
