/*
 * Builds events and keeps their variable-length bytes in a store that events point into by id. One
 * byte array carries the payloads back to back, beside a list of where each ends; an id is a place
 * in that list, counted from 1. The store is allocated on its first write, and readers take its
 * absence as empty.
 */
#include "midi.h"

#include "fatal.h"

#include <limits>
#include <string>

void stopOnUnknownEventType(MidiEventType eventType)
{
    fatalStop("Unknown event type " + std::to_string(eventType));
}

bool payloadStoreHasRoom(const PayloadStore& store)
{
    // closePayload narrows the count to PayloadId unchecked, so this must hold before each new
    // payload.
    return !store.Stored || store.Stored->Ends.size() < std::numeric_limits<PayloadId>::max();
}

void appendPayloadBytes(PayloadStore& store, std::span<const std::uint8_t> bytes)
{
    if (!store.Stored)
        store.Stored = std::make_unique<PayloadBytes>();
    // Several calls can build one payload before closePayload ends it. The bytes must not view
    // this same store, as growth may move it.
    store.Stored->Bytes.insert(store.Stored->Bytes.end(), bytes.begin(), bytes.end());
}

PayloadId closePayload(PayloadStore& store)
{
    if (!store.Stored)
        store.Stored = std::make_unique<PayloadBytes>();
    store.Stored->Ends.push_back(store.Stored->Bytes.size());
    return static_cast<PayloadId>(store.Stored->Ends.size());
}

PayloadId addPayload(PayloadStore& store, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return NoPayload;
    appendPayloadBytes(store, bytes);
    return closePayload(store);
}

std::span<const std::uint8_t> payloadBytes(const PayloadStore& store, PayloadId id)
{
    if (id == NoPayload || !store.Stored || id > store.Stored->Ends.size())
        return {};
    const std::vector<std::uint64_t>& ends = store.Stored->Ends;
    // After payloads of 3 and 5 bytes the ends are 3 and 8, so id 2 runs from ends[0] = 3 to 8.
    // The view holds only until the next append.
    const std::uint64_t begin = id == 1 ? 0 : ends[id - 2];
    const std::uint64_t end = ends[id - 1];
    return {store.Stored->Bytes.data() + begin, static_cast<size_t>(end - begin)};
}

size_t payloadByteCount(const PayloadStore& store)
{
    return store.Stored ? store.Stored->Bytes.size() : 0;
}

MidiEvent makeChannelEvent(std::uint32_t time, unsigned eventType, unsigned channel,
                           unsigned firstParam, unsigned secondParam)
{
    return MidiEvent{time, static_cast<MidiEventType>(eventType),
                     static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(firstParam),
                     static_cast<std::uint8_t>(secondParam), NoPayload};
}

MidiEvent makeEndOfTrack(std::uint32_t time)
{
    return MidiEvent{time, Metadata, MetaChannel, MetaEnd, 0, NoPayload};
}

MidiEvent makeMetaEvent(Track& track, std::uint32_t time, unsigned metaType,
                        std::span<const std::uint8_t> payload)
{
    return MidiEvent{time, Metadata, MetaChannel, static_cast<std::uint8_t>(metaType), 0,
                     addPayload(track.Payloads, payload)};
}

MidiEvent makeSysExEvent(Track& track, std::uint32_t time, unsigned kind,
                         std::span<const std::uint8_t> payload)
{
    // Keeps only the low byte of the size: 300 bytes give 44, so the full length must come from
    // the payload.
    return MidiEvent{time, Metadata, static_cast<std::uint8_t>(kind),
                     static_cast<std::uint8_t>(payload.size()), 0,
                     addPayload(track.Payloads, payload)};
}
