// The one encoder of events and what the writers share around it: events
// encoded into a reused chunk handed to a sink each time it fills, with the
// velocity map applied to note-ons, and a run of events encoded apart from
// the one before it (a time range, or a share of a batch), its first event
// left for the writer to stitch on.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

// Room an encoding can take at most: a variable-length quantity, and an
// event without its payload (delta, status, meta type, payload length).
inline constexpr std::size_t MaxVarIntBytes = 5;
inline constexpr std::size_t MaxEventHeadBytes = MaxVarIntBytes + 2 + MaxVarIntBytes;

// What the encoding of an event depends on in the one before it: its time,
// and its status byte (class and channel), 0 before the first.
struct WrittenBefore {
    std::uint32_t Time = 0;
    unsigned Status = 0;
};

inline unsigned statusByte(const MidiEvent& event)
{
    return (static_cast<unsigned>(event.EventType) << 4) | event.Channel;
}

inline WrittenBefore writtenBefore(const MidiEvent* event)
{
    return event ? WrittenBefore{event->AbsoluteTime, statusByte(*event)} : WrittenBefore{};
}

// Large enough that a big file costs few writes; its pages are touched only
// as far as a small file's output reaches.
inline constexpr std::size_t ChunkBytes = 1 << 16;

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

inline std::span<const std::uint8_t> asBytes(const char8_t* begin, const char8_t* end)
{
    return {reinterpret_cast<const std::uint8_t*>(begin), static_cast<std::size_t>(end - begin)};
}

inline Status flushChunk(ChunkWriter& writer)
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
    const std::span<const std::uint8_t> payload = event.Payload;
    if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        // The length comes from the payload; FirstParam is not consulted.
        *out++ = static_cast<Byte>((MetaOrSysEx << 4) | event.Channel);
        out = encodeVarInt(out, static_cast<std::uint32_t>(payload.size()));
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
    if (event.EventType == MetaOrSysEx)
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

// The stitch between two ranges of the merged track: the first event of a
// range encoded after the state in which the range before it ended (its
// delta from the last written event's time, its status byte left out for
// running status), its note-on velocity through the map.
inline std::uint8_t* stitchEvent(std::uint8_t* out, const MidiEvent& event, WrittenBefore before,
                                 const VelocityMap& velocities)
{
    const std::uint8_t secondParam =
        event.EventType == MidiOn ? velocities[event.Channel & 0x0F][event.SecondParam & 0x7F] : event.SecondParam;
    return encodeEvent(out, event, secondParam, before);
}

// An event whose encoding may not fit what is left of the chunk: flushes
// first, and encodes a payload longer than a chunk on its own.
[[gnu::noinline]] inline Status putLargeEvent(ChunkWriter& writer, const MidiEvent& event,
                                       std::uint8_t secondParam, WrittenBefore prev)
{
    const std::size_t bound = MaxEventHeadBytes + event.Payload.size();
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

// The encoder's changing state, held in locals by a loop over many events:
// stored through the chunk's bytes it would be read back for every event.
struct EncoderPlace {
    char8_t* Out;
    const char8_t* End;
    WrittenBefore Previous;
    std::uint64_t Events;
};

inline EncoderPlace placeOf(const TrackEncoder& encoder)
{
    return {encoder.Writer.Out, encoder.Writer.End, encoder.Previous, encoder.Writer.Progress.Events};
}

inline void storePlace(TrackEncoder& encoder, const EncoderPlace& place)
{
    encoder.Writer.Out = place.Out;
    encoder.Writer.Progress.Events = place.Events;
    encoder.Previous = place.Previous;
}

// Encodes event after the ones before it, at place; false when a write
// failed (encoder.Failed says why).
template <bool MapsVelocities>
[[gnu::always_inline]] inline bool encodeAt(TrackEncoder& encoder, EncoderPlace& place, const MidiEvent& event)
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
    if (static_cast<std::size_t>(place.End - place.Out) >= MaxEventHeadBytes + event.Payload.size()) [[likely]] {
        place.Out = encodeEvent(place.Out, event, secondParam, place.Previous);
    } else {
        ChunkWriter& writer = encoder.Writer;
        writer.Out = place.Out;
        writer.Progress.Events = place.Events;
        if (Status failed = putLargeEvent(writer, event, secondParam, place.Previous)) {
            encoder.Failed = std::move(failed);
            return false;
        }
        place.Out = writer.Out;
    }
    place.Previous = writtenBefore(&event);
    ++place.Events;
    return true;
}

template <bool MapsVelocities>
[[gnu::always_inline]] inline bool encodeNext(TrackEncoder& encoder, const MidiEvent& event)
{
    EncoderPlace place = placeOf(encoder);
    const bool written = encodeAt<MapsVelocities>(encoder, place, event);
    storePlace(encoder, place);
    return written;
}

// encodeNext for each of a run of events in memory (eventOf(item) gives
// each), in one loop whose place stays in locals.
template <bool MapsVelocities, class Items, class EventOf>
[[gnu::always_inline]] inline bool encodeEach(TrackEncoder& encoder, const Items& items, EventOf&& eventOf)
{
    EncoderPlace place = placeOf(encoder);
    for (const auto& item : items) {
        if (!encodeAt<MapsVelocities>(encoder, place, eventOf(item))) {
            storePlace(encoder, place);
            return false;
        }
    }
    storePlace(encoder, place);
    return true;
}

// The encoder of a whole track: encode(encoder, maps) encodes its events
// (maps: std::bool_constant<MapsVelocities>), false when a write failed.
template <bool MapsVelocities, class Encode>
Status encodeTrack(ByteSink& sink, Encode& encode, const VelocityMap& velocities, WriteProgress& progress)
{
    TrackEncoder encoder{ChunkWriter(sink, progress), velocities, WrittenBefore{}, std::nullopt};
    if (!encode(encoder, std::bool_constant<MapsVelocities>{}))
        return std::move(encoder.Failed);
    return flushChunk(encoder.Writer);
}

// Without --max or settings the map changes nothing, and the encoder leaves it out.
template <class Encode>
Status writeTrack(ByteSink& sink, Encode& encode, const VelocityMap& velocities, WriteProgress& progress)
{
    if (velocities == identityVelocities())
        return encodeTrack<false>(sink, encode, velocities, progress);
    return encodeTrack<true>(sink, encode, velocities, progress);
}

template <bool MapsVelocities, class ForEach>
Status encodeTrackEvents(ByteSink& sink, ForEach& forEach, const VelocityMap& velocities, WriteProgress& progress)
{
    const auto encode = [&forEach](TrackEncoder& encoder, auto) {
        return forEach([&encoder](const MidiEvent& event)
                           __attribute__((always_inline)) { return encodeNext<MapsVelocities>(encoder, event); });
    };
    return encodeTrack<MapsVelocities>(sink, encode, velocities, progress);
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

// A run of the merged track encoded apart: its first event as it is, for the
// writer to encode after the run before (stitchEvent), and the others
// encoded after it.
struct EncodedRun {
    bool HasFirst = false;
    MidiEvent First;
    ByteSink Rest;
    WrittenBefore Last; // after the run's last event
    std::uint64_t Events = 0;
};

inline Status writeStitched(ByteSink& sink, const MidiEvent& event, WrittenBefore before,
                            const VelocityMap& velocities)
{
    std::vector<std::uint8_t> bytes(MaxEventHeadBytes + event.Payload.size());
    const std::uint8_t* const end = stitchEvent(bytes.data(), event, before, velocities);
    return writeBytes(sink, std::span<const std::uint8_t>(bytes.data(), end));
}

// Writes a run after the one before it: before is the state that one ended
// in, and becomes this run's.
inline Status writeRun(ByteSink& sink, const EncodedRun& run, WrittenBefore& before, const VelocityMap& velocities)
{
    if (!run.HasFirst)
        return std::nullopt;
    if (Status failed = writeStitched(sink, run.First, before, velocities))
        return failed;
    before = run.Last;
    return writeBytes(sink, run.Rest.Buffer);
}
