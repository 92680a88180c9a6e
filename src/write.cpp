#include "write.h"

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

// Reads everything it needs from event and prevEvent before it stores a byte:
// a byte stored through out could, for all the compiler knows, change them.
std::uint8_t* encodeEvent(std::uint8_t* out, const Track& track, const MidiEvent event,
                          const MidiEvent* prevEvent)
{
    // Modulo 2^32: an event earlier than its predecessor wraps around.
    const std::uint32_t delta = event.AbsoluteTime - (prevEvent ? prevEvent->AbsoluteTime : 0u);
    // Running status: the status byte is left out when the event before, of
    // any class, had the same class and channel; so after a meta or sysex
    // event a channel event always carries its status.
    const bool runningStatus = prevEvent && prevEvent->EventType == event.EventType &&
                               prevEvent->Channel == event.Channel;
    out = encodeVarInt(out, delta);
    if (event.EventType == Metadata)
        return encodeMetaEvent(out, payloadBytes(track, event), event);
    // Each byte is stored, and the pointer moves past it only when it belongs
    // (the room holds them all): no branch to guess at running status, which
    // comes and goes from event to event.
    *out = static_cast<std::uint8_t>((event.EventType << 4) | event.Channel);
    out += runningStatus ? 0 : 1;
    *out++ = event.FirstParam;
    *out = event.SecondParam;
    out += bytesForEvent(event.EventType) == 2 ? 1 : 0;
    return out;
}

// Room that an event's encoding can take at most.
size_t encodedSizeBound(const Track& track, const MidiEvent& event)
{
    return MaxEventBytes + (event.Metadata == NoPayload ? 0 : payloadBytes(track, event).size());
}

// A whole track's encoding, in huge pages where the system offers them.
using TrackContent = std::vector<std::uint8_t, PooledAllocator<std::uint8_t>>;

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

Status writeBigEndian(ByteSink& writer, std::uint32_t value, int width)
{
    std::uint8_t bytes[4];
    for (int i = 0; i < width; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    return writeBytes(writer, {bytes, static_cast<size_t>(width)});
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
                  [&](std::uint8_t* out) { return encodeEvent(out, track, event, prevEvent); });
}

Status writeTrack(ByteSink& writer, const Track& track)
{
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    TrackContent trackContent;
    // Most events take two to four bytes with running status; the slack is
    // the room one block is given before it is trimmed.
    trackContent.reserve(track.Events.size() * 4 + track.Payloads.Bytes.size() +
                         EventList::BlockSize * MaxEventBytes);
    // One block at a time: room for its longest encoding, filled through a
    // pointer, then trimmed to what was written.
    const MidiEvent* prevEvent = nullptr;
    for (const EventBlock& block : track.Events.Blocks) {
        size_t room = 0;
        for (const MidiEvent& event : block)
            room += encodedSizeBound(track, event);
        appendEncoded(trackContent, room, [&](std::uint8_t* out) {
            for (const MidiEvent& event : block) {
                out = encodeEvent(out, track, event, prevEvent);
                prevEvent = &event;
            }
            return out;
        });
    }
    if (Status failed = writeBigEndian(writer, static_cast<std::uint32_t>(trackContent.size()), 4))
        return failed;
    return writeBytes(writer, trackContent);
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
