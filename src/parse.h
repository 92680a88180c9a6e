// Reading a Standard MIDI File (formats 0, 1 and 2): one pass checks every
// byte in order, with running status resolved and delta times summed, and
// gives a Midi whose tracks are views of their checked bytes. The one event
// decoder, decodeEvent, serves that check and every later reading.
#pragma once

#include "bytesource.h"
#include "error.h"
#include "midi.h"
#include "work.h"

#include <cstddef>
#include <cstdint>

struct VarInt {
    std::uint32_t Value = 0;
    std::uint32_t ByteCount = 0;
};

struct ReadEvent {
    MidiEvent Event;
    std::uint32_t ByteCount = 0; // bytes consumed, delta time included, modulo 2^32
};

// Why an event could not be decoded.
enum class EventFault : std::uint8_t {
    None,
    EndOfInput,      // the bytes end before a field or single byte ("EOF")
    PayloadCutShort, // the bytes end inside a payload ("Could not read data")
    RunningWithoutPrevious,
    InvalidStatus, // F1-F6, F8-FE
    DataHighBit,
};

inline bool isCutShort(EventFault fault)
{
    return fault == EventFault::EndOfInput || fault == EventFault::PayloadCutShort;
}

Error faultError(EventFault fault);

// What decoding an event needs of the event before it in its track: its time
// and, for running status, its class and channel. EventType 0 before the first.
struct RunningState {
    std::uint32_t Time = 0;
    MidiEventType EventType = 0;
    std::uint8_t Channel = 0;
};

inline RunningState runningAfter(const MidiEvent& event)
{
    return {event.AbsoluteTime, event.EventType, event.Channel};
}

inline RunningState runningAfter(const MidiEvent* prevEvent)
{
    return prevEvent ? runningAfter(*prevEvent) : RunningState{};
}

// Decodes the variable-length quantity at [next, end) and moves next past
// it; false when the bytes end inside it. Seven bits per byte, most
// significant first; bit 7 marks a further byte. Bits pushed beyond bit 31
// are lost, as the format's readers always did.
[[gnu::always_inline]] inline bool decodeVarInt(const std::uint8_t*& next, const std::uint8_t* end,
                                                std::uint32_t& value)
{
    value = 0;
    std::uint8_t byte;
    do {
        if (next == end)
            return false;
        byte = *next++;
        value = (value << 7) | (byte & 0x7Fu);
    } while (byte & 0x80u);
    return true;
}

// Decodes the event at [at, end) after prev. On success event holds it (its
// payload a view of the bytes) and at has moved past it.
[[gnu::always_inline]] inline EventFault decodeEvent(const std::uint8_t*& at, const std::uint8_t* end,
                                                     RunningState prev, MidiEvent& event)
{
    const std::uint8_t* next = at;
    std::uint32_t delta;
    if (next != end && *next < 0x80) [[likely]]
        delta = *next++; // most deltas take one byte
    else if (!decodeVarInt(next, end, delta))
        return EventFault::EndOfInput;
    event.AbsoluteTime = delta + prev.Time;

    if (next == end)
        return EventFault::EndOfInput;
    const std::uint8_t status = *next++;
    std::uint8_t firstByte;
    if (status < 0x80) {
        // Running status: repeat the previous event's class and channel, of
        // whatever class it was; this byte is already the first one of the body.
        if (prev.EventType == 0)
            return EventFault::RunningWithoutPrevious;
        event.EventType = prev.EventType;
        event.Channel = prev.Channel;
        firstByte = status;
    } else {
        event.EventType = static_cast<MidiEventType>(status >> 4);
        event.Channel = status & 0x0F;
        if (next == end)
            return EventFault::EndOfInput;
        firstByte = *next++;
    }
    event.FirstParam = firstByte;
    event.SecondParam = 0;
    event.Metadata = {};

    if (event.EventType != Metadata) [[likely]] {
        if (firstByte & 0x80u)
            return EventFault::DataHighBit;
        if (bytesForEvent(event.EventType) == 2) {
            if (next == end)
                return EventFault::EndOfInput;
            event.SecondParam = *next++;
            if (event.SecondParam & 0x80u)
                return EventFault::DataHighBit;
        }
        at = next;
        return EventFault::None;
    }

    // Sysex, escape and meta events; the byte after the status is taken
    // whole, bit 7 included: the meta type, or sysex's one-byte length.
    std::uint32_t payloadLength;
    if (event.Channel == MetaChannel) {
        if (!decodeVarInt(next, end, payloadLength))
            return EventFault::EndOfInput;
    } else if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        payloadLength = firstByte;
    } else {
        return EventFault::InvalidStatus;
    }
    if (payloadLength > 0) {
        const auto there = static_cast<std::size_t>(end - next);
        if (there == 0)
            return EventFault::EndOfInput;
        if (there < payloadLength)
            return EventFault::PayloadCutShort;
        event.Metadata = {next, payloadLength};
        next += payloadLength;
    }
    at = next;
    return EventFault::None;
}

// Checked bytes still to decode, one event after another.
struct TrackEvents {
    const std::uint8_t* Next = nullptr;
    const std::uint8_t* End = nullptr;
};

TrackEvents trackEvents(const Midi& midi, const Track& track);

// Decodes the next event into event, which holds the one before it (a
// default MidiEvent before the first: no running status, time 0); false at
// the bytes' end, the only place checked bytes fail to decode.
[[gnu::always_inline]] inline bool nextEvent(TrackEvents& events, MidiEvent& event)
{
    return decodeEvent(events.Next, events.End, runningAfter(event), event) == EventFault::None;
}

// work: the threads it may use, and whom it tells how many bytes are checked.
// With several threads the check notes checkpoints, and checks the tracks of
// an input held whole in memory side by side (the facts, and the first fault
// in file order, exactly those of the check in file order).
Result<Midi> ReadMidi(ByteSource& reader, const Work& work = {});
// checkpointEvery: events between checkpoints, 0 for checkpointInterval's
// choice, NoCheckpoints for none.
inline constexpr std::size_t NoCheckpoints = ~std::size_t{0};
// Checks one track chunk, tag included, and notes its facts in midi.
Result<Track> readTrack(ByteSource& reader, Midi& midi, std::uint16_t trackIndex,
                        std::size_t checkpointEvery = NoCheckpoints);
// Checks the events of a track chunk of trackLength bytes from the reader's
// position, and notes their facts.
Result<Track> checkTrackEvents(ByteSource& reader, std::uint32_t trackLength, std::uint16_t trackIndex,
                               FileFacts& facts, std::size_t checkpointEvery);
// prevEvent: the previous event of the same track, or nullptr for the first.
// The payload is a view of the source's bytes, valid until it reads more.
Result<ReadEvent> readMidiEvent(ByteSource& reader, const MidiEvent* prevEvent);
Result<VarInt> readVarInt(ByteSource& reader);
