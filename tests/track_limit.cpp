// midi0 with the most bytes its merged track may take given first
// (midi0_track_limit BYTES INPUT OUTPUT ...), for the tests of the refusal of
// a track too long for its chunk: a small file then meets it as one of more
// than 4 GiB would.
#include "cli/main.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::uint64_t trackBytes = std::strtoull(argv[1], nullptr, 10);
    argv[1] = argv[0];
    return runMidi0(argc - 1, argv + 1, ProgressLineDelay, trackBytes);
}
