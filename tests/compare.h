// Comparing MIDI data by value: payloads by their bytes, not by their ids in a
// track's store. Shared by the tests and the fuzz targets.
#pragma once

#include "midi.h"

#include <cstdint>
#include <vector>

// An event with its payload bytes, independent of any track's payload store.
struct OwnedEvent {
    MidiEvent Event;
    std::vector<std::uint8_t> Payload;
};

OwnedEvent ownedEvent(const Track& track, const MidiEvent& event);
// Field by field, payloads compared by their bytes (not by their ids).
bool sameEvent(const OwnedEvent& a, const OwnedEvent& b);
bool sameTrack(const Track& a, const Track& b);
bool sameMidi(const Midi& a, const Midi& b);
