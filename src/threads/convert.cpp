/*
 * Reads, sorts and writes a Midi, asking the plan at each stage whether to use several threads.
 * The read gathers tracks, facts and checkpoints; the sort works on the tracks those facts list as
 * going back in time; the write merges only when the Midi has a Merge set. A failure at any stage
 * is returned at once as an error.
 */
#include "threads/convert.h"

#include "codec/parse.h"
#include "codec/write.h"
#include "merge/sorted_track.h"
#include "merge/write_merged.h"
#include "threads/check.h"
#include "threads/crew.h"
#include "threads/plan.h"
#include "threads/ranges.h"
#include "threads/runner.h"

#include <algorithm>
#include <utility>

Result<Midi> ReadMidiOnThreads(ByteSource& reader, const Work& work, WorkerPool* pool)
{
    PoolHold hold(pool);
    ProgressMeter progress = startChecking(reader, work);
    Midi midi;
    Result<std::uint16_t> trackCount = readMidiHeader(reader, midi);
    if (!trackCount.ok())
        return trackCount.error();
    // Several threads need checkpoints to split the merge by time.
    const std::size_t checkpointEvery = checkpointsFor(reader, trackCount.value(), work);
    const std::uint16_t tracks = trackCount.value();
    // The stream check goes back to file order by itself, so its error is final. checkSideBySide
    // only gives false, having cleared tracks and facts and left the reader at the first track, so
    // the check in file order can start afresh.
    if (checksStreamSideBySide(reader, tracks, work)) {
        if (Status failed = checkStreamSideBySide(hold.pool(), reader, midi, tracks, work, checkpointEvery, progress))
            return *failed;
    } else if (!(checksSideBySide(reader, tracks, work) &&
                 checkSideBySide(hold.pool(), reader, midi, tracks, work, checkpointEvery, progress))) {
        if (Status failed = readTracksInOrder(reader, midi, tracks, checkpointEvery, progress))
            return *failed;
    }
    return finishReading(reader, std::move(midi), checkpointEvery);
}

Result<std::vector<SortedTrack>> SortKeptTracksOnThreads(const Midi& midi, const KeepList& keep, const Work& work,
                                                          WorkerPool* pool)
{
    if (!sortsSideBySide(midi, work))
        return sortKeptTracks(midi, keep);
    PoolHold hold(pool);
    const std::vector<std::uint16_t>& tracks = midi.Facts.TimesGoBack;
    // Sized before any job runs: each job fills just its own element, so the jobs need no lock and
    // the results keep the order of TimesGoBack.
    std::vector<SortedTrack> sorted(tracks.size());
    // A room a slot: a slot's jobs run one after another.
    std::vector<SortRoom> rooms(std::min<std::size_t>(work.Threads, tracks.size()));
    const auto sort = [&](std::size_t job, std::size_t slot) {
        sorted[job] = sortKeptEvents(midi, tracks[job], keep, rooms[slot]);
    };
    // Nothing is left to take, as the jobs put their results in place; taking still frees the
    // slot, and with it the room, for a later job.
    const auto take = [](std::size_t, std::size_t) -> Status { return std::nullopt; };
    if (Status failed = runInOrder(hold.pool(), work.Threads, tracks.size(), rooms.size(), sort, take))
        return *failed;
    return sorted;
}

Status WriteMidiOnThreads(ByteSink& writer, const Midi& midi, const Work& work, WorkerPool* pool)
{
    if (!midi.Merge)
        return WriteMidi(writer, midi, work);
    PoolHold hold(pool);
    const auto merge = [&](ByteSink& sink, WriteProgress& progress) -> Status {
        const MergeChoice choice = chooseMerge(midi, work);
        switch (choice.Path) {
        // Needs at least two threads: writeByCrew keeps the calling thread for writing and divides
        // by the number of the others. If the crew cannot run, it merges on the calling thread
        // itself.
        case MergePath::Crew: return writeByCrew(hold.pool(), sink, midi, work, progress);
        case MergePath::TimeRanges: return writeRanges(hold.pool(), sink, midi, work, choice.Cuts, progress);
        case MergePath::OneThread: break;
        }
        return writeMergedEvents(sink, midi, work.BatchEvents, progress);
    };
    return WriteMidi(writer, midi, work, MergedTrackWriter{mergedEventCount(midi), merge});
}
