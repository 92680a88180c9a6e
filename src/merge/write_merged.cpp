#include "merge/write_merged.h"

#include "merge/gather.h"
#include "merge/merge.h"

std::uint64_t mergedEventCount(const Midi& merged)
{
    // The merged track ends with an end of track of its own.
    return keptEventCount(merged.Facts, merged.Merge->Keep) + 1;
}

Status writeMergedEvents(ByteSink& sink, const Midi& merged, std::size_t batchEvents, WriteProgress& progress)
{
    // Each batch is in memory whole and in order: encoded in one loop.
    const auto encode = [&](TrackEncoder& encoder, auto maps) {
        constexpr bool MapsVelocities = decltype(maps)::value;
        const bool all = forEachMergedBatch(merged, batchEvents, [&encoder](const GatherBatch& batch) {
            return encodeEach<MapsVelocities>(encoder, batch.Events, [&batch](const GatheredEvent& gathered)
                                                  __attribute__((always_inline)) {
                                                      return gatheredEvent(batch, gathered);
                                                  });
        });
        // The last written event's time is the last event's (0 when none was).
        return all && encodeNext<MapsVelocities>(encoder,
                                                 makeEndOfTrack(endOfTrackTime(merged, encoder.Previous.Time)));
    };
    return writeTrack(sink, encode, merged.Velocities, progress);
}
