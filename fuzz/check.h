// Checks shared by the fuzz targets. A failed check prints what failed and
// aborts, which libFuzzer records as a finding with the input that caused it.
#pragma once

#include "midi.h"

#include <cstdint>
#include <vector>

[[noreturn]] void fuzzFailure(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzzFailure(#condition, __FILE__, __LINE__))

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
