// The merge into one track: every channel event and tempo change of all tracks
// in time order, closed by one end-of-track event; everything else is dropped.
#pragma once

#include "midi.h"

// Orders events by AbsoluteTime (unsigned); used with a stable sort, so events
// of equal time keep their order.
struct ByEventTime {
    bool operator()(const MidiEvent& a, const MidiEvent& b) const
    {
        return a.AbsoluteTime < b.AbsoluteTime;
    }
};

// Channel events and tempo metas pass; so do sysex and escape events whose
// one-byte length happens to equal the tempo type (81), since only the class
// and the first parameter are looked at.
bool shouldIncludeEvent(const MidiEvent& event);

// Consumes input: the kept events move into the single track of the result,
// which is format 0 with the input's division.
Midi cleanupMidi(Midi&& input);
