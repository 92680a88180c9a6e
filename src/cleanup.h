// The merge into one track: every channel event and tempo change of all tracks
// (and what --keep names) in time order, closed by one end-of-track event.
// The merge runs as the output is written, one cursor per track decoding from
// the input's bytes.
#pragma once

#include "error.h"
#include "midi.h"
#include "parse.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Orders events by AbsoluteTime (unsigned); used with a stable sort, so events
// of equal time keep their order.
struct ByEventTime {
    bool operator()(const MidiEvent& a, const MidiEvent& b) const
    {
        return a.AbsoluteTime < b.AbsoluteTime;
    }
};

// The selection rule. Channel events and tempo metas always pass; so do sysex
// and escape events whose one-byte length happens to equal the tempo type
// (81), since only the class and the first parameter are looked at. keep adds
// the kinds it names; the input's own ends of track never pass.
inline bool shouldIncludeEvent(const MidiEvent& event, const KeepList& keep = {})
{
    if (event.EventType != Metadata || event.FirstParam == MetaTempo) [[likely]]
        return true;
    if (event.Channel != MetaChannel)
        return keep.SysEx;
    switch (event.FirstParam) {
    case MetaText: return keep.Text;
    case MetaLyric: return keep.Lyrics;
    case MetaMarker:
    case MetaCue: return keep.Markers;
    case MetaTime:
    case MetaKey: return keep.Signatures;
    case MetaCopyright:
    case MetaTrack:
    case MetaInstrument: return keep.Names;
    default: return false;
    }
}

// "lyrics,sysex" and so on; an unknown or empty item is an error.
Result<KeepList> parseKeepList(std::string_view list);
// The message for --keep without its list.
Error missingKeepList();

// How many of the input's events the merge keeps.
std::uint64_t keptEventCount(const FileFacts& facts, const KeepList& keep);
std::uint64_t inputEventCount(const FileFacts& facts);

// Consumes input: a format-0 Midi with the input's division whose one track is
// the merge of the input's tracks, made as it is written (mergedEvents).
Midi cleanupMidi(Midi&& input, const KeepList& keep = {});

// A track's cursor: its next kept event, decoded from its bytes or taken from
// its sorted events.
struct MergeCursor {
    TrackEvents Events;
    const MidiEvent* SortedNext = nullptr; // for a sorted track; Events unused then
    const MidiEvent* SortedEnd = nullptr;
};

// The merged events of a Midi made by cleanupMidi, one at a time: by time,
// at equal times the earlier track first, then file order; then the end of track.
struct MergedEvents {
    const Midi* Input = nullptr;
    // (first kept time << 32) | (track << 16) of each track with a kept event,
    // ascending: the order in which tracks join the merge.
    std::vector<std::uint64_t> Starts;
    std::size_t NextStart = 0;
    // A binary min-heap of (time << 32) | (track << 16) | slot over the tracks
    // that have joined and still have events: tracks take part only between
    // their first and last events, so a file of many short tracks stays small here.
    std::vector<std::uint64_t> Heap;
    std::vector<MergeCursor> Slots;
    std::vector<std::uint16_t> FreeSlots;
    std::uint32_t LastTime = 0;
    bool EndGiven = false;
};

MergedEvents mergedEvents(const Midi& merged);
bool nextEvent(MergedEvents& merge, MidiEvent& event);
