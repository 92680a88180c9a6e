/*
 * Builds events and models by hand and encodes them to Standard MIDI File bytes without calling
 * writeEvent. encodeFile puts a header before one chunk per track, and encodeEvents passes each
 * event to encodeEvent along with the one before it, which decides the delta time and running
 * status. The header and chunk builders take their counts and lengths as given, so a file can also
 * declare values that do not match its content. The printing functions turn models into text.
 */
#include "fixture.h"

#include <ostream>
#include <sstream>

OwnedEvent channelEvent(std::uint32_t time, unsigned eventType, unsigned channel, unsigned first, unsigned second)
{
    OwnedEvent event;
    event.AbsoluteTime = time;
    // The type is the status byte's high nibble, such as 9 for note on, not the whole byte.
    event.EventType = static_cast<MidiEventType>(eventType);
    event.Channel = static_cast<std::uint8_t>(channel);
    event.FirstParam = static_cast<std::uint8_t>(first);
    // Zeroed for types with one data byte, so a stray argument cannot make two otherwise equal
    // events differ.
    event.SecondParam = bytesForEvent(event.EventType) == 2 ? static_cast<std::uint8_t>(second) : 0;
    return event;
}

OwnedEvent metaEvent(std::uint32_t time, unsigned metaType, Bytes payload)
{
    OwnedEvent event;
    event.AbsoluteTime = time;
    event.EventType = MetaOrSysEx;
    event.Channel = MetaChannel;
    event.FirstParam = static_cast<std::uint8_t>(metaType);
    event.Payload = std::move(payload);
    return event;
}

// The kind goes into Channel and becomes the low nibble of the status: 0 gives F0, 7 gives F7.
OwnedEvent sysExEvent(std::uint32_t time, unsigned kind, Bytes payload)
{
    OwnedEvent event;
    event.AbsoluteTime = time;
    event.EventType = MetaOrSysEx;
    event.Channel = static_cast<std::uint8_t>(kind);
    // Must come before the move below, which takes the payload's size away.
    event.FirstParam = sysExFirstParam(static_cast<std::uint32_t>(payload.size()));
    event.Payload = std::move(payload);
    return event;
}

OwnedEvent endOfTrack(std::uint32_t time)
{
    return metaEvent(time, MetaEnd);
}

OwnedEvent owned(const MidiEvent& event)
{
    return {event.AbsoluteTime, event.EventType, event.Channel, event.FirstParam, event.SecondParam,
            Bytes(event.Payload.begin(), event.Payload.end())};
}

// Borrows the payload: the owned event must outlive the view and its payload must stay unchanged
// meanwhile.
MidiEvent view(const OwnedEvent& event)
{
    return {event.AbsoluteTime, event.EventType, event.Channel, event.FirstParam, event.SecondParam,
            std::span<const std::uint8_t>(event.Payload)};
}

void PrintTo(const OwnedEvent& event, std::ostream* out)
{
    *out << event.AbsoluteTime << ':' << int(event.EventType) << '/' << int(event.Channel) << ' '
         << int(event.FirstParam) << ' ' << int(event.SecondParam);
    // Payload bytes print in hex without leading zeros, so 07 A1 20 shows as "7 a1 20". Hex sticks
    // to a stream, hence the switch back to decimal.
    for (std::uint8_t byte : event.Payload)
        *out << ' ' << std::hex << int(byte) << std::dec;
}

std::string describe(const TrackModel& events)
{
    std::ostringstream out;
    for (const OwnedEvent& event : events) {
        PrintTo(event, &out);
        out << '\n';
    }
    return out.str();
}

void PrintTo(const MidiModel& model, std::ostream* out)
{
    *out << "format " << model.Format << ", division " << model.Division << ", " << model.Tracks.size()
         << " tracks\n";
    for (const TrackModel& track : model.Tracks)
        *out << "track:\n" << describe(track);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Splits the value into 7-bit groups, highest first, with the top bit set on all but the last. 200
// gives groups 01 48 and so bytes 81 48. A larger minGroups pads in front: 0 in two groups is 80
// 00.
Bytes varInt(std::uint64_t value, std::size_t minGroups)
{
    Bytes groups;
    // Runs at least once, so 0 still yields one byte.
    do {
        groups.insert(groups.begin(), static_cast<std::uint8_t>(value & 0x7F));
        value >>= 7;
    } while (value != 0);
    while (groups.size() < minGroups)
        groups.insert(groups.begin(), 0);
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    return groups;
}

// Higher bits that do not fit in width bytes are dropped. Width may be at most 4, as a 32-bit
// value cannot be shifted by 32 or more.
static Bytes bigEndian(std::uint32_t value, int width)
{
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division)
{
    return cat({{'M', 'T', 'h', 'd'}, bigEndian(6, 4), bigEndian(format, 2), bigEndian(tracks, 2),
                bigEndian(division, 2)});
}

// The declared length is written as given and need not match the body; the overload below passes
// the true size.
Bytes trackChunk(std::uint32_t declaredLength, const Bytes& body)
{
    return cat({{'M', 'T', 'r', 'k'}, bigEndian(declaredLength, 4), body});
}

Bytes trackChunk(const Bytes& body)
{
    return trackChunk(static_cast<std::uint32_t>(body.size()), body);
}

// With a default loose, the status byte is left out only directly after an event of the same type
// and channel. After note on, tempo, note on, all on channel 0, the second note on writes 90 again
// unless RunningAfterClass15 exists and returns true. latestChannelEvent matters only in that
// case.
void encodeEvent(Bytes& out, const OwnedEvent& event, const OwnedEvent* prev, const LooseSpelling& loose,
                 const OwnedEvent* latestChannelEvent)
{
    const auto putQuantity = [&](std::uint32_t value) {
        const Bytes bytes = loose.Quantity ? loose.Quantity(value) : varInt(value);
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    // Modulo 2^32: a time before the previous one wraps around.
    putQuantity(event.AbsoluteTime - (prev ? prev->AbsoluteTime : 0));
    const auto sameKind = [&event](const OwnedEvent* other) {
        return other && other->EventType == event.EventType && other->Channel == event.Channel;
    };
    const auto status = static_cast<std::uint8_t>(event.EventType << 4 | event.Channel);
    if (event.EventType != MetaOrSysEx) {
        // Running status also holds across meta, sysex and escape events.
        const bool running = sameKind(prev) || (prev && prev->EventType == MetaOrSysEx && sameKind(latestChannelEvent) &&
                                                loose.RunningAfterClass15 && loose.RunningAfterClass15());
        // RepeatStatus is asked only when the status could be left out, so its calls match real
        // choices.
        if (!running || (loose.RepeatStatus && loose.RepeatStatus()))
            out.push_back(status);
        out.push_back(event.FirstParam);
        if (bytesForEvent(event.EventType) == 2)
            out.push_back(event.SecondParam);
        return;
    }
    out.push_back(status);
    // Only meta events have a type byte; a sysex event's first parameter is derived from its
    // length and is not written.
    if (event.Channel == MetaChannel)
        out.push_back(event.FirstParam);
    putQuantity(static_cast<std::uint32_t>(event.Payload.size()));
    out.insert(out.end(), event.Payload.begin(), event.Payload.end());
}

Bytes encodeEvents(const TrackModel& events)
{
    Bytes out;
    // Null for the first event, so its delta counts from 0 and a channel event writes its status.
    // Every track therefore starts without running status.
    const OwnedEvent* prev = nullptr;
    for (const OwnedEvent& event : events) {
        encodeEvent(out, event, prev);
        prev = &event;
    }
    return out;
}

Bytes encodeFile(const MidiModel& model)
{
    Bytes out = header(model.Format, static_cast<std::uint16_t>(model.Tracks.size()), model.Division);
    for (const TrackModel& track : model.Tracks) {
        const Bytes chunk = trackChunk(encodeEvents(track));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}
