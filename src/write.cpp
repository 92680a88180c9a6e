#include "write.h"

#include "cleanup.h"
#include "parse.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Large enough that a big file costs few writes; its pages are touched only
// as far as a small file's output reaches.
constexpr std::size_t ChunkBytes = 1 << 18;

// Running status: the status byte is left out when the event before, of any
// class, had the same class and channel; so after a meta or sysex event a
// channel event always carries its status.
bool usesRunningStatus(const MidiEvent& event, const MidiEvent* prevEvent)
{
    return prevEvent && prevEvent->EventType == event.EventType && prevEvent->Channel == event.Channel;
}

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
struct ChunkWriter {
    ByteSink& Sink;
    std::unique_ptr<std::uint8_t[]> Chunk = std::make_unique_for_overwrite<std::uint8_t[]>(ChunkBytes);
    std::uint8_t* Out = Chunk.get();
    std::uint8_t* const End = Chunk.get() + ChunkBytes;
};

Status flushChunk(ChunkWriter& writer)
{
    const std::span<const std::uint8_t> encoded(writer.Chunk.get(), writer.Out);
    writer.Out = writer.Chunk.get();
    return writeBytes(writer.Sink, encoded);
}

// An event whose encoding may not fit what is left of the chunk: flushes
// first, and encodes a payload longer than a chunk on its own.
[[gnu::noinline]] Status putLargeEvent(ChunkWriter& writer, const MidiEvent& event,
                                       const MidiEvent* prevEvent)
{
    const std::size_t bound = MaxEventHeadBytes + event.Metadata.size();
    if (Status failed = flushChunk(writer))
        return failed;
    if (bound <= ChunkBytes) {
        writer.Out = writeEvent(writer.Out, event, prevEvent);
        return std::nullopt;
    }
    std::vector<std::uint8_t> large(bound);
    const std::uint8_t* const end = writeEvent(large.data(), event, prevEvent);
    return writeBytes(writer.Sink, std::span<const std::uint8_t>(large.data(), end));
}

template <class Events>
Status writeTrackEvents(ByteSink& sink, Events& events, const VelocityMap& velocities)
{
    ChunkWriter writer{sink};
    MidiEvent previous;
    const MidiEvent* prevEvent = nullptr;
    MidiEvent event;
    while (nextEvent(events, event)) {
        if (event.EventType == MidiOn)
            event.SecondParam = velocities[event.Channel & 0x0F][event.SecondParam & 0x7F];
        if (static_cast<std::size_t>(writer.End - writer.Out) >= MaxEventHeadBytes + event.Metadata.size()) [[likely]]
            writer.Out = writeEvent(writer.Out, event, prevEvent);
        else if (Status failed = putLargeEvent(writer, event, prevEvent))
            return failed;
        previous = event;
        prevEvent = &previous;
    }
    return flushChunk(writer);
}

// A track chunk: tag, length, events. The length precedes the events: where
// the sink can overwrite, it is filled in once they are written; elsewhere
// (a pipe) the track is encoded in memory first. The length field holds 32
// bits; a longer track's length wraps, as it would in any writer of this format.
template <class Events>
Status writeTrack(ByteSink& writer, Events& events, const VelocityMap& velocities)
{
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    if (!canRewrite(writer)) {
        ByteSink encoded;
        if (Status failed = writeTrackEvents(encoded, events, velocities))
            return failed;
        if (Status failed = writeBigEndian(writer, static_cast<std::uint32_t>(encoded.Buffer.size()), 4))
            return failed;
        return writeBytes(writer, encoded.Buffer);
    }
    const std::uint64_t lengthAt = sinkPosition(writer);
    if (Status failed = writeBigEndian(writer, 0, 4))
        return failed;
    if (Status failed = writeTrackEvents(writer, events, velocities))
        return failed;
    const auto length = static_cast<std::uint32_t>(sinkPosition(writer) - lengthAt - 4);
    return patchBytes(writer, lengthAt, bigEndian(length));
}

} // namespace

std::uint8_t* writeVarInt(std::uint8_t* out, std::uint32_t value)
{
    // Seven bits per byte, most significant group first; bit 7 marks every byte but the last.
    if (value < 0x80) {
        *out++ = static_cast<std::uint8_t>(value);
        return out;
    }
    int shift = 28;
    while ((value >> shift) == 0)
        shift -= 7;
    for (; shift > 0; shift -= 7)
        *out++ = static_cast<std::uint8_t>(0x80 | ((value >> shift) & 0x7F));
    *out++ = static_cast<std::uint8_t>(value & 0x7F);
    return out;
}

std::uint8_t* writeMetaEvent(std::uint8_t* out, const MidiEvent& event)
{
    const std::span<const std::uint8_t> payload = event.Metadata;
    if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        // Sysex and escape carry a one-byte length; FirstParam is not consulted.
        *out++ = static_cast<std::uint8_t>((Metadata << 4) | event.Channel);
        *out++ = static_cast<std::uint8_t>(payload.size() & 0xFFu);
    } else {
        *out++ = 0xFF;
        *out++ = event.FirstParam;
        out = writeVarInt(out, static_cast<std::uint32_t>(payload.size()));
    }
    if (!payload.empty())
        std::memcpy(out, payload.data(), payload.size());
    return out + payload.size();
}

std::uint8_t* writeEvent(std::uint8_t* out, const MidiEvent& event, const MidiEvent* prevEvent)
{
    // Modulo 2^32: an event earlier than its predecessor wraps around.
    out = writeVarInt(out, event.AbsoluteTime - (prevEvent ? prevEvent->AbsoluteTime : 0u));
    if (event.EventType == Metadata)
        return writeMetaEvent(out, event);
    // Each byte is stored, and the pointer moves past it only when it
    // belongs (the room holds them all): running status comes and goes from
    // event to event, and a branch on it would often be guessed wrong.
    *out = static_cast<std::uint8_t>((event.EventType << 4) | event.Channel);
    out += usesRunningStatus(event, prevEvent) ? 0 : 1;
    *out++ = event.FirstParam;
    *out = event.SecondParam;
    out += bytesForEvent(event.EventType) == 2 ? 1 : 0;
    return out;
}

Status WriteMidi(ByteSink& writer, const Midi& midi)
{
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
        MergedEvents merged = mergedEvents(midi);
        if (Status failed = writeTrack(writer, merged, midi.Velocities))
            return failed;
    } else {
        for (const Track& track : midi.Tracks) {
            TrackEvents events = trackEvents(midi, track);
            if (Status failed = writeTrack(writer, events, midi.Velocities))
                return failed;
        }
    }
    return flushSink(writer);
}
