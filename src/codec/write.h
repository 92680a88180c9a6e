// Writing a Midi as a Standard MIDI File: shortest delta times, running status
// for consecutive channel events of one class and channel, note-on velocities
// through the Midi's velocity map. Events are encoded into one bounded, reused
// chunk that is handed to the sink each time it fills.
#pragma once

#include "base/error.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/encoder.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The one track of a merged Midi (its Merge set), made by the merge above
// the codec: Write puts the track's events, its end of track last, into the
// sink it is given, which WriteMidi has put the chunk's tag and length
// around; Events counts them, for the progress.
struct MergedTrackWriter {
    std::uint64_t Events = 0;
    std::function<Status(ByteSink& sink, WriteProgress& progress)> Write;
};

// Writes the whole file on the calling thread and flushes the sink; the
// first failing write is returned, or the refusal of a track longer than
// work.TrackBytes (its whole length counted, none of it past the limit
// written). work: whom it tells how many events are written. A file as read
// is written track by track; a merged one as the one track mergedTrack
// writes (WriteMidiOnThreads in src/threads/ chooses the merge, and the
// threads it runs on).
[[nodiscard]] Status WriteMidi(ByteSink& writer, const Midi& midi, const Work& work = {},
                               const MergedTrackWriter& mergedTrack = {});

// The encoders write through out, into room made beforehand (MaxEventHeadBytes
// and the payload), and give the position after what they wrote.
// prevEvent: the event written just before in the same track, of any class, or nullptr.
std::uint8_t* writeEvent(std::uint8_t* out, const MidiEvent& event, const MidiEvent* prevEvent);
// The body of a class-15 event: status, type or length, payload.
std::uint8_t* writeMetaEvent(std::uint8_t* out, const MidiEvent& event);
std::uint8_t* writeVarInt(std::uint8_t* out, std::uint32_t value);
