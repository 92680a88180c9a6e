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
    const auto merge = [&](auto&& visit) { return forEachMergedEvent(merged, batchEvents, visit); };
    return writeTrackEvents(sink, merge, merged.Velocities, progress);
}
