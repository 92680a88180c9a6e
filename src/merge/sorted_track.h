// Tracks whose times go back (they wrap around 2^32): their kept events are
// sorted stably on their own and encoded again, each delta from the event
// before, to be merged from these bytes like any other track. Merging the
// sorted tracks with ties going to the earlier track then gives exactly the
// stable sort of all kept events in track order.
#pragma once

#include "codec/midi.h"
#include "codec/parse.h"
#include "merge/select.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A run of a track's events whose times never go back (all events, kept or
// not): where it starts, what decoding it needs of the events before, and
// the time of its first event, a bound of its kept events'.
struct SortRun {
    const std::uint8_t* Begin = nullptr;
    RunningState Before;
    std::uint32_t FirstTime = 0;
};

// What sorting a track works in, kept from one track to the next so that
// its memory is set up once: the track's runs; where they are many and
// short, the kept events as records of their times and events.
struct SortRoom {
    std::vector<SortRun> Runs;
    std::vector<std::uint64_t> Records;
    std::vector<std::uint64_t> Between;
    std::vector<MidiEvent> Others;
};

// The kept events of a track of midi, sorted stably by time.
SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep, SortRoom& room);

// Every track of midi whose times go back (Facts.TimesGoBack), sorted one
// after another, in track order.
std::vector<SortedTrack> sortKeptTracks(const Midi& midi, const KeepList& keep);

// The sorted events of a track that goes back in time, or nullptr.
const SortedTrack* sortedTrack(const Midi& merged, std::size_t trackIndex);
