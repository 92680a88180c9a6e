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

// Format 1, two tracks of notes on two channels that take turns tick by tick,
// each written with running status throughout (three bytes an event): merged,
// every event carries its status byte again, four bytes. 560 million events
// a track give 3.36 GB, whose merged track of 4.48 GB passes the 4 GiB that
// a track chunk can hold.
GeneratedFile generateTakingTurnsFile(std::uint64_t eventsPerTrack);

// A typical song of a few tracks, tens of kilobytes.
GeneratedFile generateSmallFile();

// Many short tracks ending early beside one long track: 65534 tracks of
// about eventsPerTrack events, all from tick 0 with note lengths of 15 to 960
// ticks and gaps of 0 to 240 (each ends after a few thousand ticks), and,
// with conductorEvents > 0, a conductor track of that many tempo, text and
// signature events spread over a piece far longer. 30 events a track and
// 10000 conductor events give about 2 million events (about 8 MB).
GeneratedFile generateShortTracksBesideALongOne(std::uint64_t eventsPerTrack, unsigned conductorEvents);

// trackCount tracks that start one after another (track k at k / trackCount
// of the piece) and play on to its end, about eventsPerTrack events each:
// the tracks playing at once grow from one to all.
GeneratedFile generateLateStartsFile(unsigned trackCount, std::uint64_t eventsPerTrack);

// trackCount tracks that strike their chords on exactly the same ticks (every
// beat), about eventsPerTrack events each: every batch of time is a burst.
GeneratedFile generateBurstsFile(unsigned trackCount, std::uint64_t eventsPerTrack);

// 16 tracks of about eventsPerTrack events whose times go back now and then
// (a delta that wraps around 2^32, as some writers' loop points do).
GeneratedFile generateTimesGoBackFile(std::uint64_t eventsPerTrack);
