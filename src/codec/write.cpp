#include "codec/write.h"

#include "merge/merge.h"
#include "threads/crew.h"
#include "codec/encoder.h"
#include "codec/parse.h"
#include "merge/gather.h"
#include "threads/runner.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::array<std::uint8_t, 4> bigEndian(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The low width bytes of value, most significant first.
Status writeBigEndian(ByteSink& writer, std::uint32_t value, std::size_t width)
{
    const std::array<std::uint8_t, 4> bytes = bigEndian(value);
    return writeBytes(writer, std::span<const std::uint8_t>(bytes).last(width));
}

// The refusal of a track longer than its chunk's length field can say.
Error trackTooLong(std::string_view track, std::uint64_t bytes, std::uint64_t most)
{
    return Error{std::string(track) + " is " + std::to_string(bytes) + " bytes, more than the " +
                     std::to_string(most) + " a track chunk can hold",
                 true};
}

// A track chunk: tag, length, events (body writes them into the sink it is
// given). The length precedes the events: where the sink can overwrite, it is
// filled in once they are written; elsewhere (a pipe) the track is encoded in
// memory first. A track longer than most bytes (a chunk's length field holds
// 32 bits) is refused, named as track: from the byte that passes most, its
// events are counted but neither written nor kept, and the refusal gives
// their whole length.
template <class Body>
Status writeTrack(ByteSink& writer, std::string_view track, std::uint64_t most, Body&& body)
{
    most = std::min(most, TrackChunkBytes);
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    if (!canRewrite(writer)) {
        ByteSink encoded;
        encoded.Limit = most;
        if (Status failed = body(encoded))
            return failed;
        if (encoded.Passed > 0)
            return trackTooLong(track, sinkPosition(encoded), most);
        if (Status failed = writeBigEndian(writer, static_cast<std::uint32_t>(encoded.Buffer.size()), 4))
            return failed;
        return writeBytes(writer, encoded.Buffer);
    }
    const std::uint64_t lengthAt = sinkPosition(writer);
    if (Status failed = writeBigEndian(writer, 0, 4))
        return failed;
    const std::uint64_t limit = writer.Limit;
    writer.Limit = lengthAt + 4 + most;
    Status failed = body(writer);
    writer.Limit = limit;
    if (failed)
        return failed;
    const std::uint64_t length = sinkPosition(writer) - lengthAt - 4;
    if (writer.Passed > 0)
        return trackTooLong(track, length, most);
    return patchBytes(writer, lengthAt, bigEndian(static_cast<std::uint32_t>(length)));
}

// What the job of one time range gives (see EncodedRun), with the room
// of its batches. The room is kept from job to job of a slot: fresh
// memory for each would cost page faults, which the threads take in turn.
struct RangeOutput : EncodedRun {
    GatherBatch Batch;
};

template <bool MapsVelocities>
void encodeRange(const Midi& merged, std::span<const std::uint32_t> byTrack, std::uint64_t from, std::uint64_t to,
                 std::size_t wanted, std::size_t expectedBytes, RangeOutput& out)
{
    out.HasFirst = false;
    out.Rest.Buffer.clear();
    // Room for about what the range holds, not twice that as growing would make.
    out.Rest.Buffer.reserve(expectedBytes);
    RangeCursors cursors = placeCursors(merged, from, byTrack);
    // From one tick, as the whole merge starts: the span the slot's batch
    // ended its last range with may hold a burst of this range's events.
    out.Batch.Span = 1;
    WriteProgress counted; // tells nobody: progress is told in order, by the writer
    // A range's bytes stay in memory: a small chunk before them is enough.
    constexpr std::size_t RangeChunkBytes = 1 << 12;
    TrackEncoder encoder{ChunkWriter(out.Rest, counted, RangeChunkBytes), merged.Velocities, WrittenBefore{},
                         std::nullopt};
    // Encoding into memory cannot fail.
    forEachEventBefore(cursors, merged.Merge->Keep, to, batchEvents(wanted, cursors.Cursors.size(), true), out.Batch,
                       [&](const MidiEvent& event) __attribute__((always_inline)) {
                           if (out.HasFirst) [[likely]]
                               return encodeNext<MapsVelocities>(encoder, event);
                           out.HasFirst = true;
                           out.First = event;
                           encoder.Previous = writtenBefore(&event);
                           return true;
                       });
    (void)flushChunk(encoder.Writer);
    out.Last = encoder.Previous;
    out.Events = counted.Events + (out.HasFirst ? 1 : 0);
}

// The merged track's events on several threads: time ranges merged and
// encoded side by side, written in order, each range's first event stitched
// to the range before; then the end of track.
Status writeRanges(ByteSink& sink, const Midi& merged, const Work& work, const std::vector<std::uint64_t>& cuts,
                   WriteProgress& progress)
{
    const std::size_t jobs = cuts.size() + 1;
    // Ranges written ahead wait in memory: one more than the threads, and no
    // more than a quarter of them.
    std::vector<RangeOutput> outputs(
        std::clamp<std::size_t>(jobs / 4, std::min<std::size_t>(jobs, 2), std::size_t{work.Threads} + 1));
    const bool maps = merged.Velocities != identityVelocities();
    // An event takes about three bytes, a few more with the payloads; merged
    // from thousands of tracks, fewer keep their running status (4096 tracks
    // playing at once: 63 MB out of 54), and ranges differ. Room short of a
    // range's bytes is doubled, and room never written to costs no memory:
    // with an eighth more than the input's share, that file peaked at 1.81
    // bytes per input byte, with a quarter 1.71, with a half (or twice) 1.68.
    const std::size_t expectedBytes = static_cast<std::size_t>(merged.Bytes.Size / jobs + merged.Bytes.Size / jobs / 2);
    WrittenBefore before;
    // Every range places a cursor on the same tracks: their order is made once.
    const std::vector<std::uint32_t> byTrack = joiningTracks(merged);
    const auto encode = [&](std::size_t job, std::size_t slot) {
        const std::uint64_t from = job == 0 ? 0 : cuts[job - 1];
        const std::uint64_t to = job < cuts.size() ? cuts[job] : EndOfTime;
        if (maps)
            encodeRange<true>(merged, byTrack, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
        else
            encodeRange<false>(merged, byTrack, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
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
    // others (one fewer job worker was a tenth faster on 8 and 15 CPUs).
    const unsigned workers = work.Threads > 2 ? work.Threads - 1 : work.Threads;
    if (Status failed = runInOrder(workers, jobs, outputs.size(), encode, take))
        return failed;
    return writeStitched(sink, makeEndOfTrack(endOfTrackTime(merged, before.Time)), before, merged.Velocities);
}

// The ranges a merge is cut into for threads, or none when it is written on
// one thread: a small file, or too few events a track for the cursors'
// placing at each range to pay.
std::vector<std::uint64_t> threadedCuts(const Midi& merged, const Work& work)
{
    if (work.Threads < 2 || merged.Bytes.Size < work.MinBytes || merged.Facts.CheckpointStarts.empty())
        return {};
    const std::uint64_t events = inputEventCount(merged.Facts);
    const std::uint64_t perJob = rangeEvents(merged.Merge->Starts.size(), work);
    // Several ranges a thread even out their differences.
    const std::uint64_t jobs =
        std::min<std::uint64_t>(events / perJob, work.JobEvents ? events : 8 * std::uint64_t{work.Threads});
    return jobs < 2 ? std::vector<std::uint64_t>{} : rangeCuts(merged, static_cast<std::size_t>(jobs));
}

// From this many tracks playing at once, most of all tracks, the merge
// gathers and sorts batches instead of playing a tournament per event: the
// tournament's cursors no longer fit the cache, and each event would miss it.
// (A file of many short tracks, each joining late and leaving soon, keeps
// the tournament, which only holds the tracks playing.)
constexpr std::size_t ManyTracks = 256;

bool manyTracksAtOnce(const Midi& merged, std::size_t many)
{
    const FileFacts& facts = merged.Facts;
    const std::uint64_t atOnce = facts.TrackSpans / std::max<std::uint64_t>(facts.LatestLastTime, 1);
    return atOnce >= many && 4 * atOnce >= merged.Merge->Starts.size();
}

constexpr std::string_view MergedTrack = "the merged track";

Status writeMergedTrack(ByteSink& writer, const Midi& midi, const Work& work, WriteProgress& progress)
{
    const bool gathers = work.ManyTracks ? midi.Merge->Starts.size() >= work.ManyTracks
                                              : manyTracksAtOnce(midi, ManyTracks);
    if (gathers && work.Threads > 1 && midi.Bytes.Size >= work.MinBytes)
        return writeTrack(writer, MergedTrack, work.TrackBytes,
                          [&](ByteSink& sink) { return writeByCrew(sink, midi, work, progress); });
    const std::vector<std::uint64_t> cuts = threadedCuts(midi, work);
    if (!cuts.empty())
        return writeTrack(writer, MergedTrack, work.TrackBytes,
                          [&](ByteSink& sink) { return writeRanges(sink, midi, work, cuts, progress); });
    if (gathers) {
        const auto gathered = [&](auto&& visit) { return forEachGatheredEvent(midi, work.BatchEvents, visit); };
        return writeTrack(writer, MergedTrack, work.TrackBytes, [&](ByteSink& sink) {
            return writeTrackEvents(sink, gathered, midi.Velocities, progress);
        });
    }
    const auto merged = [&midi](auto&& visit) { return forEachMergedEvent(midi, visit); };
    return writeTrack(writer, MergedTrack, work.TrackBytes,
                      [&](ByteSink& sink) { return writeTrackEvents(sink, merged, midi.Velocities, progress); });
}

} // namespace

std::uint8_t* writeVarInt(std::uint8_t* out, std::uint32_t value)
{
    return encodeVarInt(out, value);
}

std::uint8_t* writeMetaEvent(std::uint8_t* out, const MidiEvent& event)
{
    return encodeMetaEvent(out, event);
}

std::uint8_t* writeEvent(std::uint8_t* out, const MidiEvent& event, const MidiEvent* prevEvent)
{
    return encodeEvent(out, event, event.SecondParam, writtenBefore(prevEvent));
}

std::uint8_t* stitchEvent(std::uint8_t* out, const MidiEvent& event, WrittenBefore before,
                          const VelocityMap& velocities)
{
    const std::uint8_t secondParam =
        event.EventType == MidiOn ? velocities[event.Channel & 0x0F][event.SecondParam & 0x7F] : event.SecondParam;
    return encodeEvent(out, event, secondParam, before);
}

Status WriteMidi(ByteSink& writer, const Midi& midi, const Work& work)
{
    // The merged track ends with an end of track of its own.
    const std::uint64_t events =
        midi.Merge ? keptEventCount(midi.Facts, midi.Merge->Keep) + 1 : inputEventCount(midi.Facts);
    WriteProgress progress{startProgress(work, ProgressStage::Converting, events)};
    const std::uint16_t trackCount = midi.Merge ? 1 : static_cast<std::uint16_t>(midi.Tracks.size());
    if (Status failed = writeBigEndian(writer, MidiHeader, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, 6, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.Type, 2))
        return failed;
    if (Status failed = writeBigEndian(writer, trackCount, 2))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.TicksPerQuarter, 2))
        return failed;
    if (midi.Merge) {
        if (Status failed = writeMergedTrack(writer, midi, work, progress))
            return failed;
    } else {
        for (std::size_t number = 0; number < midi.Tracks.size(); ++number) {
            const Track& track = midi.Tracks[number];
            const auto asRead = [&midi, &track](auto&& visit) {
                TrackEvents events = trackEvents(midi, track);
                MidiEvent event;
                while (nextEvent(events, event))
                    if (!visit(event))
                        return false;
                return true;
            };
            const std::string name = "track " + std::to_string(number + 1);
            if (Status failed = writeTrack(writer, name, work.TrackBytes, [&](ByteSink& sink) {
                    return writeTrackEvents(sink, asRead, midi.Velocities, progress);
                }))
                return failed;
        }
    }
    return flushSink(writer);
}
