// The MIDI file as checked: a Midi owns the file's bytes, its tracks are views
// of their event bytes in them, and the few facts the conversion needs were
// gathered by the one reading pass. Events are decoded from the bytes when
// they are needed; nothing stores them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

using MidiFileType = std::uint16_t;
using MidiEventType = std::uint8_t;

// Chunk tags, the four ASCII bytes read as a big-endian number.
inline constexpr std::uint32_t MidiHeader = 0x4D546864;  // "MThd"
inline constexpr std::uint32_t TrackHeader = 0x4D54726B; // "MTrk"

// Event classes: the high nibble of the status byte.
inline constexpr unsigned MidiOff = 8;
inline constexpr unsigned MidiOn = 9;
inline constexpr unsigned AfterTouch = 10;
inline constexpr unsigned ControlChange = 11;
inline constexpr unsigned ProgramChange = 12;
inline constexpr unsigned ChannelAfterTouch = 13;
inline constexpr unsigned PitchWheel = 14;
inline constexpr unsigned MetaOrSysEx = 15; // F0 sysex, F7 escape, FF meta

// Meta event types.
inline constexpr unsigned MetaSequenceNumber = 0;
inline constexpr unsigned MetaText = 1;
inline constexpr unsigned MetaCopyright = 2;
inline constexpr unsigned MetaTrack = 3;
inline constexpr unsigned MetaInstrument = 4;
inline constexpr unsigned MetaLyric = 5;
inline constexpr unsigned MetaMarker = 6;
inline constexpr unsigned MetaCue = 7;
inline constexpr unsigned MetaEnd = 0x2F;
inline constexpr unsigned MetaTempo = 0x51;
inline constexpr unsigned MetaTime = 0x58;
inline constexpr unsigned MetaKey = 0x59;
inline constexpr unsigned MetaSeqInfo = 0x7F;

// File types (the header's format word).
inline constexpr unsigned SingleTrack = 0;
inline constexpr unsigned MultipleTracksAsync = 2; // the highest one accepted

// The Channel of a class-15 event tells its kind.
inline constexpr unsigned SysExChannel = 0;  // status F0
inline constexpr unsigned EscapeChannel = 7; // status F7
inline constexpr unsigned MetaChannel = 15;  // status FF

// One timed event, decoded from the file's bytes; a payload is a view of them.
struct MidiEvent {
    std::uint32_t AbsoluteTime = 0; // ticks since the track start, wrapping at 2^32
    MidiEventType EventType = 0;    // 8..14 channel events, 15 sysex/escape/meta
    std::uint8_t Channel = 0;       // channel, or for class 15 the kind (0, 7, 15)
    std::uint8_t FirstParam = 0;    // first data byte, meta type, or sysex length (sysExFirstParam)
    std::uint8_t SecondParam = 0;   // second data byte, else 0
    std::span<const std::uint8_t> Payload; // of a meta, sysex or escape event (class 15)
};

// A sysex or escape event's first parameter: its length, 255 for any longer
// one, so that only a length of exactly 81 looks like the tempo meta type.
inline std::uint8_t sysExFirstParam(std::uint32_t length)
{
    return length < 0xFF ? static_cast<std::uint8_t>(length) : std::uint8_t{0xFF};
}

// Where one track's events lie in the file's bytes: from the first event to
// where the last one ends (which may be past the chunk's declared length).
struct Track {
    std::size_t Begin = 0;
    std::size_t End = 0;
};

struct FreeBytes {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// The file's bytes: owned when they were read from a file or a stream,
// borrowed when the caller holds them in memory.
struct InputBytes {
    std::unique_ptr<std::uint8_t, FreeBytes> Owned;
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
};

// Events of each class-15 kind by their first parameter (meta type, or the
// sysex/escape length byte), counted while reading: what a choice of kept
// kinds keeps follows from them without another pass.
struct EventCounts {
    std::uint64_t Channel = 0;
    std::array<std::uint64_t, 256> Meta{};
    std::array<std::uint64_t, 256> SysEx{};
    std::array<std::uint64_t, 256> Escape{};
};

// A place to decode a track from: an event's offset in the bytes it is read
// from (the input, or a sorted track's) and the state after the events
// before it (the time of the one before, and the status byte of the latest
// channel event, for running status). Times never go back in a track read
// from checkpoints, so the events before a checkpoint are no later than Time.
struct Checkpoint {
    std::size_t At = 0;
    std::uint32_t Time = 0;
    std::uint8_t Status = 0;
};

// Events between two checkpoints of a track: about 1/256 of its declared
// bytes' worth, so that placing a cursor decodes little, and a short track
// still has a few.
inline std::size_t checkpointInterval(std::size_t trackBytes)
{
    return trackBytes / 256 < 8 ? 8 : trackBytes / 256 > 1024 ? 1024 : trackBytes / 256;
}

// Facts gathered by the reading pass.
struct FileFacts {
    EventCounts Counts;
    std::uint8_t LoudestNoteOn = 0;         // the highest note-on velocity
    std::uint32_t LatestEndOfTrack = 0;     // the latest time of an end-of-track meta
    std::vector<std::uint16_t> TimesGoBack; // tracks whose times wrap around 2^32
    // The tracks whose last event is not an end of track (none, in most
    // files): the merge stops short of the others' last event, which it
    // never keeps, instead of decoding it.
    std::vector<std::uint16_t> EndsOtherwise;
    // The time of each track's first event and of its last (0 for a track
    // without events): when each track joins the merge and leaves it.
    std::vector<std::uint32_t> FirstTimes;
    std::vector<std::uint32_t> LastTimes;
    // Each track's ticks from its first event to its last, summed, and
    // the latest time of a track's last event: their ratio is about the
    // number of tracks playing at once.
    std::uint64_t TicksPlayed = 0;
    std::uint32_t LatestLastTime = 0;
    // Noted only for a conversion on several threads: every few events of
    // each track, in track order, and where each track's own begin (one more
    // entry than tracks, or none).
    std::vector<Checkpoint> Checkpoints;
    std::vector<std::size_t> CheckpointStarts;
};

// New note-on velocity by channel and old velocity: how --max and the
// settings change velocities, applied as the events are written.
using VelocityMap = std::array<std::array<std::uint8_t, 128>, 16>;
VelocityMap identityVelocities();

// What the merge keeps beyond channel events and tempo changes (--keep).
struct KeepList {
    bool Lyrics = false;     // FF 05
    bool Text = false;       // FF 01
    bool Markers = false;    // FF 06, FF 07
    bool Signatures = false; // FF 58, FF 59
    bool Names = false;      // FF 02, FF 03, FF 04
    bool SysEx = false;      // F0, F7
    bool End = false;        // the end of track at the latest input end of track
};

// A track whose kept events go back in time: they are sorted stably on
// their own and encoded again (each delta from the event before), to be
// merged from these bytes like any other track.
struct SortedTrack {
    std::uint16_t TrackIndex = 0;
    std::uint32_t FirstTime = 0;     // of the earliest kept event
    std::uint32_t LastTime = 0;      // of the latest
    std::vector<std::uint8_t> Bytes; // empty when no event is kept
    std::vector<Checkpoint> Checkpoints; // At: offsets in Bytes
};

// Set by the merge: the tracks are written as one, merged as they are
// written.
struct MergePlan {
    KeepList Keep;
    std::vector<SortedTrack> Sorted;
    // The tracks with events (sorted ones: with kept events), in track order.
    std::vector<std::uint16_t> Joining;
};

struct Midi {
    MidiFileType Type = SingleTrack;
    std::uint16_t TicksPerQuarter = 0;
    std::vector<Track> Tracks;
    InputBytes Bytes;
    FileFacts Facts;
    std::unique_ptr<MergePlan> Merge; // null: each track is written as it is
    VelocityMap Velocities = identityVelocities();
};

// Data bytes of a channel event of class 8..14; 0 for any other class, which
// the codec takes on its own path before asking.
inline int bytesForEvent(MidiEventType eventType)
{
    static constexpr std::uint8_t DataBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};
    return DataBytes[eventType & 0x0F];
}

inline std::span<const std::uint8_t> eventBytes(const Midi& midi, const Track& track)
{
    return {midi.Bytes.Data + track.Begin, track.End - track.Begin};
}

MidiEvent makeEndOfTrack(std::uint32_t time);

// The events of the file as read, of every kind, as the check counted them.
std::uint64_t inputEventCount(const FileFacts& facts);
