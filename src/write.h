// Writing a Midi as a Standard MIDI File: shortest delta times, running status
// for consecutive channel events of one class and channel. A track's length
// precedes its bytes, so it is counted first; the events are then encoded and
// written chunk by chunk.
#pragma once

#include "bytesink.h"
#include "error.h"
#include "midi.h"

#include <cstdint>
#include <vector>

using TrackBuffer = std::vector<std::uint8_t>;

// Writes the whole file and flushes the sink; the first failing write is returned.
[[nodiscard]] Status WriteMidi(ByteSink& writer, const Midi& midi);
[[nodiscard]] Status writeTrack(ByteSink& writer, const Track& track);
// prevEvent: the event written just before in the same track, of any class, or nullptr.
void writeEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event,
                const MidiEvent* prevEvent);
void writeMetaEvent(TrackBuffer& writer, const Track& track, const MidiEvent& event);
void writeVarInt(TrackBuffer& writer, std::uint32_t value, bool hasMore = false);
