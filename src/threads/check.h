// The check side by side: the track chunks of an input held whole in memory
// checked by several jobs at once (runInOrder), each chunk by the codec's
// checkTrackEvents, and their facts added in track order, so that the Midi
// is exactly the one the check in file order gives.
#pragma once

#include "base/work.h"
#include "codec/bytesource.h"
#include "codec/midi.h"
#include "threads/runner.h"

#include <cstddef>
#include <cstdint>

// Checks the trackCount tracks from the reader's position into midi, taken
// in file order. False, with midi as it came, when the chunks do not line up
// or a track has a fault: the check in file order then finds the first
// fault, whose message it gives.
bool checkSideBySide(WorkerPool& pool, const ByteSource& reader, Midi& midi, std::uint16_t trackCount,
                     const Work& work, std::size_t checkpointEvery, ProgressMeter& progress);

// The check side by side of a stream, as it arrives: the calling thread reads
// it and each track chunk there whole is checked by the workers, their facts
// added in file order. Gives exactly what readTracksInOrder gives (the Midi,
// the first fault in file order and its message), reading no further ahead
// of the check than a few MiB.
[[nodiscard]] Status checkStreamSideBySide(WorkerPool& pool, ByteSource& reader, Midi& midi,
                                           std::uint16_t trackCount, const Work& work,
                                           std::size_t checkpointEvery, ProgressMeter& progress);
