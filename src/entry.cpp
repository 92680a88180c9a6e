#include "fatal.h"
#include "main.h"

#include <new>

int main(int argc, char** argv)
{
    try {
        return runMidi0(argc, argv);
    } catch (const std::bad_alloc&) {
        // A file too large for this machine's memory still ends with one log line.
        fatalStop("out of memory");
    }
}
