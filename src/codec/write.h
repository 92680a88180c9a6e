// Writing a Midi as a Standard MIDI File: shortest delta times, running status
// for consecutive channel events of one class and channel, note-on velocities
// through the Midi's velocity map. Events are encoded into one bounded, reused
// chunk that is handed to the sink each time it fills.
#pragma once

#include "codec/bytesink.h"
#include "base/error.h"
#include "codec/midi.h"
#include "base/work.h"

#include <cstddef>
#include <cstdint>

// Room an encoding can take at most: a variable-length quantity, and an
// event without its payload (delta, status, meta type, payload length).
inline constexpr std::size_t MaxVarIntBytes = 5;
inline constexpr std::size_t MaxEventHeadBytes = MaxVarIntBytes + 2 + MaxVarIntBytes;

// Writes the whole file and flushes the sink; the first failing write is
// returned, or the refusal of a track longer than work.TrackBytes (its whole
// length counted, none of it past the limit written). work: the threads it
// may use, and whom it tells how many events are written. With several
// threads a large merge is cut into time ranges, merged and encoded side by
// side and written in order: the same bytes.
[[nodiscard]] Status WriteMidi(ByteSink& writer, const Midi& midi, const Work& work = {});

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

// The stitch between two ranges of the merged track: the first event of a
// range encoded after the state in which the range before it ended (its
// delta from the last written event's time, its status byte left out for
// running status), its note-on velocity through the map.
std::uint8_t* stitchEvent(std::uint8_t* out, const MidiEvent& event, WrittenBefore before,
                          const VelocityMap& velocities);

// The encoders write through out, into room made beforehand (MaxEventHeadBytes
// and the payload), and give the position after what they wrote.
// prevEvent: the event written just before in the same track, of any class, or nullptr.
std::uint8_t* writeEvent(std::uint8_t* out, const MidiEvent& event, const MidiEvent* prevEvent);
// The body of a class-15 event: status, type or length, payload.
std::uint8_t* writeMetaEvent(std::uint8_t* out, const MidiEvent& event);
std::uint8_t* writeVarInt(std::uint8_t* out, std::uint32_t value);
