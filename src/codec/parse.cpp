#include "codec/parse.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

Error formatError(const char* format, std::uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    return Error{text};
}

// Notes the facts of a class-15 event of kind (its channel nibble) that the
// conversion needs later; true for an end of track.
bool noteMetaFacts(FileFacts& facts, std::uint8_t kind, std::uint8_t firstParam, std::uint32_t time)
{
    if (kind == MetaChannel) {
        ++facts.Counts.Meta[firstParam];
        if (firstParam == MetaEnd) {
            facts.LatestEndOfTrack = std::max(facts.LatestEndOfTrack, time);
            return true;
        }
    } else if (kind == SysExChannel) {
        ++facts.Counts.SysEx[firstParam];
    } else {
        ++facts.Counts.Escape[firstParam];
    }
    return false;
}

// Where the check of one track stands.
struct TrackCheck {
    std::uint32_t TrackLength = 0;
    std::uint32_t BytesRead = 0; // wraps modulo 2^32, as the chunk length it is compared with
    RunningState Previous;
    bool TimesGoBack = false;
    std::size_t AfterEndOfTrack = 0; // where the latest end of track ends in the bytes (0: none)
    // Where checkpoints go (nullptr: none are noted), every Interval events.
    std::vector<Checkpoint>* Checkpoints = nullptr;
    std::size_t Interval = 0;
    std::size_t UntilCheckpoint = 0; // events before the next one
};

// Where a run of a track's check stands, between two events, and why it
// stopped.
enum class RunStop : std::uint8_t {
    ChunkDone,  // the bytes read reach the chunk's length
    Fault,      // an event does not decode
    Class15,    // after a meta, sysex or escape event
    Checkpoint, // before an event that gets a checkpoint
};

struct CheckRun {
    const std::uint8_t* Next = nullptr;
    // The times summed without wrapping: an event's time is below the one
    // before exactly where the sum passes a multiple of 2^32.
    std::uint64_t Clock = 0;
    std::uint64_t ChannelEvents = 0;
    std::size_t UntilCheckpoint = 0; // events before the next one
    std::uint32_t BytesRead = 0;     // wraps modulo 2^32, as the chunk length it is compared with
    std::uint8_t Status = 0;         // the running status
    std::uint8_t Loudest = 0;        // note-on velocity
    RunStop Stop = RunStop::ChunkDone;
    EventFault Fault = EventFault::None;
    std::uint8_t Kind = 0; // of the class-15 event it stopped after: its channel nibble
    std::uint8_t Type = 0; // and first parameter
};

// Checks events one after another from run.Next, the bulk of every file,
// until one of the reasons to stop. The run is read into locals once and
// written back once, and none of the check's records is in reach here: the
// loop keeps its state in registers, and the rare events go back to the
// caller.
template <bool NotesCheckpoints>
[[gnu::always_inline]] inline void checkRun(CheckRun& run, const std::uint8_t* const end,
                                            const std::uint32_t trackLength)
{
    const std::uint8_t* next = run.Next;
    // The bytes read, modulo 2^32, are where next is from origin.
    const std::uintptr_t origin = reinterpret_cast<std::uintptr_t>(next) - run.BytesRead;
    std::uint64_t clock = run.Clock;
    std::uint8_t status = run.Status;
    std::uint64_t channelEvents = run.ChannelEvents;
    std::uint8_t loudest = run.Loudest;
    std::size_t untilCheckpoint = run.UntilCheckpoint;
    RunStop stop = RunStop::ChunkDone;
    EventFault fault = EventFault::None;
    MidiEvent event; // every field is set by each decoding
    while (static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(next) - origin) < trackLength) {
        if constexpr (NotesCheckpoints) {
            if (--untilCheckpoint == 0) [[unlikely]] {
                stop = RunStop::Checkpoint;
                break;
            }
        }
        RunningState running{static_cast<std::uint32_t>(clock), status};
        fault = decodeEvent(next, end, running, event);
        if (fault != EventFault::None) [[unlikely]] {
            stop = RunStop::Fault;
            break;
        }
        clock += event.AbsoluteTime - static_cast<std::uint32_t>(clock);
        status = running.Status;
        if (event.EventType == MetaOrSysEx) [[unlikely]] {
            stop = RunStop::Class15;
            run.Kind = event.Channel;
            run.Type = event.FirstParam;
            break;
        }
        ++channelEvents;
        // Without a branch: note-ons and other events alternate irregularly.
        loudest = std::max(loudest, event.EventType == MidiOn ? event.SecondParam : std::uint8_t{0});
    }
    run.Next = next;
    run.Clock = clock;
    run.Status = status;
    run.ChannelEvents = channelEvents;
    run.Loudest = loudest;
    run.UntilCheckpoint = untilCheckpoint;
    run.BytesRead = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(next) - origin);
    run.Stop = stop;
    run.Fault = fault;
}

// Checks the track's events as far as the bytes there reach: the one loop
// every event of a file goes through, in runs between its rare events. Gives
// the fault that stopped it, or None once the chunk is done.
template <bool NotesCheckpoints>
EventFault checkEventsThere(ByteSource& reader, TrackCheck& check, FileFacts& facts)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    const std::uint8_t* const end = data + reader.Bytes.Size;
    CheckRun run;
    run.Next = data + reader.Pos;
    run.Clock = check.Previous.Time;
    run.Status = check.Previous.Status;
    run.BytesRead = check.BytesRead;
    run.Loudest = facts.LoudestNoteOn;
    run.UntilCheckpoint = check.UntilCheckpoint;
    for (;;) {
        checkRun<NotesCheckpoints>(run, end, check.TrackLength);
        if (run.Stop == RunStop::Class15) {
            if (noteMetaFacts(facts, run.Kind, run.Type, static_cast<std::uint32_t>(run.Clock))) {
                check.AfterEndOfTrack = static_cast<std::size_t>(run.Next - data);
                // Most chunks end with their end of track: no run to start.
                if (run.BytesRead >= check.TrackLength)
                    break;
            }
        } else if (run.Stop == RunStop::Checkpoint) {
            check.Checkpoints->push_back({static_cast<std::size_t>(run.Next - data),
                                          static_cast<std::uint32_t>(run.Clock), run.Status});
            // The run counts the event down again.
            run.UntilCheckpoint = check.Interval + 1;
        } else {
            break;
        }
    }
    reader.Pos = static_cast<std::size_t>(run.Next - data);
    facts.Counts.Channel += run.ChannelEvents;
    facts.LoudestNoteOn = run.Loudest;
    check.BytesRead = run.BytesRead;
    check.Previous = {static_cast<std::uint32_t>(run.Clock), run.Status};
    check.TimesGoBack |= (run.Clock >> 32) != 0;
    check.UntilCheckpoint = run.UntilCheckpoint;
    return run.Fault;
}

// A track chunk's tag and length, read one after the other as far as the
// input reaches.
Result<std::uint32_t> readChunkHeader(ByteSource& reader)
{
    Result<std::uint32_t> tag = readUint32(reader);
    if (!tag.ok())
        return tag.error();
    if (tag.value() != TrackHeader)
        return Error{"Invalid track header"};
    return readUint32(reader);
}

// Runs step (a decoding at the reader's position, which moves the position
// past what it decodes) until it gives no fault, reading more each time the
// bytes there end inside what it decodes and the input has more; otherwise
// the fault stands, as its error.
template <class Step>
[[gnu::always_inline]] inline Status decodeReadingMore(ByteSource& reader, Step&& step)
{
    for (;;) {
        const EventFault fault = step();
        if (fault == EventFault::None)
            return std::nullopt;
        if (!isCutShort(fault) || reader.Exhausted || !reader.Read)
            return faultError(fault);
        Result<std::size_t> there = fillTo(reader, bytesThere(reader) + 1);
        if (!there.ok())
            return there.error();
    }
}

} // namespace

Error faultError(EventFault fault)
{
    switch (fault) {
    case EventFault::EndOfInput: return Error{"EOF"};
    case EventFault::PayloadCutShort: return Error{"Could not read data"};
    case EventFault::RunningWithoutPrevious: return Error{"Running event with no previous midi event"};
    case EventFault::InvalidStatus: return Error{"Invalid metadata chunk"};
    case EventFault::DataHighBit: return Error{"Data had high bit set"};
    case EventFault::None: break;
    }
    return Error{""};
}

Class15Body decodeClass15(const std::uint8_t* next, const std::uint8_t* end, std::uint8_t kind,
                          std::uint8_t firstByte)
{
    Class15Body body;
    const auto failed = [&body](EventFault fault) {
        body.Fault = fault;
        return body;
    };
    body.FirstParam = firstByte;
    std::uint32_t payloadLength;
    if (kind == MetaChannel) {
        if (!decodeVarInt(next, end, payloadLength))
            return failed(EventFault::EndOfInput);
    } else if (kind == SysExChannel || kind == EscapeChannel) {
        --next;
        if (!decodeVarInt(next, end, payloadLength))
            return failed(EventFault::EndOfInput);
        body.FirstParam = sysExFirstParam(payloadLength);
    } else {
        return failed(EventFault::InvalidStatus);
    }
    if (payloadLength > 0) {
        const auto there = static_cast<std::size_t>(end - next);
        if (there == 0)
            return failed(EventFault::EndOfInput);
        if (there < payloadLength)
            return failed(EventFault::PayloadCutShort);
        body.Payload = {next, payloadLength};
        next += payloadLength;
    }
    body.Next = next;
    return body;
}

TrackEvents trackEvents(const Midi& midi, const Track& track)
{
    const std::span<const std::uint8_t> bytes = eventBytes(midi, track);
    TrackEvents events;
    events.Next = bytes.data();
    events.End = bytes.data() + bytes.size();
    return events;
}

Result<VarInt> readVarInt(ByteSource& reader)
{
    VarInt result;
    const Status failed = decodeReadingMore(reader, [&] {
        const std::uint8_t* const start = reader.Bytes.Data + reader.Pos;
        const std::uint8_t* next = start;
        if (!decodeVarInt(next, reader.Bytes.Data + reader.Bytes.Size, result.Value))
            return EventFault::EndOfInput;
        result.ByteCount = static_cast<std::uint32_t>(next - start);
        reader.Pos += result.ByteCount;
        return EventFault::None;
    });
    if (failed)
        return *failed;
    return result;
}

Result<ReadEvent> readMidiEvent(ByteSource& reader, RunningState& running)
{
    ReadEvent read;
    const Status failed = decodeReadingMore(reader, [&] {
        const std::uint8_t* const start = reader.Bytes.Data + reader.Pos;
        const std::uint8_t* next = start;
        const EventFault fault = decodeEvent(next, reader.Bytes.Data + reader.Bytes.Size, running, read.Event);
        read.ByteCount = static_cast<std::uint32_t>(next - start);
        reader.Pos += read.ByteCount;
        return fault;
    });
    if (failed)
        return *failed;
    return read;
}

Result<Track> checkTrackEvents(ByteSource& reader, std::uint32_t trackLength, std::uint16_t trackIndex,
                               FileFacts& facts, std::size_t checkpointEvery)
{
    // The chunk length only counts bytes: an event that runs past it is read
    // whole and the next chunk starts where it ended (no realigning, no seeking).
    Track track;
    track.Begin = reader.Pos;
    TrackCheck check;
    check.TrackLength = trackLength;
    Status failed;
    if (checkpointEvery != NoCheckpoints) {
        facts.CheckpointStarts.push_back(facts.Checkpoints.size());
        check.Checkpoints = &facts.Checkpoints;
        check.Interval = check.UntilCheckpoint = checkpointEvery ? checkpointEvery : checkpointInterval(trackLength);
        failed = decodeReadingMore(reader, [&] { return checkEventsThere<true>(reader, check, facts); });
    } else {
        failed = decodeReadingMore(reader, [&] { return checkEventsThere<false>(reader, check, facts); });
    }
    if (failed)
        return *failed;
    track.End = reader.Pos;
    if (check.TimesGoBack)
        facts.TimesGoBack.push_back(trackIndex);
    if (check.AfterEndOfTrack != track.End)
        facts.EndsOtherwise.push_back(trackIndex);
    // The first event's time is its delta, which the check has read whole.
    std::uint32_t firstTime = 0;
    const std::uint8_t* at = reader.Bytes.Data + track.Begin;
    if (track.End > track.Begin)
        (void)decodeVarInt(at, reader.Bytes.Data + track.End, firstTime);
    facts.FirstTimes.push_back(firstTime);
    const std::uint32_t lastTime = check.Previous.Time;
    facts.LastTimes.push_back(lastTime);
    facts.TicksPlayed += lastTime > firstTime ? lastTime - firstTime : 0;
    facts.LatestLastTime = std::max(facts.LatestLastTime, lastTime);
    return track;
}

Result<Track> readTrack(ByteSource& reader, Midi& midi, std::uint16_t trackIndex, std::size_t checkpointEvery)
{
    // A file of many short tracks has as many chunk headers: when the header
    // is there whole, it is taken straight from the bytes.
    std::uint32_t trackLength;
    if (bytesThere(reader) >= ChunkHeaderBytes && bigEndian32(reader.Bytes.Data + reader.Pos) == TrackHeader)
        [[likely]] {
        trackLength = bigEndian32(reader.Bytes.Data + reader.Pos + 4);
        reader.Pos += ChunkHeaderBytes;
    } else {
        Result<std::uint32_t> length = readChunkHeader(reader);
        if (!length.ok())
            return length.error();
        trackLength = length.value();
    }
    return checkTrackEvents(reader, trackLength, trackIndex, midi.Facts, checkpointEvery);
}

std::optional<std::uint32_t> chunkLengthAt(const ByteSource& reader, std::size_t at)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    const std::size_t size = reader.Bytes.Size;
    if (size - at < ChunkHeaderBytes || bigEndian32(data + at) != TrackHeader)
        return std::nullopt;
    const std::uint32_t length = bigEndian32(data + at + 4);
    if (size - at - ChunkHeaderBytes < length)
        return std::nullopt;
    return length;
}

Result<std::uint16_t> readMidiHeader(ByteSource& reader, Midi& midi)
{
    Result<std::uint32_t> midiHeader = readUint32(reader);
    if (!midiHeader.ok())
        return midiHeader.error();
    if (midiHeader.value() != MidiHeader)
        return formatError("Invalid midi header %X", midiHeader.value());

    Result<std::uint32_t> headerLength = readUint32(reader);
    if (!headerLength.ok())
        return headerLength.error();
    if (headerLength.value() != 6)
        return formatError("Invalid midi header length %u", headerLength.value());

    Result<std::uint16_t> midiType = readUint16(reader);
    if (!midiType.ok())
        return midiType.error();
    if (midiType.value() > MultipleTracksAsync)
        return Error{"Invalid midi type"};

    Result<std::uint16_t> trackCount = readUint16(reader);
    if (!trackCount.ok())
        return trackCount.error();
    Result<std::uint16_t> division = readUint16(reader);
    if (!division.ok())
        return division.error();
    midi.Type = midiType.value();
    midi.TicksPerQuarter = division.value();
    return trackCount.value();
}

Status readTracksInOrder(ByteSource& reader, Midi& midi, std::uint16_t trackCount, std::size_t checkpointEvery,
                         ProgressMeter& progress)
{
    // Format and count are not compared, and nothing after the last declared
    // track is read. Room for the tracks is made from the declared count only
    // as far as the bytes at hand can hold them (a chunk header each).
    const std::size_t tracksThere = std::min<std::size_t>(trackCount, bytesThere(reader) / ChunkHeaderBytes + 1);
    midi.Tracks.reserve(tracksThere);
    midi.Facts.FirstTimes.reserve(tracksThere);
    midi.Facts.LastTimes.reserve(tracksThere);
    while (midi.Tracks.size() < trackCount)
        if (Status failed = readNextTrack(reader, midi, checkpointEvery, progress))
            return failed;
    return std::nullopt;
}

Status readNextTrack(ByteSource& reader, Midi& midi, std::size_t checkpointEvery, ProgressMeter& progress)
{
    Result<Track> track = readTrack(reader, midi, static_cast<std::uint16_t>(midi.Tracks.size()), checkpointEvery);
    if (!track.ok())
        return track.error();
    midi.Tracks.push_back(track.value());
    tellProgress(progress, reader.Pos);
    return std::nullopt;
}

Midi finishReading(ByteSource& reader, Midi midi, std::size_t checkpointEvery)
{
    if (checkpointEvery != NoCheckpoints)
        midi.Facts.CheckpointStarts.push_back(midi.Facts.Checkpoints.size());
    midi.Bytes = std::move(reader.Bytes);
    reader.Bytes = InputBytes{};
    reader.Pos = 0;
    return midi;
}

ProgressMeter startChecking(const ByteSource& reader, const Work& work)
{
    // A source that reads sized its buffer by the size expected, if known.
    return startProgress(work, ProgressStage::Checking, reader.Read ? reader.ExpectedSize : reader.Bytes.Size);
}

Result<Midi> ReadMidi(ByteSource& reader, const Work& work, std::size_t checkpointEvery)
{
    ProgressMeter progress = startChecking(reader, work);
    Midi midi;
    Result<std::uint16_t> trackCount = readMidiHeader(reader, midi);
    if (!trackCount.ok())
        return trackCount.error();
    if (Status failed = readTracksInOrder(reader, midi, trackCount.value(), checkpointEvery, progress))
        return *failed;
    return finishReading(reader, std::move(midi), checkpointEvery);
}
