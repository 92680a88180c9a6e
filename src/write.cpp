#include "write.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// The encoders write through a plain pointer into room made beforehand and
// return the pointer past what they wrote; the TrackBuffer functions declared
// in write.h wrap them.

// Longest encodings: a 32-bit variable-length quantity, and an event without
// its payload (delta, status, meta type, payload length).
constexpr size_t MaxVarIntBytes = 5;
constexpr size_t MaxEventBytes = MaxVarIntBytes + 2 + MaxVarIntBytes;

std::uint8_t* encodeVarInt(std::uint8_t* out, std::uint32_t value, bool hasMore = false)
{
    // Seven bits per byte, most significant group first; bit 7 marks every
    // byte but the last (and, with hasMore, the last one too).
    const std::uint8_t lastFlag = hasMore ? 0x80 : 0x00;
    if (value < 0x80) {
        *out++ = static_cast<std::uint8_t>(value) | lastFlag;
        return out;
    }
    int shift = 28;
    while ((value >> shift) == 0)
        shift -= 7;
    for (; shift > 0; shift -= 7)
        *out++ = static_cast<std::uint8_t>(0x80 | ((value >> shift) & 0x7F));
    *out++ = static_cast<std::uint8_t>(value & 0x7F) | lastFlag;
    return out;
}

std::uint8_t* encodeMetaEvent(std::uint8_t* out, std::span<const std::uint8_t> payload,
                              const MidiEvent& event)
{
    if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        // Sysex and escape carry a one-byte length; FirstParam is not consulted.
        *out++ = static_cast<std::uint8_t>((Metadata << 4) | event.Channel);
        *out++ = static_cast<std::uint8_t>(payload.size() & 0xFFu);
    } else {
        *out++ = 0xFF;
        *out++ = event.FirstParam;
        out = encodeVarInt(out, static_cast<std::uint32_t>(payload.size()));
    }
    if (!payload.empty())
        std::memcpy(out, payload.data(), payload.size());
    return out + payload.size();
}

// Stands before a track's first event: the first delta counts from time 0,
// and its class is no event's, so the first event carries its status.
constexpr MidiEvent BeforeFirstEvent{0, 0xFF, 0xFF, 0, 0, NoPayload};

const MidiEvent& orBeforeFirst(const MidiEvent* prevEvent)
{
    return prevEvent ? *prevEvent : BeforeFirstEvent;
}

// Modulo 2^32: an event earlier than its predecessor wraps around.
std::uint32_t deltaTime(const MidiEvent& event, const MidiEvent& prev)
{
    return event.AbsoluteTime - prev.AbsoluteTime;
}

// Running status: the status byte is left out when the event before, of any
// class, had the same class and channel; so after a meta or sysex event a
// channel event always carries its status.
bool usesRunningStatus(const MidiEvent& event, const MidiEvent& prev)
{
    return prev.EventType == event.EventType && prev.Channel == event.Channel;
}

size_t varIntBytes(std::uint32_t value)
{
    return (static_cast<size_t>(std::bit_width(value | 1u)) + 6) / 7;
}

// What encodeEvent writes for event, counted without writing it.
size_t encodedEventBytes(const Track& track, const MidiEvent& event, const MidiEvent& prev)
{
    const size_t delta = varIntBytes(deltaTime(event, prev));
    if (event.EventType == Metadata) {
        const size_t payload = payloadBytes(track, event).size();
        const bool oneByteLength = event.Channel == SysExChannel || event.Channel == EscapeChannel;
        return delta + 2 + (oneByteLength ? 0 : varIntBytes(static_cast<std::uint32_t>(payload))) +
               payload;
    }
    return delta + (usesRunningStatus(event, prev) ? 0 : 1) + bytesForEvent(event.EventType);
}

// A channel event (class 8..14). Reads everything it needs from event and
// prev before it stores a byte: a byte stored through out could, for all the
// compiler knows, change them.
std::uint8_t* encodeChannelEvent(std::uint8_t* out, const MidiEvent event, const MidiEvent& prev)
{
    const bool runningStatus = usesRunningStatus(event, prev);
    const bool twoDataBytes = bytesForEvent(event.EventType) == 2;
    out = encodeVarInt(out, deltaTime(event, prev));
    // Each byte is stored, and the pointer moves past it only when it belongs
    // (the room holds them all): no branch to guess at running status, which
    // comes and goes from event to event.
    *out = static_cast<std::uint8_t>((event.EventType << 4) | event.Channel);
    out += runningStatus ? 0 : 1;
    *out++ = event.FirstParam;
    *out = event.SecondParam;
    out += twoDataBytes ? 1 : 0;
    return out;
}

std::uint8_t* encodeEvent(std::uint8_t* out, const Track& track, const MidiEvent& event,
                          const MidiEvent& prev)
{
    if (event.EventType != Metadata)
        return encodeChannelEvent(out, event, prev);
    out = encodeVarInt(out, deltaTime(event, prev));
    return encodeMetaEvent(out, payloadBytes(track, event), event);
}

// Room that an event's encoding can take at most.
size_t encodedSizeBound(const Track& track, const MidiEvent& event)
{
    return MaxEventBytes + (event.Metadata == NoPayload ? 0 : payloadBytes(track, event).size());
}

// Buffers in huge pages where the system offers them.
using PooledBytes = std::vector<std::uint8_t, PooledAllocator<std::uint8_t>>;

// Appends up to room bytes through encode(pointer), which returns the end of
// what it wrote; the buffer is trimmed back to that end.
template <class Buffer, class Encode>
void appendEncoded(Buffer& writer, size_t room, Encode encode)
{
    const size_t used = writer.size();
    writer.resize(used + room);
    std::uint8_t* const end = encode(writer.data() + used);
    writer.resize(static_cast<size_t>(end - writer.data()));
}

std::uint64_t encodedTrackBytes(const Track& track)
{
    std::uint64_t total = 0;
    const MidiEvent* prev = &BeforeFirstEvent;
    for (const EventBlock& block : track.Events.Blocks) {
        for (const MidiEvent& event : block) {
            total += encodedEventBytes(track, event, *prev);
            prev = &event;
        }
    }
    return total;
}

// One reused chunk that encoded events gather in, handed to the sink each time
// it fills: a large track never sits in memory a second time, encoded.
struct ChunkWriter {
    ByteSink& Sink;
    PooledBytes Chunk;
    std::uint8_t* Out = Chunk.data();
    std::uint8_t* const End = Chunk.data() + Chunk.size();
};

// A full block, or less for a track whose whole encoding takes less.
size_t chunkBytes(const Track& track)
{
    const std::uint64_t trackBound =
        std::uint64_t{track.Events.size()} * MaxEventBytes + payloadByteCount(track.Payloads);
    return static_cast<size_t>(std::min<std::uint64_t>(FullBlockBytes, trackBound));
}

Status flushChunk(ChunkWriter& writer)
{
    const std::span<const std::uint8_t> encoded(writer.Chunk.data(), writer.Out);
    writer.Out = writer.Chunk.data();
    return writeBytes(writer.Sink, encoded);
}

// Any event, when the chunk may not hold it: flushes first, and encodes a
// payload longer than a chunk on its own.
[[gnu::noinline]] Status putEvent(ChunkWriter& writer, const Track& track, const MidiEvent& event,
                                  const MidiEvent& prev)
{
    const size_t bound = encodedSizeBound(track, event);
    if (bound > static_cast<size_t>(writer.End - writer.Out)) {
        if (Status failed = flushChunk(writer))
            return failed;
        if (bound > writer.Chunk.size()) {
            PooledBytes large;
            appendEncoded(large, bound,
                          [&](std::uint8_t* out) { return encodeEvent(out, track, event, prev); });
            return writeBytes(writer.Sink, large);
        }
    }
    writer.Out = encodeEvent(writer.Out, track, event, prev);
    return std::nullopt;
}

Status writeTrackEvents(ByteSink& sink, const Track& track)
{
    ChunkWriter writer{sink, PooledBytes(chunkBytes(track))};
    const MidiEvent* prev = &BeforeFirstEvent;
    for (const EventBlock& block : track.Events.Blocks) {
        for (const MidiEvent& event : block) {
            // Most events: a channel event, with the room for it at hand.
            if (event.EventType != Metadata && static_cast<size_t>(writer.End - writer.Out) >= MaxEventBytes) [[likely]]
                writer.Out = encodeChannelEvent(writer.Out, event, *prev);
            else if (Status failed = putEvent(writer, track, event, *prev))
                return failed;
            prev = &event;
        }
    }
    return flushChunk(writer);
}

std::array<std::uint8_t, 4> bigEndian(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The low width bytes of value, most significant first.
Status writeBigEndian(ByteSink& writer, std::uint32_t value, size_t width)
{
    const std::array<std::uint8_t, 4> bytes = bigEndian(value);
    return writeBytes(writer, std::span<const std::uint8_t>(bytes).last(width));
}

Status patchBigEndian(ByteSink& writer, std::uint64_t offset, std::uint32_t value)
{
    return patchBytes(writer, offset, bigEndian(value));
}

} // namespace

void writeVarInt(TrackBuffer& writer, std::uint32_t value, bool hasMore)
{
    appendEncoded(writer, MaxVarIntBytes,
                  [&](std::uint8_t* out) { return encodeVarInt(out, value, hasMore); });
}

void writeMetaEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event)
{
    const std::span<const std::uint8_t> payload = payloadBytes(track, event);
    appendEncoded(writer, MaxEventBytes + payload.size(),
                  [&](std::uint8_t* out) { return encodeMetaEvent(out, payload, event); });
}

void writeEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event,
                const MidiEvent* prevEvent)
{
    appendEncoded(writer, encodedSizeBound(track, event),
                  [&](std::uint8_t* out) { return encodeEvent(out, track, event, orBeforeFirst(prevEvent)); });
}

Status writeTrack(ByteSink& writer, const Track& track)
{
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    // The length field holds 32 bits; a longer track's length wraps, as it
    // would in any writer of this format.
    if (!writer.Patchable) {
        // A pipe takes bytes once: the length is counted before the events go.
        const auto length = static_cast<std::uint32_t>(encodedTrackBytes(track));
        if (Status failed = writeBigEndian(writer, length, 4))
            return failed;
        return writeTrackEvents(writer, track);
    }
    // Elsewhere the length is filled in once the events are written.
    const std::uint64_t lengthAt = sinkPosition(writer);
    if (Status failed = writeBigEndian(writer, 0, 4))
        return failed;
    if (Status failed = writeTrackEvents(writer, track))
        return failed;
    const auto length = static_cast<std::uint32_t>(sinkPosition(writer) - lengthAt - 4);
    return patchBigEndian(writer, lengthAt, length);
}

Status WriteMidi(ByteSink& writer, const Midi& midi)
{
    if (Status failed = writeBigEndian(writer, MidiHeader, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, 6, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.Type, 2))
        return failed;
    if (Status failed = writeBigEndian(writer, static_cast<std::uint16_t>(midi.Tracks.size()), 2))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.TicksPerQuarter, 2))
        return failed;
    for (const Track& track : midi.Tracks)
        if (Status failed = writeTrack(writer, track))
            return failed;
    return flushSink(writer);
}
