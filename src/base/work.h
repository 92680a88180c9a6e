// What one conversion may use of the machine, and whom it tells how far it
// got: the library's threads and progress options, resolved once by the face
// that is called. The threads layer (src/threads/plan.h) reads the threads
// and the sizes; the codec's steps (ReadMidi, WriteMidi) only the progress.
#pragma once

#include <midi0.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

// The most bytes a track chunk holds: its length field has 32 bits.
inline constexpr std::uint64_t TrackChunkBytes = 0xFFFFFFFF;

using ProgressFunction = std::function<void(const midi0::Progress&)>;
using ProgressStage = midi0::Progress::Stage;

struct Work {
    unsigned Threads = 1;      // at least 1; 1 is the calling thread alone
    ProgressFunction Progress; // empty: nobody is told
    // How the work is cut for threads: sizes a machine gains from, which the
    // tests make tiny so that every boundary is crossed. One thread is the
    // conversion that the others must equal byte for byte.
    std::size_t MinBytes = std::size_t{1} << 20; // a smaller input is converted on one thread
    std::size_t JobEvents = 0;        // events per time range; 0: chosen from the input
    std::size_t BatchEvents = 0;      // events gathered and sorted at once; 0: the default
    std::size_t ManyTracks = 0;       // tracks from which the merge gathers; 0: by the tracks playing at once
    std::size_t CheckpointEvents = 0; // events between checkpoints; 0: by the track's length
    std::size_t LongTrackBytes = 64 << 10; // tracks this long on average are found side by side by their headers
    // The most bytes a written track may take (at most TrackChunkBytes):
    // small, a small file meets the refusal of a track too long.
    std::uint64_t TrackBytes = TrackChunkBytes;
};

// The Work a conversion was read with, for the command line's test build
// that makes its sizes small.
Work& conversionWork(midi0::Conversion& conversion);

// Options::threads as a count: 0 is every CPU the machine has.
unsigned resolvedThreads(unsigned asked);

// Tells a Work's progress function how far one step got, each time done has
// passed another hundredth of the total (of 4 MiB while the total is not
// known): often enough for a display, never per event.
struct ProgressMeter {
    const ProgressFunction* Tell = nullptr;
    ProgressStage Stage = ProgressStage::Checking;
    std::uint64_t Total = 0;
    std::uint64_t Step = 0;
    std::uint64_t NextAt = std::numeric_limits<std::uint64_t>::max(); // never, with nobody to tell
};

// Tells done = 0 at once.
ProgressMeter startProgress(const Work& work, ProgressStage stage, std::uint64_t total);

void tellProgressNow(ProgressMeter& meter, std::uint64_t done);

inline void tellProgress(ProgressMeter& meter, std::uint64_t done)
{
    if (done >= meter.NextAt) [[unlikely]]
        tellProgressNow(meter, done);
}
