#include "parse.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

Error formatError(const char* format, std::uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    return Error{text};
}

// Appends exactly length bytes to the store as they arrive, so that memory
// follows the bytes really present, never the declared length. A source may
// deliver fewer bytes per request than asked; only the real end of input
// inside the payload is an error.
Result<PayloadId> readPayload(ByteSource& reader, std::uint32_t length, PayloadStore& store)
{
    if (!payloadStoreHasRoom(store))
        return Error{"out of memory"};
    std::uint32_t remaining = length;
    while (remaining > 0) {
        Result<std::span<const std::uint8_t>> chunk = readSome(reader, remaining);
        if (!chunk.ok()) {
            if (isEndOfInput(chunk.error()) && remaining != length)
                return Error{"Could not read data"};
            return chunk.error();
        }
        appendPayloadBytes(store, chunk.value());
        remaining -= static_cast<std::uint32_t>(chunk.value().size());
    }
    return closePayload(store);
}

// Sysex, escape and meta events. firstByte is taken whole, bit 7 included:
// the meta type, or the one-byte length of sysex and escape.
Result<ReadEvent> readClass15Body(ByteSource& reader, ReadEvent read, std::uint8_t firstByte,
                                  PayloadStore& payloads)
{
    MidiEvent& event = read.Event;
    event.FirstParam = firstByte;
    std::uint32_t extraBytes = 0;
    if (event.Channel == MetaChannel) {
        Result<VarInt> length = readVarInt(reader);
        if (!length.ok())
            return length.error();
        extraBytes = length.value().Value;
        read.ByteCount += length.value().ByteCount;
    } else if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        extraBytes = firstByte;
    } else {
        return Error{"Invalid metadata chunk"};
    }
    if (extraBytes == 0)
        return read;
    read.ByteCount += extraBytes; // wraps modulo 2^32 like the chunk count it feeds
    Result<PayloadId> payload = readPayload(reader, extraBytes, payloads);
    if (!payload.ok())
        return payload.error();
    event.Metadata = payload.value();
    return read;
}

Result<ReadEvent> readChannelBody(ByteSource& reader, ReadEvent read, std::uint8_t firstByte)
{
    constexpr std::uint8_t HighBit = 0x80;
    if (firstByte & HighBit)
        return Error{"Data had high bit set"};
    read.Event.FirstParam = firstByte;
    if (bytesForEvent(read.Event.EventType) == 2) {
        Result<std::uint8_t> second = readByte(reader);
        if (!second.ok())
            return second.error();
        read.ByteCount += 1;
        if (second.value() & HighBit)
            return Error{"Data had high bit set"};
        read.Event.SecondParam = second.value();
    }
    return read;
}

// The common cases, parsed straight from the buffered bytes [next, end): a
// channel event with valid data bytes, or a meta event with an empty payload
// (every track's end), with a delta of at most four bytes, lying wholly in the
// buffer. Gives the position after it, or nullptr for anything else (sysex,
// metas with a payload, running status after a meta, an error, an event across
// the buffer's end); readMidiEvent then takes that event the checked way from
// the same byte, with the same result.
const std::uint8_t* parsePlainEvent(const std::uint8_t* next, const std::uint8_t* end,
                                    const MidiEvent* prevEvent, MidiEvent& event)
{
    constexpr std::ptrdiff_t MaxDeltaBytes = 4;
    constexpr std::ptrdiff_t MaxEventBytes = MaxDeltaBytes + 3; // status and two data bytes
    if (end - next < MaxEventBytes)
        return nullptr;

    std::uint32_t delta = 0;
    for (std::ptrdiff_t i = 0;; ++i) {
        if (i == MaxDeltaBytes)
            return nullptr;
        const std::uint8_t byte = *next++;
        delta = (delta << 7) | (byte & 0x7Fu);
        if (!(byte & 0x80u))
            break;
    }

    const std::uint32_t time = delta + (prevEvent ? prevEvent->AbsoluteTime : 0u);
    MidiEventType eventType;
    std::uint8_t channel;
    if (*next < 0x80) {
        if (!prevEvent || prevEvent->EventType == Metadata)
            return nullptr;
        eventType = prevEvent->EventType;
        channel = prevEvent->Channel;
    } else {
        if (*next >= 0xF0) {
            // FF, the meta type taken whole, and a one-byte length of 0.
            if (*next != 0xFF || next[2] != 0)
                return nullptr;
            event = MidiEvent{time, Metadata, MetaChannel, next[1], 0, NoPayload};
            return next + 3;
        }
        eventType = static_cast<MidiEventType>(*next >> 4);
        channel = *next & 0x0F;
        ++next;
    }
    const std::uint8_t firstByte = *next++;
    const std::uint8_t secondByte = bytesForEvent(eventType) == 2 ? *next++ : 0;
    if ((firstByte | secondByte) & 0x80u)
        return nullptr;

    event = MidiEvent{time, eventType, channel, firstByte, secondByte, NoPayload};
    return next;
}

// Reads plain events straight from the buffer for as long as
// parsePlainEvent takes them and the chunk is not done: the same loop as
// readTrack's, with its state held in locals. previous is the track's last
// event, prevEvent points to it (nullptr before the first), both kept up to date.
void readPlainEventRun(ByteSource& reader, std::uint32_t trackLength, std::uint32_t& bytesRead,
                       MidiEvent& previous, const MidiEvent*& prevEvent, EventAppender& events)
{
    const std::uint8_t* next = reader.Data + reader.Pos;
    const std::uint8_t* const end = reader.Data + reader.End;
    std::uint32_t read = bytesRead;
    MidiEvent last = previous;
    bool haveLast = prevEvent != nullptr;
    while (read < trackLength) {
        MidiEvent event;
        const std::uint8_t* const after = parsePlainEvent(next, end, haveLast ? &last : nullptr, event);
        if (!after)
            break;
        events.put(event);
        read += static_cast<std::uint32_t>(after - next);
        next = after;
        last = event;
        haveLast = true;
    }
    if (haveLast) {
        previous = last;
        prevEvent = &previous;
    }
    reader.Pos = static_cast<size_t>(next - reader.Data);
    bytesRead = read;
}

} // namespace

Result<VarInt> readVarInt(ByteSource& reader)
{
    // Seven bits per byte, most significant first; bit 7 marks a further byte.
    // Bits pushed beyond bit 31 are lost, as the format's readers always did.
    VarInt result;
    std::uint8_t byte = 0;
    do {
        Result<std::uint8_t> next = readByte(reader);
        if (!next.ok())
            return next.error();
        byte = next.value();
        result.ByteCount += 1;
        result.Value = (result.Value << 7) | (byte & 0x7Fu);
    } while (byte & 0x80u);
    return result;
}

Result<ReadEvent> readMidiEvent(ByteSource& reader, const MidiEvent* prevEvent,
                                PayloadStore& payloads)
{
    Result<VarInt> delta = readVarInt(reader);
    if (!delta.ok())
        return delta.error();
    ReadEvent read;
    read.ByteCount = delta.value().ByteCount;
    read.Event.AbsoluteTime = delta.value().Value + (prevEvent ? prevEvent->AbsoluteTime : 0u);

    Result<std::uint8_t> status = readByte(reader);
    if (!status.ok())
        return status.error();
    read.ByteCount += 1;

    std::uint8_t firstByte = 0;
    if (status.value() < 0x80) {
        // Running status: repeat the previous event's class and channel, of
        // whatever class it was; this byte is already the first one of the body.
        if (!prevEvent)
            return Error{"Running event with no previous midi event"};
        read.Event.EventType = prevEvent->EventType;
        read.Event.Channel = prevEvent->Channel;
        firstByte = status.value();
    } else {
        read.Event.EventType = static_cast<MidiEventType>(status.value() >> 4);
        read.Event.Channel = status.value() & 0x0F;
        Result<std::uint8_t> next = readByte(reader);
        if (!next.ok())
            return next.error();
        read.ByteCount += 1;
        firstByte = next.value();
    }

    if (read.Event.EventType == Metadata)
        return readClass15Body(reader, read, firstByte, payloads);
    return readChannelBody(reader, read, firstByte);
}

Result<Track> readTrack(ByteSource& reader)
{
    Result<std::uint32_t> tag = readUint32(reader);
    if (!tag.ok())
        return tag.error();
    if (tag.value() != TrackHeader)
        return Error{"Invalid track header"};
    Result<std::uint32_t> trackLength = readUint32(reader);
    if (!trackLength.ok())
        return trackLength.error();

    // The chunk length only counts bytes: an event that runs past it is read
    // whole and the next chunk starts where it ended (no realigning, no seeking).
    Track track;
    if (trackLength.value() > 0) {
        // Most events take three or four bytes; a short track whose guess
        // falls short grows once. Sized from the bytes at hand, never from the
        // declared length alone.
        const size_t bytesAtHand = std::min<size_t>(trackLength.value(), reader.End - reader.Pos);
        track.Events.reserve(bytesAtHand / 4 + 1);
    }
    EventAppender events(track.Events);
    std::uint32_t bytesRead = 0;
    MidiEvent previous;
    const MidiEvent* prevEvent = nullptr; // &previous once there is one
    while (bytesRead < trackLength.value()) {
        // Plain events come straight from the buffer; whatever stops
        // such a run is read the checked way, one event of any kind.
        readPlainEventRun(reader, trackLength.value(), bytesRead, previous, prevEvent, events);
        if (bytesRead >= trackLength.value())
            break;
        Result<ReadEvent> read = readMidiEvent(reader, prevEvent, track.Payloads);
        if (!read.ok())
            return read.error();
        events.put(read.value().Event);
        previous = read.value().Event;
        prevEvent = &previous;
        bytesRead += read.value().ByteCount;
    }
    events.close();
    return track;
}

Result<Midi> ReadMidi(ByteSource& reader)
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

    // Format and count are not compared, and nothing after the last declared
    // track is read. Room for the tracks is made from the declared count only
    // as far as the bytes at hand can hold them (at least a chunk header each).
    Midi midi;
    midi.Type = midiType.value();
    midi.TicksPerQuarter = division.value();
    constexpr size_t ChunkHeaderBytes = 8;
    midi.Tracks.reserve(
        std::min<size_t>(trackCount.value(), (reader.End - reader.Pos) / ChunkHeaderBytes));
    for (std::uint16_t trackIndex = 0; trackIndex < trackCount.value(); ++trackIndex) {
        Result<Track> track = readTrack(reader);
        if (!track.ok())
            return track.error();
        midi.Tracks.push_back(std::move(track.value()));
    }
    return midi;
}
