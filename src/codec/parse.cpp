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

// Notes the facts of a class-15 event that the conversion needs later; true
// for an end of track.
bool noteMetaFacts(FileFacts& facts, const MidiEvent& event)
{
    if (event.Channel == MetaChannel) {
        ++facts.Counts.Meta[event.FirstParam];
        if (event.FirstParam == MetaEnd) {
            facts.LatestEndOfTrack = std::max(facts.LatestEndOfTrack, event.AbsoluteTime);
            return true;
        }
    } else if (event.Channel == SysExChannel) {
        ++facts.Counts.SysEx[event.FirstParam];
    } else {
        ++facts.Counts.Escape[event.FirstParam];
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

// Checks the track's events as far as the bytes there reach: the one loop
// every event of a file goes through. Gives the fault that stopped it, or
// None once the chunk is done.
template <bool NotesCheckpoints>
EventFault checkEventsThere(ByteSource& reader, TrackCheck& check, FileFacts& facts)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    const std::uint8_t* next = data + reader.Pos;
    const std::uint8_t* const end = data + reader.Bytes.Size;
    // The loop's state in locals, out of reach of what the loop stores.
    std::uint64_t channelEvents = 0;
    std::uint8_t loudest = facts.LoudestNoteOn;
    std::uint32_t bytesRead = check.BytesRead;
    const std::uint32_t trackLength = check.TrackLength;
    RunningState previous = check.Previous;
    bool timesGoBack = check.TimesGoBack;
    EventFault fault = EventFault::None;
    MidiEvent event; // every field is set by each decoding
    std::size_t untilCheckpoint = check.UntilCheckpoint;
    while (bytesRead < trackLength) {
        const std::uint8_t* const start = next;
        if constexpr (NotesCheckpoints) {
            if (--untilCheckpoint == 0) [[unlikely]] {
                untilCheckpoint = check.Interval;
                check.Checkpoints->push_back(
                    {static_cast<std::size_t>(start - data), previous.Time, previous.Status});
            }
        }
        const std::uint32_t timeBefore = previous.Time;
        fault = decodeEvent(next, end, previous, event);
        if (fault != EventFault::None) [[unlikely]]
            break;
        timesGoBack |= event.AbsoluteTime < timeBefore;
        if (event.EventType != MetaOrSysEx) [[likely]] {
            ++channelEvents;
            // Without a branch: note-ons and other events alternate irregularly.
            loudest = std::max(loudest, event.EventType == MidiOn ? event.SecondParam : std::uint8_t{0});
        } else if (noteMetaFacts(facts, event)) {
            check.AfterEndOfTrack = static_cast<std::size_t>(next - data);
        }
        bytesRead += static_cast<std::uint32_t>(next - start);
    }
    reader.Pos = static_cast<std::size_t>(next - data);
    facts.Counts.Channel += channelEvents;
    facts.LoudestNoteOn = loudest;
    check.BytesRead = bytesRead;
    check.Previous = previous;
    check.TimesGoBack = timesGoBack;
    check.UntilCheckpoint = untilCheckpoint;
    return fault;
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
    for (std::uint16_t trackIndex = 0; trackIndex < trackCount; ++trackIndex) {
        Result<Track> track = readTrack(reader, midi, trackIndex, checkpointEvery);
        if (!track.ok())
            return track.error();
        midi.Tracks.push_back(track.value());
        tellProgress(progress, reader.Pos);
    }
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
