// What the code under test is compared with: files decoded into models (every
// payload copied), and the merge as plainly as it can be said. Shared by the
// tests and the fuzz targets.
#pragma once

#include "codec/bytesource.h"
#include "codec/midi.h"
#include "fixture.h"

#include <cstddef>
#include <span>
#include <string>

// Reads a copy of bytes that midi then owns: the error message, or "" with midi filled in.
std::string readFromBytes(std::span<const std::uint8_t> bytes, Midi& midi);
// A source that reads bytes through its read function, at most pieceSize at a
// time, so that fields and payloads are cut at piece boundaries.
ByteSource sourceInPieces(std::span<const std::uint8_t> bytes, std::size_t pieceSize,
                          std::size_t expectedSize = 0);

// How far the reader read: to the end of the last track's events, or of the header.
std::size_t bytesRead(const Midi& midi);

TrackModel decodeTrack(const Midi& midi, const Track& track);
// The tracks as read (a merge plan, if any, left aside).
MidiModel decodeInput(const Midi& midi);
// The error message, or "" with model filled in.
std::string decodeFile(std::span<const std::uint8_t> bytes, MidiModel& model);

// The events encoded one after another by writeEvent, each into the room
// the encoders ask for.
Bytes encodeWithWriter(const TrackModel& events);
// WriteMidi into memory; empty on failure.
Bytes writeToBytes(const Midi& midi);
// What WriteMidi writes for midi, decoded again. Bytes that do not read back
// give format 0xFFFF and the reader's message as a text event, so that a
// comparison fails and shows it.
MidiModel decodeWritten(const Midi& midi);
// The events of a merged Midi in the order the merge gives them, end of track
// last; batchEvents: the merge's events a batch (0: its own choice).
TrackModel mergedEvents(const Midi& merged, std::size_t batchEvents = 0);

// Each item of a KeepList and its name in a --keep list, in the order the
// tests and fuzz targets set and show them.
struct KeepItem {
    bool KeepList::*Flag;
    const char* Name;
};
inline constexpr KeepItem KeepItems[] = {
    {&KeepList::Lyrics, "lyrics"}, {&KeepList::Text, "text"},   {&KeepList::Markers, "markers"},
    {&KeepList::Signatures, "signatures"},
    {&KeepList::Names, "names"},   {&KeepList::SysEx, "sysex"}, {&KeepList::End, "end"},
};

// Whether the merge keeps event with keep: channel events, tempo changes
// (and, as the selection looks only at the class and the first byte, sysex
// and escape events of length 81), and the kinds keep names.
bool referenceKeeps(const OwnedEvent& event, const KeepList& keep);
// The kept events of all tracks in track order, std::stable_sort by time,
// then one end of track at the last kept event's time (or, with keep.End, at
// the latest of that and the input's ends of track).
TrackModel referenceMerge(const std::vector<TrackModel>& tracks, const KeepList& keep = {});
// The format-0 file a conversion of input makes, velocities unchanged.
MidiModel referenceConversion(const MidiModel& input, const KeepList& keep = {});
