// Deterministic Standard MIDI Files for the benchmarks: the same bytes on every
// machine and every run, so that timings of different builds compare.
#pragma once

#include <cstdint>
#include <vector>

struct GeneratedFile {
    std::vector<std::uint8_t> Bytes;
    std::uint64_t EventCount = 0; // events in all track chunks, ends of track included
};

// Format 1, 16 tracks, about 5 million events (about 17.5 MB): a conductor track
// with tempo changes and text, 15 instrument tracks of notes, controllers, pitch
// bends, program changes, lyrics and sysex, with running status throughout.
GeneratedFile generateLargeFile();

// The same kind of song with eventsPerTrack events in each of 15 instrument
// tracks: 600000 gives about 9 million events (about 30 MB), 20 million about 1 GiB.
GeneratedFile generateHugeFile(std::uint64_t eventsPerTrack);

// Format 1 with the most tracks the header allows (65535), a few events each.
GeneratedFile generateManyTracksFile();

// Format 1, a conductor track and trackCount - 1 instrument tracks that all
// play from the piece's start to its end, chords spread evenly through it,
// about eventsPerTrack events each: every track takes part in the merge at
// every moment. 4096 tracks of 3900 events give about 16 million events
// (about 54 MB); 65535 of 30 about 2 million (about 8 MB).
GeneratedFile generatePlayingTracksFile(unsigned trackCount, std::uint64_t eventsPerTrack);

// A typical song of a few tracks, tens of kilobytes.
GeneratedFile generateSmallFile();
