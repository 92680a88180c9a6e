// Reading a Standard MIDI File (formats 0, 1 and 2): one pass checks every
// byte in order, with running status resolved and delta times summed, and
// gives a Midi whose tracks are views of their checked bytes. The one event
// decoder, decodeEvent, serves that check and every later reading.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesource.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// What decoding an event needs of the events before it in its track: the
// time of the one before and the running status, the status byte of the
// latest channel event (0 before the first). Meta, sysex and escape events
// leave the running status as it was: a data byte in the status place after
// them continues the latest channel event, as players read it.
struct RunningState {
    std::uint32_t Time = 0;
    std::uint8_t Status = 0;
};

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

// The body of a meta, sysex or escape event of kind (its channel nibble)
// whose first byte after the status is firstByte, with next just past it: a
// meta's type, then for each kind the payload's length as a variable-length
// quantity (a sysex's starts at firstByte) and the payload. Out of line and
// by value: the loops around decodeEvent keep their state in registers, which
// a rare path taking their addresses would push onto the stack.
struct Class15Body {
    EventFault Fault = EventFault::None;
    std::uint8_t FirstParam = 0;
    const std::uint8_t* Next = nullptr; // past the body
    std::span<const std::uint8_t> Payload;
};
[[gnu::noinline]] Class15Body decodeClass15(const std::uint8_t* next, const std::uint8_t* end, std::uint8_t kind,
                                            std::uint8_t firstByte);

// Decodes the event at [at, end) after the events that left running. On
// success event holds it (its payload a view of the bytes), at has moved
// past it and running follows it; on a fault neither moves.
// HighDataAs127: a channel event's data byte of 128 or more reads as 127
// instead of failing, for the lenient reading of --repair (src/repair.cpp).
// A flag of the one decoder rather than a second copy of the channel events'
// grammar there; the normal reading leaves it off and its code is unchanged.
template <bool HighDataAs127 = false>
[[gnu::always_inline]] inline EventFault decodeEvent(const std::uint8_t*& at, const std::uint8_t* end,
                                                     RunningState& running, MidiEvent& event)
{
    // Read once: the stores into event below could, for all the compiler
    // knows, change it.
    const RunningState before = running;
    const std::uint8_t* next = at;
    std::uint32_t delta;
    if (next != end && *next < 0x80) [[likely]]
        delta = *next++; // most deltas take one byte
    else if (!decodeVarInt(next, end, delta))
        return EventFault::EndOfInput;
    const std::uint32_t time = delta + before.Time;
    event.AbsoluteTime = time;

    if (next == end)
        return EventFault::EndOfInput;
    std::uint8_t status = *next++;
    std::uint8_t firstByte;
    if (status < 0x80) {
        // Running status: the latest channel event's; this byte is already
        // its first data byte.
        if (before.Status == 0)
            return EventFault::RunningWithoutPrevious;
        firstByte = status;
        status = before.Status;
    } else {
        if (next == end)
            return EventFault::EndOfInput;
        firstByte = *next++;
    }
    event.EventType = static_cast<MidiEventType>(status >> 4);
    event.Channel = status & 0x0F;
    event.FirstParam = firstByte;
    event.SecondParam = 0;
    event.Payload = {};

    if (event.EventType == MetaOrSysEx) [[unlikely]] {
        // The running status stays as it was.
        const Class15Body body = decodeClass15(next, end, event.Channel, firstByte);
        if (body.Fault != EventFault::None)
            return body.Fault;
        event.FirstParam = body.FirstParam;
        event.Payload = body.Payload;
        at = body.Next;
        running.Time = time;
        return EventFault::None;
    }
    if (firstByte & 0x80u) {
        if constexpr (!HighDataAs127)
            return EventFault::DataHighBit;
        event.FirstParam = 0x7F;
    }
    if (bytesForEvent(event.EventType) == 2) {
        if (next == end)
            return EventFault::EndOfInput;
        event.SecondParam = *next++;
        if (event.SecondParam & 0x80u) {
            if constexpr (!HighDataAs127)
                return EventFault::DataHighBit;
            event.SecondParam = 0x7F;
        }
    }
    at = next;
    running = {time, status};
    return EventFault::None;
}

// Checked bytes still to decode, one event after another.
struct TrackEvents {
    const std::uint8_t* Next = nullptr;
    const std::uint8_t* End = nullptr;
    std::uint8_t RunningStatus = 0; // after the events before Next
};

TrackEvents trackEvents(const Midi& midi, const Track& track);

// Decodes the next event into event, which holds the one before it (a
// default MidiEvent before the first: time 0); false at the bytes' end, the
// only place checked bytes fail to decode.
[[gnu::always_inline]] inline bool nextEvent(TrackEvents& events, MidiEvent& event)
{
    RunningState running{event.AbsoluteTime, events.RunningStatus};
    if (decodeEvent(events.Next, events.End, running, event) != EventFault::None)
        return false;
    events.RunningStatus = running.Status;
    return true;
}

// checkpointEvery: events between checkpoints, 0 for checkpointInterval's
// choice, NoCheckpoints for none.
inline constexpr std::size_t NoCheckpoints = ~std::size_t{0};

// Checks the whole file on the calling thread, in file order; work says whom
// it tells how many bytes are checked (its threads are not used here:
// ReadMidiOnThreads in src/threads/ may check side by side).
Result<Midi> ReadMidi(ByteSource& reader, const Work& work = {}, std::size_t checkpointEvery = NoCheckpoints);

// ReadMidi's steps, which the check side by side shares: the progress of the
// check started from the size expected; the header chunk, whose type and
// division go into midi, giving the declared track count; the declared
// tracks checked one after another; and the end, which moves the checked
// bytes into the Midi.
ProgressMeter startChecking(const ByteSource& reader, const Work& work);
Result<std::uint16_t> readMidiHeader(ByteSource& reader, Midi& midi);
[[nodiscard]] Status readTracksInOrder(ByteSource& reader, Midi& midi, std::uint16_t trackCount,
                                       std::size_t checkpointEvery, ProgressMeter& progress);
// The next track (the midi's tracks so far its index) checked in file
// order, reading as it goes, and the progress told.
[[nodiscard]] Status readNextTrack(ByteSource& reader, Midi& midi, std::size_t checkpointEvery,
                                   ProgressMeter& progress);
Midi finishReading(ByteSource& reader, Midi midi, std::size_t checkpointEvery);

inline constexpr std::size_t ChunkHeaderBytes = 8; // tag and length
// The declared length of the track chunk whose header is at at, where the
// header is there and the chunk ends inside the input.
std::optional<std::uint32_t> chunkLengthAt(const ByteSource& reader, std::size_t at);

// Checks one track chunk, tag included, and notes its facts in midi.
Result<Track> readTrack(ByteSource& reader, Midi& midi, std::uint16_t trackIndex,
                        std::size_t checkpointEvery = NoCheckpoints);
// Checks the events of a track chunk of trackLength bytes from the reader's
// position, and notes their facts.
Result<Track> checkTrackEvents(ByteSource& reader, std::uint32_t trackLength, std::uint16_t trackIndex,
                               FileFacts& facts, std::size_t checkpointEvery);
// running: what the events before it in the same track left (a default
// RunningState before the first), moved past the event read. The payload is
// a view of the source's bytes, valid until it reads more.
Result<ReadEvent> readMidiEvent(ByteSource& reader, RunningState& running);
Result<VarInt> readVarInt(ByteSource& reader);
