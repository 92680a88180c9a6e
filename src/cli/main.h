// The command line's driver over the library's C++ face: arguments, help,
// warnings, the success line.
#pragma once

#include "base/work.h"
#include "cli/progressline.h"

#include <chrono>
#include <cstdint>

// The whole program: arguments to exit status (fatal stops end the process).
// progressDelay: how long a conversion runs before its progress line shows;
// trackBytes: the most bytes the merged track may take (smaller in a test build).
int runMidi0(int argc, char** argv, std::chrono::milliseconds progressDelay = ProgressLineDelay,
             std::uint64_t trackBytes = TrackChunkBytes);
