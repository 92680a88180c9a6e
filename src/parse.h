// Reading a Standard MIDI File (formats 0, 1 and 2) into a Midi: running status
// resolved, delta times summed into absolute times, every violation an error.
#pragma once

#include "bytesource.h"
#include "error.h"
#include "midi.h"

#include <cstdint>

struct VarInt {
    std::uint32_t Value = 0;
    std::uint32_t ByteCount = 0;
};

struct ReadEvent {
    MidiEvent Event;
    std::uint32_t ByteCount = 0; // bytes consumed, delta time included
};

Result<Midi> ReadMidi(ByteSource& reader);
Result<Track> readTrack(ByteSource& reader);
// prevEvent: the previous event of the same track, or nullptr for the first.
// Payload bytes go into payloads, the event refers to them by id.
Result<ReadEvent> readMidiEvent(ByteSource& reader, const MidiEvent* prevEvent,
                                PayloadStore& payloads);
Result<VarInt> readVarInt(ByteSource& reader);
