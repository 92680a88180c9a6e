/*
 * Feeds bytes through a source into ReadMidi, then walks each track with a cursor into events that
 * own their payloads. The way back runs through WriteMidiOnThreads, or event by event through
 * writeEvent, so that either result can be set against a model. The expected merge works on models
 * alone: referenceKeeps picks events, and referenceMerge sorts them and adds the end. Reading
 * helpers leave their output argument untouched when they return an error.
 */
#include "compare.h"

#include "codec/bytesink.h"
#include "codec/parse.h"
#include "codec/write.h"
#include "merge/gather.h"
#include "threads/convert.h"

#include <algorithm>
#include <cstring>
#include <memory>

// With a piece size one above the input size, only the reader's own buffer limits a read.
std::string readFromBytes(std::span<const std::uint8_t> bytes, Midi& midi)
{
    ByteSource source = sourceInPieces(bytes, bytes.size() + 1, bytes.size() + 1);
    Result<Midi> result = ReadMidi(source);
    if (!result.ok())
        return result.error().Message;
    midi = std::move(result.value());
    return "";
}

// The source keeps the span, not the bytes, so the caller's buffer must outlive it.
ByteSource sourceInPieces(std::span<const std::uint8_t> bytes, std::size_t pieceSize, std::size_t expectedSize)
{
    // Held by shared pointer because the lambda cannot change its by-value captures, and so that
    // copies of it advance one position.
    auto at = std::make_shared<std::size_t>(0);
    return readerSource([bytes, pieceSize, at](std::span<std::uint8_t> into) -> Result<std::size_t> {
        // Ten bytes in pieces of 4, read into 8 bytes of room, give 4, 4, 2 and then 0.
        const std::size_t count = std::min({into.size(), pieceSize, bytes.size() - *at});
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (count > 0)
            std::memcpy(into.data(), bytes.data() + *at, count);
        *at += count;
        return count;
    }, expectedSize);
}

std::size_t bytesRead(const Midi& midi)
{
    constexpr std::size_t HeaderBytes = 14;
    return midi.Tracks.empty() ? HeaderBytes : midi.Tracks.back().End;
}

TrackModel decodeTrack(const Midi& midi, const Track& track)
{
    TrackModel events;
    TrackEvents cursor = trackEvents(midi, track);
    MidiEvent event;
    while (nextEvent(cursor, event))
        events.push_back(owned(event));
    return events;
}

MidiModel decodeInput(const Midi& midi)
{
    MidiModel model;
    model.Format = midi.Type;
    model.Division = midi.TicksPerQuarter;
    for (const Track& track : midi.Tracks)
        model.Tracks.push_back(decodeTrack(midi, track));
    return model;
}

std::string decodeFile(std::span<const std::uint8_t> bytes, MidiModel& model)
{
    Midi midi;
    const std::string error = readFromBytes(bytes, midi);
    if (error.empty())
        model = decodeInput(midi);
    return error;
}

Bytes writeToBytes(const Midi& midi)
{
    ByteSink sink;
    if (Status failed = WriteMidiOnThreads(sink, midi))
        return {};
    return sink.Buffer;
}

MidiModel decodeWritten(const Midi& midi)
{
    MidiModel model;
    // The written bytes are a temporary that lasts until decodeFile returns, which is enough
    // because the model copies payloads. A failed write arrives here as empty bytes.
    const std::string error = decodeFile(writeToBytes(midi), model);
    if (!error.empty()) {
        model.Format = 0xFFFF;
        model.Tracks.push_back({metaEvent(0, MetaText, Bytes(error.begin(), error.end()))});
    }
    return model;
}

TrackModel mergedEvents(const Midi& merged, std::size_t batchEvents)
{
    TrackModel events;
    forEachMergedEvent(merged, batchEvents, [&events](const MidiEvent& event) {
        events.push_back(owned(event));
        return true;
    });
    return events;
}

bool referenceKeeps(const OwnedEvent& event, const KeepList& keep)
{
    struct Kind {
        bool KeepList::*Item;
        std::initializer_list<unsigned> MetaTypes;
    };
    static const Kind Kinds[] = {
        {&KeepList::Text, {MetaText}},
        {&KeepList::Names, {MetaCopyright, MetaTrack, MetaInstrument}},
        {&KeepList::Lyrics, {MetaLyric}},
        {&KeepList::Markers, {MetaMarker, MetaCue}},
        {&KeepList::Signatures, {MetaTime, MetaKey}},
    };
    // Tested before the channel, so a match on the first parameter wins whatever keep.SysEx says.
    if (event.EventType != MetaOrSysEx || event.FirstParam == MetaTempo)
        return true;
    if (event.Channel != MetaChannel)
        return keep.SysEx;
    for (const Kind& kind : Kinds)
        if (std::find(kind.MetaTypes.begin(), kind.MetaTypes.end(), event.FirstParam) != kind.MetaTypes.end())
            return keep.*kind.Item;
    // Ends of track land here too, whatever keep.End says; referenceMerge adds its own.
    return false;
}

TrackModel referenceMerge(const std::vector<TrackModel>& tracks, const KeepList& keep)
{
    TrackModel kept;
    std::uint32_t latestEnd = 0;
    for (const TrackModel& track : tracks)
        for (const OwnedEvent& event : track) {
            if (referenceKeeps(event, keep))
                kept.push_back(event);
            // Noted even though referenceKeeps drops the event.
            if (isEndOfTrack(event))
                latestEnd = std::max(latestEnd, event.AbsoluteTime);
        }
    // Stability matters: at equal times, track 0's events stay before track 1's, and each track
    // keeps its own order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const OwnedEvent& a, const OwnedEvent& b) { return a.AbsoluteTime < b.AbsoluteTime; });
    // After the sort the last event is the latest. If it is at 480 and the input's tracks end by
    // 960, the end goes to 480, or to 960 with keep.End.
    std::uint32_t endTime = kept.empty() ? 0 : kept.back().AbsoluteTime;
    if (keep.End)
        endTime = std::max(endTime, latestEnd);
    kept.push_back(endOfTrack(endTime));
    return kept;
}

MidiModel referenceConversion(const MidiModel& input, const KeepList& keep)
{
    return {SingleTrack, input.Division, {referenceMerge(input.Tracks, keep)}};
}

Bytes encodeWithWriter(const TrackModel& events)
{
    Bytes out;
    MidiEvent previous;
    for (size_t i = 0; i < events.size(); ++i) {
        const MidiEvent event = view(events[i]);
        const size_t at = out.size();
        // Makes room for the largest head plus the payload. The resize may move the buffer, so the
        // write pointer is taken only afterwards.
        out.resize(at + MaxEventHeadBytes + event.Payload.size());
        const std::uint8_t* end = writeEvent(out.data() + at, event, i == 0 ? nullptr : &previous);
        // Cuts off the unused room, so the next event starts right behind this one.
        out.resize(static_cast<size_t>(end - out.data()));
        previous = event;
    }
    return out;
}
