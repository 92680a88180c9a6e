#include "cli/fatal.h"
#include "cli/main.h"

#include <cerrno>
#include <fcntl.h>
#include <new>

// A standard stream closed by the caller would be taken by the next open, so
// the input or the output file would receive the success or the log line.
// Each closed one is held on /dev/null first (open takes the lowest free number).
static void holdClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

int main(int argc, char** argv)
{
    holdClosedStandardStreams();
    try {
        return runMidi0(argc, argv);
    } catch (const std::bad_alloc&) {
        // A file too large for this machine's memory still ends with one log line.
        fatalStop("out of memory");
    }
}
