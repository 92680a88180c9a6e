// One timed MIDI event, kept to 12 bytes: files run to millions of them.
#pragma once

#include <cstdint>

using MidiEventType = std::uint8_t;

// Index of a payload in its track's PayloadStore; NoPayload for none.
// Keeping it a small index (not a vector per event) holds an event to 12 bytes
// and spares one heap allocation per meta event.
using PayloadId = std::uint32_t;
inline constexpr PayloadId NoPayload = 0;

struct MidiEvent {
    std::uint32_t AbsoluteTime = 0; // ticks since the track start, wrapping at 2^32
    MidiEventType EventType = 0;    // 8..14 channel events, 15 sysex/escape/meta
    std::uint8_t Channel = 0;       // channel, or for class 15 the kind (0, 7, 15)
    std::uint8_t FirstParam = 0;    // first data byte, meta type, or sysex length
    std::uint8_t SecondParam = 0;   // second data byte, else 0
    PayloadId Metadata = NoPayload; // payload bytes of class-15 events
};
