// The in-memory MIDI file: a Midi owns its tracks, a track owns its events and
// the payload bytes of its meta, system-exclusive and escape events.
#pragma once

#include "eventlist.h"
#include "midievent.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

using MidiFileType = std::uint16_t;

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
inline constexpr unsigned Metadata = 15; // F0 sysex, F7 escape, FF meta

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
inline constexpr unsigned MultipleTracks = 1;
inline constexpr unsigned MultipleTracksAsync = 2;

// The Channel of a class-15 event tells its kind.
inline constexpr unsigned SysExChannel = 0;  // status F0
inline constexpr unsigned EscapeChannel = 7; // status F7
inline constexpr unsigned MetaChannel = 15;  // status FF

// Payload bytes of one track, appended back to back.
struct PayloadBytes {
    std::vector<std::uint8_t> Bytes;
    std::vector<std::uint64_t> Ends; // end offset in Bytes of payload id (index id - 1)
};

// Held through one pointer, made with the first payload: most tracks have
// none, and a file may have 65535 tracks. Copies are deep.
struct PayloadStore {
    std::unique_ptr<PayloadBytes> Stored;

    PayloadStore() = default;
    PayloadStore(PayloadStore&&) noexcept = default;
    PayloadStore& operator=(PayloadStore&&) noexcept = default;
    PayloadStore(const PayloadStore& other)
        : Stored(other.Stored ? std::make_unique<PayloadBytes>(*other.Stored) : nullptr)
    {
    }
    PayloadStore& operator=(const PayloadStore& other)
    {
        if (this != &other)
            *this = PayloadStore(other);
        return *this;
    }
};

struct Track {
    EventList Events;
    PayloadStore Payloads;
};

struct Midi {
    MidiFileType Type = SingleTrack;
    std::uint16_t TicksPerQuarter = 0;
    // In huge pages where the system offers them: a file may hold 65535 tracks.
    std::vector<Track, PooledAllocator<Track>> Tracks;
};

// Stops the process with "Unknown event type %d".
[[noreturn]] void stopOnUnknownEventType(MidiEventType eventType);

// Number of data bytes of a channel event of class 8..14; any other class is a
// fatal stop. Inline, because the reader and the writer ask once per event.
inline int bytesForEvent(MidiEventType eventType)
{
    // Data bytes by class 8..14; class 15 never reaches here.
    static constexpr int DataBytes[] = {2, 2, 2, 2, 1, 1, 2};
    if (eventType < MidiOff || eventType > PitchWheel) [[unlikely]]
        stopOnUnknownEventType(eventType);
    return DataBytes[eventType - MidiOff];
}

// True when another payload id can be handed out.
bool payloadStoreHasRoom(const PayloadStore& store);
// Stores the bytes and returns their id; NoPayload for an empty payload.
PayloadId addPayload(PayloadStore& store, std::span<const std::uint8_t> bytes);
// Appends bytes to the payload that the next closePayload closes.
void appendPayloadBytes(PayloadStore& store, std::span<const std::uint8_t> bytes);
// Closes the payload whose bytes were appended since the last one.
PayloadId closePayload(PayloadStore& store);
// All payload bytes of the store.
size_t payloadByteCount(const PayloadStore& store);
std::span<const std::uint8_t> payloadBytes(const PayloadStore& store, PayloadId id);
inline std::span<const std::uint8_t> payloadBytes(const Track& track, const MidiEvent& event)
{
    return payloadBytes(track.Payloads, event.Metadata);
}

MidiEvent makeChannelEvent(std::uint32_t time, unsigned eventType, unsigned channel,
                           unsigned firstParam, unsigned secondParam = 0);
MidiEvent makeEndOfTrack(std::uint32_t time);
// A meta event (kind MetaChannel) or a sysex/escape event whose FirstParam is
// its length, with the payload stored in track.
MidiEvent makeMetaEvent(Track& track, std::uint32_t time, unsigned metaType,
                        std::span<const std::uint8_t> payload);
MidiEvent makeSysExEvent(Track& track, std::uint32_t time, unsigned kind,
                         std::span<const std::uint8_t> payload);
