#include "write.h"

namespace {

void putByte(TrackBuffer& writer, unsigned byte)
{
    writer.push_back(static_cast<std::uint8_t>(byte));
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
    if (value > 127)
        writeVarInt(writer, value >> 7, true);
    putByte(writer, (value & 0x7Fu) | (hasMore ? 0x80u : 0u));
}

void writeMetaEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event)
{
    const std::span<const std::uint8_t> payload = payloadBytes(track, event);
    if (event.Channel == SysExChannel || event.Channel == EscapeChannel) {
        // Sysex and escape carry a one-byte length; FirstParam is not consulted.
        putByte(writer, (Metadata << 4) | event.Channel);
        putByte(writer, payload.size() & 0xFFu);
    } else {
        putByte(writer, 0xFF);
        putByte(writer, event.FirstParam);
        writeVarInt(writer, static_cast<std::uint32_t>(payload.size()));
    }
    writer.insert(writer.end(), payload.begin(), payload.end());
}

void writeEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event,
                const MidiEvent* prevEvent)
{
    // Modulo 2^32: an event earlier than its predecessor wraps around.
    writeVarInt(writer, event.AbsoluteTime - (prevEvent ? prevEvent->AbsoluteTime : 0u));
    if (event.EventType == Metadata) {
        writeMetaEvent(writer, track, event);
        return;
    }
    // Running status: the status byte is left out when the event before, of
    // any class, had the same class and channel; so after a meta or sysex
    // event a channel event always carries its status.
    const bool runningStatus = prevEvent && prevEvent->EventType == event.EventType &&
                               prevEvent->Channel == event.Channel;
    if (!runningStatus)
        putByte(writer, (static_cast<unsigned>(event.EventType) << 4) | event.Channel);
    putByte(writer, event.FirstParam);
    if (bytesForEvent(event.EventType) == 2)
        putByte(writer, event.SecondParam);
}

Status writeTrack(ByteSink& writer, const Track& track)
{
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    TrackBuffer trackContent;
    // Most events take two to four bytes with running status.
    trackContent.reserve(track.Events.size() * 4 + track.Payloads.Bytes.size());
    const MidiEvent* prevEvent = nullptr;
    for (const MidiEvent& event : track.Events) {
        writeEvent(trackContent, track, event, prevEvent);
        prevEvent = &event;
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
