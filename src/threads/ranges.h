// The merge by time ranges, on several threads: the merged track cut by time
// into ranges of about equal events (the plan's cuts), each merged by
// gathering from cursors placed at its start (from the check's checkpoints)
// and encoded side by side, and written in order by the calling thread, each
// range's first event stitched to the range before: the one-thread bytes.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/encoder.h"
#include "codec/midi.h"
#include "threads/runner.h"

#include <cstdint>
#include <vector>

// The merged track's events, then its end of track, into sink.
[[nodiscard]] Status writeRanges(WorkerPool& pool, ByteSink& sink, const Midi& merged, const Work& work,
                                 const std::vector<std::uint64_t>& cuts, WriteProgress& progress);
