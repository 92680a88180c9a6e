#include "cleanup.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Reads a track's kept events from the front and frees each block of the list
// once it is read, so the input shrinks while the merged track grows.
struct KeptCursor {
    EventList* List;
    size_t Block = 0;
    size_t Offset = 0;
};

bool atEnd(const KeptCursor& cursor)
{
    return cursor.Block == cursor.List->Blocks.size();
}

const MidiEvent& current(const KeptCursor& cursor)
{
    return cursor.List->Blocks[cursor.Block][cursor.Offset];
}

void skipDropped(KeptCursor& cursor)
{
    while (!atEnd(cursor)) {
        std::vector<MidiEvent>& block = cursor.List->Blocks[cursor.Block];
        for (; cursor.Offset < block.size(); ++cursor.Offset)
            if (shouldIncludeEvent(block[cursor.Offset]))
                return;
        std::vector<MidiEvent>().swap(block);
        ++cursor.Block;
        cursor.Offset = 0;
    }
}

void advance(KeptCursor& cursor)
{
    ++cursor.Offset;
    skipDropped(cursor);
}

bool keptEventsInTimeOrder(const EventList& events)
{
    std::uint32_t last = 0;
    for (const MidiEvent& event : events) {
        if (!shouldIncludeEvent(event))
            continue;
        if (event.AbsoluteTime < last)
            return false;
        last = event.AbsoluteTime;
    }
    return true;
}

// A track that goes back in time is stably sorted on its own; merging the
// sorted tracks with ties going to the earlier track then gives exactly the
// stable sort of all kept events in track order.
void sortKeptEvents(Track& track)
{
    std::vector<MidiEvent> kept;
    for (const MidiEvent& event : track.Events)
        if (shouldIncludeEvent(event))
            kept.push_back(event);
    std::stable_sort(kept.begin(), kept.end(), ByEventTime{});
    track.Events = EventList{};
    for (const MidiEvent& event : kept)
        track.Events.push_back(event);
}

// Orders the tracks' next events by time, then by track index.
std::uint64_t mergeKey(const KeptCursor& cursor, size_t trackIndex)
{
    return (std::uint64_t{current(cursor).AbsoluteTime} << 32) | trackIndex;
}

void moveInto(Track& merged, const Track& from, MidiEvent event)
{
    if (event.Metadata != NoPayload)
        event.Metadata = addPayload(merged.Payloads, payloadBytes(from, event));
    merged.Events.push_back(event);
}

} // namespace

bool shouldIncludeEvent(const MidiEvent& event)
{
    return event.EventType != Metadata || event.FirstParam == MetaTempo;
}

Midi cleanupMidi(Midi&& input)
{
    std::vector<KeptCursor> cursors;
    cursors.reserve(input.Tracks.size());
    // A min-heap of mergeKey values, one per track with events left.
    std::vector<std::uint64_t> heap;
    heap.reserve(input.Tracks.size());
    for (Track& track : input.Tracks) {
        if (!keptEventsInTimeOrder(track.Events))
            sortKeptEvents(track);
        cursors.push_back(KeptCursor{&track.Events});
        skipDropped(cursors.back());
        if (!atEnd(cursors.back()))
            heap.push_back(mergeKey(cursors.back(), cursors.size() - 1));
    }
    const auto later = std::greater<std::uint64_t>{};
    std::make_heap(heap.begin(), heap.end(), later);

    Track merged;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t trackIndex = static_cast<size_t>(heap.back() & 0xFFFFFFFFu);
        heap.pop_back();
        const std::uint64_t nextOther =
            heap.empty() ? std::numeric_limits<std::uint64_t>::max() : heap.front();
        // Take this track's events for as long as they come before every other
        // track's next event: in a typical file that is a chord or a phrase at once.
        KeptCursor& cursor = cursors[trackIndex];
        do {
            moveInto(merged, input.Tracks[trackIndex], current(cursor));
            advance(cursor);
        } while (!atEnd(cursor) && mergeKey(cursor, trackIndex) < nextOther);
        if (!atEnd(cursor)) {
            heap.push_back(mergeKey(cursor, trackIndex));
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }

    const std::uint32_t endTime = merged.Events.empty() ? 0 : merged.Events.back().AbsoluteTime;
    merged.Events.push_back(makeEndOfTrack(endTime));

    Midi result;
    result.Type = SingleTrack;
    result.TicksPerQuarter = input.TicksPerQuarter;
    result.Tracks.push_back(std::move(merged));
    input.Tracks.clear();
    return result;
}
