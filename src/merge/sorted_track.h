// Tracks whose times go back (they wrap around 2^32): their kept events are
// sorted stably on their own and encoded again, each delta from the event
// before, to be merged from these bytes like any other track. Merging the
// sorted tracks with ties going to the earlier track then gives exactly the
// stable sort of all kept events in track order.
#pragma once

#include "codec/midi.h"
#include "merge/select.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// What sorting a track works in, kept from one track to the next so that
// its memory is set up once: the kept events as records of their times and
// events, the starts of their ascending runs.
struct SortRoom {
    std::vector<std::uint64_t> Records;
    std::vector<std::uint64_t> Between;
    std::vector<MidiEvent> Others;
    std::vector<std::size_t> Runs;
};

// The kept events of a track of midi, sorted stably by time.
SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep, SortRoom& room);

// Every track of midi whose times go back (Facts.TimesGoBack), sorted one
// after another, in track order.
std::vector<SortedTrack> sortKeptTracks(const Midi& midi, const KeepList& keep);

// The sorted events of a track that goes back in time, or nullptr.
const SortedTrack* sortedTrack(const Midi& merged, std::size_t trackIndex);
