// The merged track written on one thread: the merge (merge/gather.h) encoded
// as it goes.
#pragma once

#include "base/error.h"
#include "codec/bytesink.h"
#include "codec/encoder.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>

// The events of the merged track, its end of track included: what
// WriteMidi's progress counts to.
std::uint64_t mergedEventCount(const Midi& merged);

// The merged track's events, its end of track last, into sink; batchEvents:
// the merge's events a batch (0: its own choice).
[[nodiscard]] Status writeMergedEvents(ByteSink& sink, const Midi& merged, std::size_t batchEvents,
                                       WriteProgress& progress);
