// Fixtures for the tests and the fuzz targets: events that own their payload
// bytes, files described by such events, and the one encoder that spells them
// as bytes, the way the writer does or in the looser ways a reader must take.
#pragma once

#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// An event with its own copy of its payload, so it outlives the bytes it came from.
struct OwnedEvent {
    std::uint32_t AbsoluteTime = 0;
    MidiEventType EventType = 0;
    std::uint8_t Channel = 0;
    std::uint8_t FirstParam = 0;
    std::uint8_t SecondParam = 0;
    Bytes Payload;
    friend bool operator==(const OwnedEvent&, const OwnedEvent&) = default;
};

inline bool isEndOfTrack(const OwnedEvent& event)
{
    return event.EventType == MetaOrSysEx && event.Channel == MetaChannel && event.FirstParam == MetaEnd;
}

using TrackModel = std::vector<OwnedEvent>;

// A file as its header fields and the events of each track.
struct MidiModel {
    std::uint16_t Format = 0;
    std::uint16_t Division = 0;
    std::vector<TrackModel> Tracks;
    friend bool operator==(const MidiModel&, const MidiModel&) = default;
};

OwnedEvent channelEvent(std::uint32_t time, unsigned eventType, unsigned channel, unsigned first,
                        unsigned second = 0);
OwnedEvent metaEvent(std::uint32_t time, unsigned metaType, Bytes payload = {});
// kind is SysExChannel or EscapeChannel; FirstParam is the payload's size (255 for a longer one).
OwnedEvent sysExEvent(std::uint32_t time, unsigned kind, Bytes payload);
OwnedEvent endOfTrack(std::uint32_t time);

OwnedEvent owned(const MidiEvent& event);
// The event as the core sees it, its payload a view of event's bytes.
MidiEvent view(const OwnedEvent& event);

// "time:class/channel first second payload-in-hex", one event a line.
std::string describe(const TrackModel& events);
void PrintTo(const OwnedEvent& event, std::ostream* out);
void PrintTo(const MidiModel& model, std::ostream* out);

Bytes cat(std::initializer_list<Bytes> parts);
// The one encoder of variable-length quantities: seven bits a byte, most
// significant first, bit 7 set on all but the last; leading zero groups pad
// it to minGroups. Bits above bit 31 are for spelling values a reader cuts
// to their low 32 bits.
Bytes varInt(std::uint64_t value, std::size_t minGroups = 1);
// "MThd", 6, format, track count, division.
Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division);
// "MTrk", the length of body, body.
Bytes trackChunk(const Bytes& body);
// "MTrk" with an explicit (possibly wrong) length.
Bytes trackChunk(std::uint32_t declaredLength, const Bytes& body);

// Choices that spell the same events in a looser form; an empty member keeps
// the writer's form.
struct LooseSpelling {
    std::function<Bytes(std::uint32_t)> Quantity; // a delta time or a meta's length
    std::function<bool()> RepeatStatus;           // a channel event's status where running status would do
    // A channel event's status left out after a meta, sysex or escape event
    // when the latest channel event before had the same class and channel.
    std::function<bool()> RunningAfterClass15;
};

// Appends event, which follows prev in its track (nullptr for the first).
// The writer's form: shortest quantities, the status left out exactly when
// prev is a channel event of the same class and channel; a meta is FF, type,
// length, payload; sysex and escape their status, length, payload.
// latestChannelEvent: the latest channel event before event in its track, for
// loose.RunningAfterClass15.
void encodeEvent(Bytes& out, const OwnedEvent& event, const OwnedEvent* prev, const LooseSpelling& loose = {},
                 const OwnedEvent* latestChannelEvent = nullptr);
Bytes encodeEvents(const TrackModel& events);
// The whole file in the writer's form, each chunk length exact.
Bytes encodeFile(const MidiModel& model);
