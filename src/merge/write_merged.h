// The merged track written on one thread, by either merge: the tournament
// of the tracks playing (merge.h) or the gathering of batches (gather.h).
// Both give the same events in the same order; which one is faster depends
// on how many tracks play at once, and the plan (src/threads/plan.h)
// chooses.
#pragma once

#include "base/error.h"
#include "codec/bytesink.h"
#include "codec/encoder.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>

enum class MergeBy { Tournament, Gathering };

// The events of the merged track, its end of track included: what
// WriteMidi's progress counts to.
std::uint64_t mergedEventCount(const Midi& merged);

// The merged track's events, its end of track last, into sink; batchEvents:
// the gathering's events a batch (0: its own choice).
[[nodiscard]] Status writeMergedEvents(ByteSink& sink, const Midi& merged, MergeBy by, std::size_t batchEvents,
                                       WriteProgress& progress);
