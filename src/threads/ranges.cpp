#include "threads/ranges.h"

#include "codec/encoder.h"
#include "merge/gather.h"
#include "merge/merge.h"
#include "threads/runner.h"

#include <algorithm>
#include <span>
#include <vector>

namespace {

// What the job of one time range gives (see EncodedRun), with the room
// of its batches. The room is kept from job to job of a slot: fresh
// memory for each would cost page faults, which the threads take in turn.
struct RangeOutput : EncodedRun {
    GatherBatch Batch;
};

template <bool MapsVelocities>
void encodeRange(const Midi& merged, std::span<const std::uint16_t> tracks, std::uint64_t from, std::uint64_t to,
                 std::size_t wanted, std::size_t expectedBytes, RangeOutput& out)
{
    out.HasFirst = false;
    out.Rest.Buffer.clear();
    // Room for about what the range holds, not twice that as growing would make.
    out.Rest.Buffer.reserve(expectedBytes);
    RangeCursors cursors = placeCursors(merged, from, tracks, true, to);
    // From one tick, as the whole merge starts: the span the slot's batch
    // ended its last range with may hold a burst of this range's events.
    out.Batch.Ticks = 1;
    WriteProgress counted; // tells nobody: progress is told in order, by the writer
    // A range's bytes stay in memory: a small chunk before them is enough.
    constexpr std::size_t RangeChunkBytes = 1 << 12;
    TrackEncoder encoder{ChunkWriter(out.Rest, counted, RangeChunkBytes), merged.Velocities, WrittenBefore{},
                         std::nullopt};
    // Encoding into memory cannot fail.
    forEachBatchBefore(cursors, merged.Merge->Keep, to, batchEvents(wanted, cursors.Tracks.size(), true), out.Batch,
                       [&](const GatherBatch& batch) {
                           std::span<const GatheredEvent> events = batch.Events;
                           if (!out.HasFirst && !events.empty()) {
                               out.HasFirst = true;
                               out.First = gatheredEvent(batch, events.front());
                               encoder.Previous = writtenBefore(&out.First);
                               events = events.subspan(1);
                           }
                           return encodeEach<MapsVelocities>(encoder, events,
                                                             [&batch](const GatheredEvent& gathered)
                                                                 __attribute__((always_inline)) {
                                                                     return gatheredEvent(batch, gathered);
                                                                 });
                       });
    (void)flushChunk(encoder.Writer);
    out.Last = encoder.Previous;
    out.Events = counted.Events + (out.HasFirst ? 1 : 0);
}

} // namespace

Status writeRanges(WorkerPool& pool, ByteSink& sink, const Midi& merged, const Work& work,
                   const std::vector<std::uint64_t>& cuts, WriteProgress& progress)
{
    const std::size_t jobs = cuts.size() + 1;
    // Ranges written ahead wait in memory: one more than the threads, and no
    // more than a quarter of them.
    std::vector<RangeOutput> outputs(
        std::clamp<std::size_t>(jobs / 4, std::min<std::size_t>(jobs, 2), std::size_t{work.Threads} + 1));
    const bool maps = merged.Velocities != identityVelocities();
    // An event takes about three bytes, a few more with the payloads; merged
    // from thousands of tracks, fewer keep their running status, so the
    // output outgrows the input, and ranges differ. Room short of a range's
    // bytes is doubled, and room never written to costs no memory: half as
    // much again as the input's share leaves few ranges to grow.
    const std::size_t expectedBytes = static_cast<std::size_t>(merged.Bytes.Size / jobs + merged.Bytes.Size / jobs / 2);
    WrittenBefore before;
    const std::vector<std::uint16_t>& tracks = merged.Merge->Joining;
    const auto encode = [&](std::size_t job, std::size_t slot) {
        const std::uint64_t from = job == 0 ? 0 : cuts[job - 1];
        const std::uint64_t to = job < cuts.size() ? cuts[job] : EndOfTime;
        if (maps)
            encodeRange<true>(merged, tracks, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
        else
            encodeRange<false>(merged, tracks, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
    };
    const auto take = [&](std::size_t, std::size_t slot) -> Status {
        const RangeOutput& out = outputs[slot];
        if (Status failed = writeRun(sink, out, before, merged.Velocities))
            return failed;
        progress.Events += out.Events;
        tellProgress(progress.Meter, progress.Events);
        return std::nullopt;
    };
    // The calling thread writes: from three CPUs on, the ranges take the
    // others, so that no worker competes with the writer for a CPU.
    const unsigned workers = work.Threads > 2 ? work.Threads - 1 : work.Threads;
    if (Status failed = runInOrder(pool, workers, jobs, outputs.size(), encode, take))
        return failed;
    return writeStitched(sink, makeEndOfTrack(endOfTrackTime(merged, before.Time)), before, merged.Velocities);
}
