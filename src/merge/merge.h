// The merge into one track: every channel event and tempo change of all tracks
// (and what --keep names) in time order, closed by one end-of-track event.
// The merge runs as the output is written, one cursor per track decoding from
// the input's bytes.
#pragma once

#include "base/error.h"
#include "codec/midi.h"
#include "codec/parse.h"
#include "merge/select.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Consumes input: a format-0 Midi with the input's division whose one track is
// the merge of the input's tracks, made as it is written (forEachMergedEvent
// in merge/gather.h): the plan of it (MergePlan) with the sorted tracks and
// the tracks that join.
Midi planMerge(Midi&& input, const KeepList& keep = {});
// The same with the tracks that go back in time sorted already: sorted is
// sortKeptTracks(input, keep), made elsewhere (on threads, say).
Midi planMerge(Midi&& input, const KeepList& keep, std::vector<SortedTrack>&& sorted);

// A track's cursor: its next kept event, decoded from its bytes (or its
// sorted bytes). The event it stands on is also the one the next is decoded
// after (for running status and the delta's base).
struct MergeCursor {
    TrackEvents Events; // the bytes after Current
    MidiEvent Current;  // the event the cursor stands on
};

inline constexpr std::uint64_t NoMoreEvents = ~std::uint64_t{0};

// The time of the merged track's end of track, after its last event at lastTime.
std::uint32_t endOfTrackTime(const Midi& merged, std::uint32_t lastTime);

// Moves to the cursor's next kept event; false at the track's end.
[[gnu::always_inline]] inline bool advance(MergeCursor& cursor, const KeepList& keep)
{
    while (nextEvent(cursor.Events, cursor.Current))
        if (shouldIncludeEvent(cursor.Current, keep)) [[likely]]
            return true;
    return false;
}
