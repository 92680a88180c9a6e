#include "merge/write_merged.h"

#include "merge/gather.h"
#include "merge/merge.h"

std::uint64_t mergedEventCount(const Midi& merged)
{
    // The merged track ends with an end of track of its own.
    return keptEventCount(merged.Facts, merged.Merge->Keep) + 1;
}

Status writeMergedEvents(ByteSink& sink, const Midi& merged, MergeBy by, std::size_t batchEvents,
                         WriteProgress& progress)
{
    if (by == MergeBy::Gathering) {
        const auto gathered = [&](auto&& visit) { return forEachGatheredEvent(merged, batchEvents, visit); };
        return writeTrackEvents(sink, gathered, merged.Velocities, progress);
    }
    const auto tournament = [&merged](auto&& visit) { return forEachMergedEvent(merged, visit); };
    return writeTrackEvents(sink, tournament, merged.Velocities, progress);
}
