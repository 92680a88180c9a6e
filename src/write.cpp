#include "write.h"

#include "cleanup.h"
#include "parse.h"
#include "ranges.h"
#include "runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace {

// Large enough that a big file costs few writes; its pages are touched only
// as far as a small file's output reaches.
constexpr std::size_t ChunkBytes = 1 << 16;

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

// Encoded events gather in one reused chunk, handed to the sink each time it
// fills: a large track never sits in memory a second time, encoded.
// The chunk holds char8_t, which unlike unsigned char aliases nothing else:
// storing an encoded byte then cannot, for all the compiler knows, change the
// merge's state, which it may keep in registers. The bytes are handed on as
// unsigned char, which may read any object.
// Events written so far, told each time a chunk is handed on.
struct WriteProgress {
    ProgressMeter Meter;
    std::uint64_t Events = 0;
};

struct ChunkWriter {
    ChunkWriter(ByteSink& sink, WriteProgress& progress, std::size_t size = ChunkBytes)
        : Sink(sink), Progress(progress), Size(size)
    {
    }
    ByteSink& Sink;
    WriteProgress& Progress;
    const std::size_t Size;
    std::unique_ptr<char8_t[]> Chunk{new char8_t[Size]}; // left unset: every byte is written before it is read
    char8_t* Out = Chunk.get();
    char8_t* const End = Chunk.get() + Size;
};

std::span<const std::uint8_t> asBytes(const char8_t* begin, const char8_t* end)
{
    return {reinterpret_cast<const std::uint8_t*>(begin), static_cast<std::size_t>(end - begin)};
}

Status flushChunk(ChunkWriter& writer)
{
    const std::span<const std::uint8_t> encoded = asBytes(writer.Chunk.get(), writer.Out);
    writer.Out = writer.Chunk.get();
    tellProgress(writer.Progress.Meter, writer.Progress.Events);
    return writeBytes(writer.Sink, encoded);
}

// The encoders of writeVarInt, writeMetaEvent and writeEvent, for the
// caller's bytes and for the chunk's.
template <class Byte>
[[gnu::always_inline]] inline Byte* encodeVarInt(Byte* out, std::uint32_t value)
{
    // Seven bits per byte, most significant group first; bit 7 marks every byte but the last.
    if (value < 0x80) {
        *out++ = static_cast<Byte>(value);
        return out;
    }
    int shift = 28;
    while ((value >> shift) == 0)
        shift -= 7;
    for (; shift > 0; shift -= 7)
        *out++ = static_cast<Byte>(0x80 | ((value >> shift) & 0x7F));
    *out++ = static_cast<Byte>(value & 0x7F);
    return out;
}

template <class Byte>
Byte* encodeMetaEvent(Byte* out, const MidiEvent& event)
{
    const std::span<const std::uint8_t> payload = event.Metadata;
    if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        // Sysex and escape carry a one-byte length; FirstParam is not consulted.
        *out++ = static_cast<Byte>((Metadata << 4) | event.Channel);
        *out++ = static_cast<Byte>(payload.size() & 0xFFu);
    } else {
        *out++ = static_cast<Byte>(0xFF);
        *out++ = static_cast<Byte>(event.FirstParam);
        out = encodeVarInt(out, static_cast<std::uint32_t>(payload.size()));
    }
    if (!payload.empty())
        std::memcpy(out, payload.data(), payload.size());
    return out + payload.size();
}


// The encoder of writeEvent, inline where each event of a track goes through it.
// Running status: the status byte is left out when the event before, of any
// class, had the same class and channel; so after a meta or sysex event a
// channel event always carries its status.
template <class Byte>
[[gnu::always_inline]] inline Byte* encodeEvent(Byte* out, const MidiEvent& event, std::uint8_t secondParam,
                                               WrittenBefore before)
{
    // Modulo 2^32: an event earlier than its predecessor wraps around.
    out = encodeVarInt(out, event.AbsoluteTime - before.Time);
    if (event.EventType == Metadata)
        return encodeMetaEvent(out, event);
    // Each byte is stored, and the pointer moves past it only when it
    // belongs (the room holds them all): running status comes and goes from
    // event to event, and a branch on it would often be guessed wrong.
    const unsigned status = statusByte(event);
    const bool twoDataBytes = bytesForEvent(event.EventType) == 2;
    *out = static_cast<Byte>(status);
    out += status == before.Status ? 0 : 1;
    *out++ = static_cast<Byte>(event.FirstParam);
    *out = static_cast<Byte>(secondParam);
    out += twoDataBytes ? 1 : 0;
    return out;
}

// An event whose encoding may not fit what is left of the chunk: flushes
// first, and encodes a payload longer than a chunk on its own.
[[gnu::noinline]] Status putLargeEvent(ChunkWriter& writer, const MidiEvent& event,
                                       std::uint8_t secondParam, WrittenBefore prev)
{
    const std::size_t bound = MaxEventHeadBytes + event.Metadata.size();
    if (Status failed = flushChunk(writer))
        return failed;
    if (bound <= writer.Size) {
        writer.Out = encodeEvent(writer.Out, event, secondParam, prev);
        return std::nullopt;
    }
    std::vector<char8_t> large(bound);
    const char8_t* const end = encodeEvent(large.data(), event, secondParam, prev);
    return writeBytes(writer.Sink, asBytes(large.data(), end));
}

// Encodes one event after another into the chunk, with the velocity map
// applied to note-ons; the first failing write is kept and stops the track.
struct TrackEncoder {
    ChunkWriter Writer;
    const VelocityMap& Velocities;
    WrittenBefore Previous;
    Status Failed;
};

template <bool MapsVelocities>
[[gnu::always_inline]] inline bool encodeNext(TrackEncoder& encoder, const MidiEvent& event)
{
    // Fields are read one by one: event was just stored field by field, and
    // reading it whole would wait for those stores to land.
    std::uint8_t secondParam = event.SecondParam;
    if constexpr (MapsVelocities) {
        // Looked up for every event and chosen without a branch: note-ons
        // and other events alternate too irregularly for a guess.
        const std::uint8_t mapped = encoder.Velocities[event.Channel & 0x0F][event.SecondParam & 0x7F];
        secondParam = event.EventType == MidiOn ? mapped : event.SecondParam;
    }
    ChunkWriter& writer = encoder.Writer;
    if (static_cast<std::size_t>(writer.End - writer.Out) >= MaxEventHeadBytes + event.Metadata.size()) [[likely]] {
        writer.Out = encodeEvent(writer.Out, event, secondParam, encoder.Previous);
    } else if (Status failed = putLargeEvent(writer, event, secondParam, encoder.Previous)) {
        encoder.Failed = std::move(failed);
        return false;
    }
    encoder.Previous = writtenBefore(&event);
    ++writer.Progress.Events;
    return true;
}

template <bool MapsVelocities, class ForEach>
Status encodeTrackEvents(ByteSink& sink, ForEach& forEach, const VelocityMap& velocities, WriteProgress& progress)
{
    TrackEncoder encoder{ChunkWriter(sink, progress), velocities, WrittenBefore{}, std::nullopt};
    if (!forEach([&encoder](const MidiEvent& event)
                     __attribute__((always_inline)) { return encodeNext<MapsVelocities>(encoder, event); }))
        return std::move(encoder.Failed);
    return flushChunk(encoder.Writer);
}

// forEach(visit) calls visit with each event of the track in order. Without
// --max or settings the map changes nothing, and the encoder leaves it out.
template <class ForEach>
Status writeTrackEvents(ByteSink& sink, ForEach& forEach, const VelocityMap& velocities, WriteProgress& progress)
{
    if (velocities == identityVelocities())
        return encodeTrackEvents<false>(sink, forEach, velocities, progress);
    return encodeTrackEvents<true>(sink, forEach, velocities, progress);
}

// A track chunk: tag, length, events (body writes them into the sink it is
// given). The length precedes the events: where the sink can overwrite, it is
// filled in once they are written; elsewhere (a pipe) the track is encoded in
// memory first. The length field holds 32 bits; a longer track's length
// wraps, as it would in any writer of this format.
template <class Body>
Status writeTrack(ByteSink& writer, Body&& body)
{
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    if (!canRewrite(writer)) {
        ByteSink encoded;
        if (Status failed = body(encoded))
            return failed;
        if (Status failed = writeBigEndian(writer, static_cast<std::uint32_t>(encoded.Buffer.size()), 4))
            return failed;
        return writeBytes(writer, encoded.Buffer);
    }
    const std::uint64_t lengthAt = sinkPosition(writer);
    if (Status failed = writeBigEndian(writer, 0, 4))
        return failed;
    if (Status failed = body(writer))
        return failed;
    const auto length = static_cast<std::uint32_t>(sinkPosition(writer) - lengthAt - 4);
    return patchBytes(writer, lengthAt, bigEndian(length));
}

// What the job of one time range gives: its first event as it is, for the
// writer to encode after the range before (stitchEvent), and the others
// encoded after it. The room is kept from job to job of a slot: fresh
// memory for each would cost page faults, which the threads take in turn.
struct RangeOutput {
    bool HasFirst = false;
    MidiEvent First;
    ByteSink Rest;
    WrittenBefore Last; // after the range's last event
    std::uint64_t Events = 0;
    GatherBatch Batch;
};

template <bool MapsVelocities>
void encodeRange(const Midi& merged, std::uint64_t from, std::uint64_t to, std::size_t wanted,
                 std::size_t expectedBytes, RangeOutput& out)
{
    out.HasFirst = false;
    out.Rest.Buffer.clear();
    // Room for about what the range holds, not twice that as growing would make.
    out.Rest.Buffer.reserve(expectedBytes);
    RangeCursors cursors = placeCursors(merged, from);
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

Status writeStitched(ByteSink& sink, const MidiEvent& event, WrittenBefore before, const VelocityMap& velocities)
{
    std::vector<std::uint8_t> bytes(MaxEventHeadBytes + event.Metadata.size());
    const std::uint8_t* const end = stitchEvent(bytes.data(), event, before, velocities);
    return writeBytes(sink, std::span<const std::uint8_t>(bytes.data(), end));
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
    const auto encode = [&](std::size_t job, std::size_t slot) {
        const std::uint64_t from = job == 0 ? 0 : cuts[job - 1];
        const std::uint64_t to = job < cuts.size() ? cuts[job] : EndOfTime;
        if (maps)
            encodeRange<true>(merged, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
        else
            encodeRange<false>(merged, from, to, work.BatchEvents, expectedBytes, outputs[slot]);
    };
    const auto take = [&](std::size_t, std::size_t slot) -> Status {
        RangeOutput& out = outputs[slot];
        if (!out.HasFirst)
            return std::nullopt;
        if (Status failed = writeStitched(sink, out.First, before, merged.Velocities))
            return failed;
        before = out.Last;
        progress.Events += out.Events;
        tellProgress(progress.Meter, progress.Events);
        return writeBytes(sink, out.Rest.Buffer);
    };
    if (Status failed = runInOrder(work.Threads, jobs, outputs.size(), encode, take))
        return failed;
    return writeStitched(sink, makeEndOfTrack(endOfTrackTime(merged, before.Time)), before, merged.Velocities);
}

// Many tracks playing at once, on several threads: the merge goes batch by
// batch as on one thread, but a crew makes each batch together, in two
// steps of tasks taken by whichever worker is free. First each group of
// consecutive tracks has its kept events before the batch's end gathered
// and put in order of the top byte of their keys. In merge order the batch
// is then byte after byte, each byte's events group after group, sorted
// stably by time within the byte. Then the batch is cut into shares of
// whole bytes, each share's events copied together, sorted and encoded
// after the event before the share (the latest of the byte before, found
// among the groups' events). The calling thread writes a batch's shares in
// order while the crew makes the next. No cursor is placed twice, and no
// time range waits to be written.
struct BatchWindow {
    std::uint64_t Base = NoMoreEvents; // NoMoreEvents: no batch is left
    std::uint64_t End = 0;
    unsigned Bits = 0;  // of the keys
    unsigned Shift = 0; // of the byte the groups put their events in order by
};

BatchWindow batchWindow(std::uint64_t base, std::uint64_t span, std::uint64_t endBy = EndOfTime)
{
    if (base >= EndOfTime)
        return {};
    BatchWindow window{base, std::min({EndOfTime, base + span, std::max(endBy, base + 1)})};
    window.Bits = static_cast<unsigned>(std::bit_width(window.End - 1 - base));
    window.Shift = window.Bits > 8 ? window.Bits - 8 : 0;
    return window;
}

constexpr std::size_t Bytes = 256; // values of the byte the groups' events are put in order by

struct CrewBatches {
    CrewBatches(const Midi& merged, std::size_t workers, std::size_t groups, std::size_t wanted)
        : Merged(merged), Keep(merged.Merge->Keep), Wanted(wanted), Groups(groups), Shares(groups),
          ByTrack(joiningTracks(merged)), Cursors(groups), Gathered(groups), Counts(groups),
          SegmentAt(Bytes * groups + 1), SourceAt(Bytes * groups), Scratch(workers), Rooms(workers)
    {
        Encoded[0].resize(Shares);
        Encoded[1].resize(Shares);
    }
    const Midi& Merged;
    const KeepList& Keep;
    const std::size_t Wanted; // events a batch holds, about
    const std::size_t Groups; // of tracks
    const std::size_t Shares; // of a batch, encoded apart
    const std::vector<std::uint32_t> ByTrack;
    std::vector<std::size_t> GroupFirst; // each group's first place in ByTrack, then the end
    std::vector<RangeCursors> Cursors;   // each group's
    std::vector<GatherBatch> Gathered;   // each group's events of the batch
    std::vector<std::array<std::size_t, Bytes>> Counts; // each group's events by the byte at Shift
    // Each (byte, group) in merge order, at byte * Groups + group: where its
    // events start in the batch, then the batch's total; and in the group's.
    std::vector<std::size_t> SegmentAt;
    std::vector<std::size_t> SourceAt;
    std::vector<std::size_t> ShareFirst; // each share's first event in merge order, then the total
    std::vector<std::size_t> ShareByte;  // with Shift, each share's first byte, then Bytes
    std::vector<GatherBatch> Scratch;    // each worker's, for a share's events
    std::vector<std::vector<GatheredEvent>> Rooms; // each worker's, for putting a group's events in order
    std::array<std::vector<RangeOutput>, 2> Encoded; // each share's, for batches in turn
    std::atomic<std::size_t> NextTask{0};
    BatchWindow Window;
    BatchWindow NextWindow;
    std::uint64_t Span = 1;
    unsigned CountShift = 0; // of the buckets the groups count their cursors' next times by
    std::uint64_t Batch = 0; // the batch the crew is making
    WrittenBefore Written;   // the writer's: after what it wrote
    std::atomic<bool> Stop{false};
    std::atomic<bool> OutOfMemory{false};
    std::atomic<std::uint64_t> Published{0}; // batches made << 1, | 1 once no more follow
    std::atomic<std::uint64_t> WrittenBatches{0};
};

constexpr std::uint64_t AllWritten = ~std::uint64_t{0} >> 1;

// Runs step(task) for tasks 0..count-1 as the crew takes them; out of
// memory, the crew stops.
template <class Step>
void takeTasks(CrewBatches& crew, std::size_t count, Step&& step)
{
    try {
        for (std::size_t task = crew.NextTask.fetch_add(1, std::memory_order_relaxed); task < count;
             task = crew.NextTask.fetch_add(1, std::memory_order_relaxed))
            if (!crew.Stop.load(std::memory_order_relaxed))
                step(task);
    } catch (const std::bad_alloc&) {
        crew.OutOfMemory = true;
        crew.Stop = true;
    }
}

// Groups of consecutive tracks of about equal bytes.
void groupTracks(CrewBatches& crew)
{
    std::vector<std::uint64_t> before{0};
    for (const std::uint32_t entry : crew.ByTrack) {
        const Track& track = crew.Merged.Tracks[entry & 0xFFFF];
        before.push_back(before.back() + (track.End - track.Begin));
    }
    crew.GroupFirst.assign(1, 0);
    for (std::size_t group = 1; group < crew.Groups; ++group) {
        const std::uint64_t share = before.back() / crew.Groups * group;
        const auto from = before.begin() + static_cast<std::ptrdiff_t>(crew.GroupFirst.back());
        crew.GroupFirst.push_back(static_cast<std::size_t>(std::lower_bound(from, before.end() - 1, share) - before.begin()));
    }
    crew.GroupFirst.push_back(crew.ByTrack.size());
}

std::uint64_t firstOfAll(const CrewBatches& crew)
{
    std::uint64_t first = NoMoreEvents;
    for (const RangeCursors& cursors : crew.Cursors)
        first = std::min(first, cursors.First);
    return first;
}

void placeGroup(CrewBatches& crew, std::size_t group)
{
    const std::span<const std::uint32_t> tracks(crew.ByTrack);
    const std::size_t first = crew.GroupFirst[group];
    crew.Cursors[group] = placeCursors(crew.Merged, 0, tracks.subspan(first, crew.GroupFirst[group + 1] - first));
}

// A batch of one time goes as on one thread: the groups in order, stopping
// at a track's end once twice the wanted events are in (see gatherBatch).
void gatherOneTime(CrewBatches& crew)
{
    const BatchWindow& window = crew.Window;
    const std::size_t limit = 2 * crew.Wanted;
    std::size_t gathered = 0;
    for (std::size_t group = 0; group < crew.Groups; ++group) {
        GatherBatch& batch = crew.Gathered[group];
        batch.Counted = false;
        if (gathered >= limit) {
            batch.Events.clear();
            batch.Payloads.clear();
        } else {
            gatherGroup(crew.Cursors[group], crew.Keep, window.Base, window.End, limit - gathered, batch);
            gathered += batch.Events.size();
        }
        crew.Counts[group].fill(0);
        crew.Counts[group][0] = batch.Events.size();
    }
}

void gatherGroupTask(CrewBatches& crew, std::size_t group, std::vector<GatheredEvent>& room)
{
    const BatchWindow& window = crew.Window;
    GatherBatch& batch = crew.Gathered[group];
    // Only where more cursors than the wanted events can take part.
    batch.Counted = crew.ByTrack.size() > crew.Wanted;
    batch.CountShift = crew.CountShift;
    gatherGroup(crew.Cursors[group], crew.Keep, window.Base, window.End, std::numeric_limits<std::size_t>::max(), batch);
    // The worker's room takes the events in order, and the group's old room
    // is the worker's for its next group: a group holds one.
    crew.Counts[group] = partitionByDigit(batch.Events, room, window.Shift);
}

// Between gathering and the shares, on one thread: where everything goes,
// and the next batch's window.
void planBatch(CrewBatches& crew)
{
    const std::size_t groups = crew.Groups;
    std::size_t at = 0;
    std::vector<std::size_t>& segmentAt = crew.SegmentAt;
    for (std::size_t group = 0; group < groups; ++group) {
        std::size_t source = 0;
        for (std::size_t digit = 0; digit < Bytes; ++digit) {
            crew.SourceAt[digit * groups + group] = source;
            source += crew.Counts[group][digit];
        }
    }
    for (std::size_t digit = 0; digit < Bytes; ++digit)
        for (std::size_t group = 0; group < groups; ++group) {
            segmentAt[digit * groups + group] = at;
            at += crew.Counts[group][digit];
        }
    const std::size_t total = at;
    segmentAt[Bytes * groups] = total;
    crew.ShareFirst.assign(1, 0);
    crew.ShareByte.assign(1, 0);
    if (crew.Window.Shift == 0) {
        // Each group's events are in order already: shares of equal events.
        for (std::size_t share = 1; share <= crew.Shares; ++share)
            crew.ShareFirst.push_back(total * share / crew.Shares);
    } else {
        // Shares of whole bytes, of about equal events.
        for (std::size_t digit = 1; digit < Bytes && crew.ShareByte.size() < crew.Shares; ++digit)
            if (segmentAt[digit * groups] * crew.Shares >= total * crew.ShareByte.size()) {
                crew.ShareByte.push_back(digit);
                crew.ShareFirst.push_back(segmentAt[digit * groups]);
            }
        while (crew.ShareByte.size() <= crew.Shares) {
            crew.ShareByte.push_back(Bytes);
            crew.ShareFirst.push_back(total);
        }
    }
    // As on one thread: shrunk at once to what would have held about the
    // wanted events, grown slowly; and ended before the time by which more
    // than the wanted events' worth of cursors have their next event (each
    // gives one at least), as the groups counted them: grown over a sparse
    // stretch, a span may reach far into a burst (65535 tracks playing at
    // once had batches of six times the events wanted).
    if (total > 2 * crew.Wanted)
        crew.Span = std::max<std::uint64_t>(1, crew.Span * crew.Wanted / total);
    else if (total < crew.Wanted / 2 && crew.Span < EndOfTime)
        crew.Span *= 2;
    std::uint64_t endBy = EndOfTime;
    if (crew.Gathered.front().Counted) {
        std::size_t below = 0;
        for (std::size_t bucket = 0; bucket < crew.Gathered.front().NextCounts.size() && endBy == EndOfTime; ++bucket) {
            for (const GatherBatch& batch : crew.Gathered)
                below += batch.NextCounts[bucket];
            if (below > crew.Wanted)
                endBy = crew.Window.End + (std::uint64_t{bucket} << crew.CountShift);
        }
    }
    crew.NextWindow = batchWindow(firstOfAll(crew), crew.Span, endBy);
    crew.CountShift = static_cast<unsigned>(std::bit_width(4 * crew.Span / Bytes));
}

// The segment (byte * Groups + group) that holds the event at position in
// merge order.
std::size_t segmentOf(const CrewBatches& crew, std::size_t position)
{
    const auto after = std::upper_bound(crew.SegmentAt.begin(), crew.SegmentAt.end() - 1, position);
    return static_cast<std::size_t>(after - crew.SegmentAt.begin()) - 1;
}

// Calls visit(batch, event) with the events of merge positions [from, to)
// where the groups' events are in merge order already (Shift 0).
template <class Visit>
void forEachInOrder(const CrewBatches& crew, std::size_t from, std::size_t to, Visit&& visit)
{
    for (std::size_t segment = segmentOf(crew, from); from < to; ++segment) {
        const std::size_t end = std::min(to, crew.SegmentAt[segment + 1]);
        const GatherBatch& batch = crew.Gathered[segment % crew.Groups];
        const GatheredEvent* events = batch.Events.data() + crew.SourceAt[segment];
        for (std::size_t event = from - crew.SegmentAt[segment]; from < end; ++from, ++event)
            visit(batch, events[event]);
    }
}

// The events of the share's bytes into scratch, sorted by time, with the
// payloads they name. Where the bytes leave a few bits below them, byte by
// byte by those bits: one pass over the events; otherwise copied and sorted.
void sortShare(const CrewBatches& crew, std::size_t share, GatherBatch& scratch)
{
    scratch.Base = crew.Window.Base;
    scratch.Events.clear();
    scratch.Payloads.clear();
    const unsigned lowBits = crew.Window.Shift;
    const std::uint32_t mask = (std::uint32_t{1} << lowBits) - 1;
    const auto copied = [&](const GatherBatch& batch, const GatheredEvent& event) {
        GatheredEvent copy = event;
        if (copy.EventType == Metadata) {
            copy.Payload = static_cast<std::uint32_t>(scratch.Payloads.size());
            scratch.Payloads.push_back(batch.Payloads[event.Payload]);
        }
        return copy;
    };
    const auto forEachOfByte = [&](std::size_t digit, auto&& visit) {
        for (std::size_t group = 0; group < crew.Groups; ++group) {
            const GatherBatch& batch = crew.Gathered[group];
            const GatheredEvent* events = batch.Events.data() + crew.SourceAt[digit * crew.Groups + group];
            for (std::size_t event = 0; event < crew.Counts[group][digit]; ++event)
                visit(batch, events[event]);
        }
    };
    for (std::size_t digit = crew.ShareByte[share]; digit < crew.ShareByte[share + 1]; ++digit) {
        if (lowBits > 8) {
            forEachOfByte(digit, [&](const GatherBatch& batch, const GatheredEvent& event) {
                scratch.Events.push_back(copied(batch, event));
            });
            continue;
        }
        std::array<std::size_t, 256> begins{};
        forEachOfByte(digit, [&](const GatherBatch&, const GatheredEvent& event) { ++begins[event.Key & mask]; });
        std::size_t at = scratch.Events.size();
        for (std::size_t low = 0; low <= mask; ++low)
            at += std::exchange(begins[low], at);
        scratch.Events.resize(at);
        forEachOfByte(digit, [&](const GatherBatch& batch, const GatheredEvent& event) {
            scratch.Events[begins[event.Key & mask]++] = copied(batch, event);
        });
    }
    if (lowBits > 8)
        sortRun(scratch.Events, scratch.Room, crew.Window.Bits);
}

// Encodes the share's events but the first, which the writer stitches to
// the share before (see writeRanges).
template <bool MapsVelocities>
void encodeShare(CrewBatches& crew, std::size_t share, GatherBatch& scratch)
{
    const std::size_t from = crew.ShareFirst[share];
    const std::size_t to = crew.ShareFirst[share + 1];
    RangeOutput& out = crew.Encoded[crew.Batch & 1][share];
    out.HasFirst = false;
    out.Rest.Buffer.clear();
    out.Events = to - from;
    if (from == to)
        return;
    // Room for the share's bytes at once (an event takes three or four, a
    // meta event more): grown, the room would be copied, and the copy
    // kept as well.
    out.Rest.Buffer.reserve(4 * (to - from));
    WriteProgress counted; // tells nobody: the writer tells
    constexpr std::size_t ShareChunkBytes = 1 << 12;
    TrackEncoder encoder{ChunkWriter(out.Rest, counted, ShareChunkBytes), crew.Merged.Velocities, WrittenBefore{},
                         std::nullopt};
    const auto visit = [&](const GatherBatch& batch, const GatheredEvent& gathered) {
        const MidiEvent event = gatheredEvent(batch, gathered);
        if (out.HasFirst) [[likely]] {
            encodeNext<MapsVelocities>(encoder, event);
            return;
        }
        out.HasFirst = true;
        out.First = event;
        encoder.Previous = writtenBefore(&event);
    };
    if (crew.Window.Shift == 0) {
        forEachInOrder(crew, from, to, visit);
    } else {
        sortShare(crew, share, scratch);
        for (const GatheredEvent& gathered : scratch.Events)
            visit(scratch, gathered);
    }
    (void)flushChunk(encoder.Writer); // into memory: cannot fail
    out.Last = encoder.Previous;
}

// After the shares, on one thread: the batch is handed to the writer.
void publishBatch(CrewBatches& crew)
{
    const bool stopped = crew.Stop.load();
    ++crew.Batch;
    // Stopped, the batch may be unmade: it is not handed on, and the crew
    // leaves together.
    crew.Window = stopped ? BatchWindow{} : crew.NextWindow;
    crew.Published.store((crew.Batch - (stopped ? 1 : 0)) << 1 | (crew.Window.Base == NoMoreEvents ? 1 : 0));
    crew.Published.notify_all();
    crew.NextTask = 0;
}

// A batch's shares wait for the writer to be done with their room, two
// batches back.
void waitForRoom(const CrewBatches& crew)
{
    const std::uint64_t needed = crew.Batch >= 2 ? crew.Batch - 1 : 0;
    for (std::uint64_t written = crew.WrittenBatches.load(); written < needed; written = crew.WrittenBatches.load())
        crew.WrittenBatches.wait(written);
}

template <bool MapsVelocities>
void crewWorker(CrewBatches& crew, std::size_t worker, Meeting& meeting)
{
    takeTasks(crew, crew.Groups, [&](std::size_t group) { placeGroup(crew, group); });
    meet(meeting, [&] {
        crew.Window = crew.Stop.load() ? BatchWindow{} : batchWindow(firstOfAll(crew), crew.Span);
        if (crew.Window.Base == NoMoreEvents) {
            crew.Published.store(1);
            crew.Published.notify_all();
        }
        crew.NextTask = 0;
    });
    // Window changes only between steps, so every worker sees the same.
    while (crew.Window.Base != NoMoreEvents) {
        if (crew.Window.End - crew.Window.Base == 1)
            takeTasks(crew, 1, [&](std::size_t) { gatherOneTime(crew); });
        else
            takeTasks(crew, crew.Groups,
                      [&](std::size_t group) { gatherGroupTask(crew, group, crew.Rooms[worker]); });
        meet(meeting, [&] {
            crew.NextTask = 0;
            try {
                if (!crew.Stop.load())
                    planBatch(crew);
            } catch (const std::bad_alloc&) {
                crew.OutOfMemory = true;
                crew.Stop = true;
            }
        });
        waitForRoom(crew);
        takeTasks(crew, crew.Shares,
                  [&](std::size_t share) { encodeShare<MapsVelocities>(crew, share, crew.Scratch[worker]); });
        meet(meeting, [&] { publishBatch(crew); });
    }
}

// The calling thread's part: each batch's shares written in order as the
// crew hands them on, each share's first event stitched to the share
// before. A failing write stops the crew.
Status writeCrewBatches(ByteSink& sink, CrewBatches& crew, WriteProgress& progress)
{
    const auto stopCrew = [&] {
        crew.Stop = true;
        crew.WrittenBatches.store(AllWritten);
        crew.WrittenBatches.notify_all();
    };
    try {
        for (std::uint64_t batch = 0;; ++batch) {
            std::uint64_t published = crew.Published.load();
            while ((published >> 1) <= batch && (published & 1) == 0) {
                crew.Published.wait(published);
                published = crew.Published.load();
            }
            if ((published >> 1) <= batch)
                return std::nullopt;
            for (const RangeOutput& share : crew.Encoded[batch & 1]) {
                if (!share.HasFirst)
                    continue;
                Status failed = writeStitched(sink, share.First, crew.Written, crew.Merged.Velocities);
                if (!failed)
                    failed = writeBytes(sink, share.Rest.Buffer);
                if (failed) {
                    stopCrew();
                    return failed;
                }
                crew.Written = share.Last;
                progress.Events += share.Events;
            }
            tellProgress(progress.Meter, progress.Events);
            crew.WrittenBatches.store(batch + 1);
            crew.WrittenBatches.notify_all();
        }
    } catch (const std::bad_alloc&) {
        stopCrew();
        return Error{"out of memory"};
    }
}

// Events a batch made together holds: enough that the steps' meetings cost
// little beside it, and no more than its share of the input's size, as
// each event gathered takes a dozen bytes, some of them more than once.
std::size_t crewBatchEvents(std::size_t wanted, std::size_t inputBytes)
{
    return wanted ? wanted : std::clamp<std::size_t>(inputBytes / 256, 1 << 15, 1 << 17);
}

// The merged track's events by batches made together (CrewBatches), then the
// end of track; on one thread if no other can be started.
Status writeByCrew(ByteSink& sink, const Midi& merged, const Work& work, WriteProgress& progress)
{
    const std::size_t tracks = merged.Merge->Starts.size();
    // The calling thread writes: the crew takes the other CPUs.
    const unsigned workers = work.Threads - 1;
    // A few groups a worker, so that one held up by the system leaves its
    // tasks to the others, of at most about 1024 tracks: with 65535 tracks
    // playing at once, four groups a worker took 1.5 bytes of memory per
    // input byte less than one (2.9 against 4.4), two 0.4 less; with 4096,
    // two a worker were as fast as one and four 7 % slower.
    const std::size_t groups = std::min<std::size_t>(
        std::size_t{workers} * std::clamp<std::size_t>(tracks / (std::size_t{workers} << 10), 2, 4),
        std::max<std::size_t>(tracks, 1));
    CrewBatches crew(merged, workers, groups, crewBatchEvents(work.BatchEvents, merged.Bytes.Size));
    groupTracks(crew);
    const bool maps = merged.Velocities != identityVelocities();
    const CrewRun run = runCrew(
        workers,
        [&](std::size_t worker, Meeting& meeting) {
            if (maps)
                crewWorker<true>(crew, worker, meeting);
            else
                crewWorker<false>(crew, worker, meeting);
        },
        [&] { return writeCrewBatches(sink, crew, progress); });
    if (!run.Ran) {
        const auto gathered = [&](auto&& visit) { return forEachGatheredEvent(merged, work.BatchEvents, visit); };
        return writeTrackEvents(sink, gathered, merged.Velocities, progress);
    }
    if (run.Failed)
        return run.Failed;
    if (crew.OutOfMemory)
        return Error{"out of memory"};
    return writeStitched(sink, makeEndOfTrack(endOfTrackTime(merged, crew.Written.Time)), crew.Written,
                         merged.Velocities);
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

Status writeMergedTrack(ByteSink& writer, const Midi& midi, const Work& work, WriteProgress& progress)
{
    const bool gathers = work.ManyTracks ? midi.Merge->Starts.size() >= work.ManyTracks
                                              : manyTracksAtOnce(midi, ManyTracks);
    if (gathers && work.Threads > 1 && midi.Bytes.Size >= work.MinBytes)
        return writeTrack(writer, [&](ByteSink& sink) { return writeByCrew(sink, midi, work, progress); });
    const std::vector<std::uint64_t> cuts = threadedCuts(midi, work);
    if (!cuts.empty())
        return writeTrack(writer, [&](ByteSink& sink) { return writeRanges(sink, midi, work, cuts, progress); });
    if (gathers) {
        const auto gathered = [&](auto&& visit) { return forEachGatheredEvent(midi, work.BatchEvents, visit); };
        return writeTrack(writer,
                          [&](ByteSink& sink) { return writeTrackEvents(sink, gathered, midi.Velocities, progress); });
    }
    const auto merged = [&midi](auto&& visit) { return forEachMergedEvent(midi, visit); };
    return writeTrack(writer,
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
        for (const Track& track : midi.Tracks) {
            const auto asRead = [&midi, &track](auto&& visit) {
                TrackEvents events = trackEvents(midi, track);
                MidiEvent event;
                while (nextEvent(events, event))
                    if (!visit(event))
                        return false;
                return true;
            };
            if (Status failed = writeTrack(writer, [&](ByteSink& sink) {
                    return writeTrackEvents(sink, asRead, midi.Velocities, progress);
                }))
                return failed;
        }
    }
    return flushSink(writer);
}
