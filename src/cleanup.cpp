/*
 * Turns a file's tracks into one time-ordered stream of the events a keep list selects, without
 * building the merged track first. cleanupMidi stores the list and sorts in advance the tracks
 * whose times go back; mergedEvents then finds where each track's kept events begin, and repeated
 * calls of nextEvent pull from a heap holding one key per playing track. The stream points into
 * the Midi it was made from, which must stay in place and unchanged until the last event is taken.
 */
#include "cleanup.h"

#include "text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Both error messages print this text, and nothing ties it to the names addKeepItem tests: change
// the two together.
constexpr std::string_view KeepChoices = "lyrics, text, karaoke, markers, signatures, names, sysex, end, all";

// Sets the items that name turns on; false for an unknown name.
bool addKeepItem(KeepList& keep, std::string_view name)
{
    const bool all = name == "all";
    const bool karaoke = name == "karaoke";
    bool known = all || karaoke;
    // A group name reaches an item through alsoBy: "karaoke" sets Lyrics and Text and nothing
    // else. Flags are only turned on, so repeated or overlapping items do no harm.
    const auto item = [&](std::string_view itemName, bool& flag, bool alsoBy = false) {
        if (all || alsoBy || name == itemName) {
            flag = true;
            known = true;
        }
    };
    item("lyrics", keep.Lyrics, karaoke);
    item("text", keep.Text, karaoke);
    item("markers", keep.Markers);
    item("signatures", keep.Signatures);
    item("names", keep.Names);
    item("sysex", keep.SysEx);
    item("end", keep.End);
    return known;
}

const SortedTrack* sortedTrack(const Midi& midi, std::size_t trackIndex)
{
    for (const SortedTrack& sorted : midi.Merge->Sorted)
        if (sorted.TrackIndex == trackIndex)
            return &sorted;
    return nullptr;
}

// The kept events of a track that goes back in time, sorted stably: merging
// the sorted tracks with ties going to the earlier track then gives exactly
// the stable sort of all kept events in track order.
SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep)
{
    SortedTrack sorted;
    sorted.TrackIndex = trackIndex;
    TrackEvents events = trackEvents(midi, midi.Tracks[trackIndex]);
    MidiEvent event;
    while (nextEvent(events, event))
        if (shouldIncludeEvent(event, keep))
            sorted.Events.push_back(event);
    std::stable_sort(sorted.Events.begin(), sorted.Events.end(), ByEventTime{});
    return sorted;
}

// Moves the cursor to its first kept event at or after where it stands; false at the end.
bool skipToKept(MergeCursor& cursor, const KeepList& keep)
{
    if (cursor.SortedEnd)
        return cursor.SortedNext != cursor.SortedEnd;
    MidiEvent event;
    while (nextEvent(cursor.Events, event))
        if (shouldIncludeEvent(event, keep))
            return true;
    return false;
}

// The event the cursor stands on (the last one decoded, for a track read from its bytes).
const MidiEvent& current(const MergeCursor& cursor)
{
    return cursor.SortedEnd ? *cursor.SortedNext : cursor.Events.Previous;
}

// A sorted run needs its pointer moved before skipToKept looks; a track read from its bytes moves
// on by decoding, which replaces the event current returns.
bool advance(MergeCursor& cursor, const KeepList& keep)
{
    if (cursor.SortedEnd)
        ++cursor.SortedNext;
    return skipToKept(cursor, keep);
}

MergeCursor cursorAtFirstKept(const Midi& midi, std::size_t trackIndex, bool& any)
{
    MergeCursor cursor;
    if (const SortedTrack* sorted = sortedTrack(midi, trackIndex)) {
        cursor.SortedNext = sorted->Events.data();
        cursor.SortedEnd = sorted->Events.data() + sorted->Events.size();
    } else {
        cursor.Events = trackEvents(midi, midi.Tracks[trackIndex]);
    }
    any = skipToKept(cursor, midi.Merge->Keep);
    return cursor;
}

// Orders by time, then by track, so one integer comparison gives ties to the earlier track. The
// low 16 bits stay clear for the slot: time 2, track 3 and slot 1 make 0x0000000200030001. Track
// index and slot must each fit 16 bits.
std::uint64_t mergeKey(std::uint32_t time, std::size_t trackIndex)
{
    return (std::uint64_t{time} << 32) | (std::uint64_t{trackIndex} << 16);
}

constexpr std::uint64_t SlotBits = 0xFFFF;

std::size_t trackOf(std::uint64_t key)
{
    return static_cast<std::size_t>((key >> 16) & 0xFFFF);
}

// Both subtrees below node must already be heaps. The key is held aside while smaller children
// move up: in {9, 4, 6}, 4 moves to the root and 9 lands at index 1.
void siftDown(std::vector<std::uint64_t>& heap, std::size_t node)
{
    const std::size_t size = heap.size();
    const std::uint64_t key = heap[node];
    for (;;) {
        std::size_t child = 2 * node + 1;
        if (child >= size)
            break;
        if (child + 1 < size && heap[child + 1] < heap[child])
            ++child;
        if (key <= heap[child])
            break;
        heap[node] = heap[child];
        node = child;
    }
    heap[node] = key;
}

void siftUp(std::vector<std::uint64_t>& heap, std::size_t node)
{
    const std::uint64_t key = heap[node];
    while (node > 0) {
        const std::size_t parent = (node - 1) / 2;
        if (heap[parent] <= key)
            break;
        heap[node] = heap[parent];
        node = parent;
    }
    heap[node] = key;
}

// Brings every track whose first kept event comes before all events in the heap into it.
void admitTracks(MergedEvents& merge)
{
    // An empty heap admits the next track whatever its start, so a heap still empty afterwards
    // means that no track is left. Slot bits never decide this comparison, because a waiting track
    // has no key in the heap.
    while (merge.NextStart < merge.Starts.size() &&
           (merge.Heap.empty() || merge.Starts[merge.NextStart] < merge.Heap.front())) {
        const std::uint64_t start = merge.Starts[merge.NextStart++];
        std::size_t slot;
        // Reusing freed slots keeps the number of cursors to the most tracks playing at once.
        if (merge.FreeSlots.empty()) {
            slot = merge.Slots.size();
            merge.Slots.emplace_back();
        } else {
            slot = merge.FreeSlots.back();
            merge.FreeSlots.pop_back();
        }
        bool any = false;
        merge.Slots[slot] = cursorAtFirstKept(*merge.Input, trackOf(start), any);
        merge.Heap.push_back(start | slot);
        siftUp(merge.Heap, merge.Heap.size() - 1);
    }
}

} // namespace

Result<KeepList> parseKeepList(std::string_view list)
{
    KeepList keep;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        // Names must match exactly, without trimming; an empty item, as after a trailing comma, is
        // refused as unknown.
        if (!addKeepItem(keep, item))
            return Error{"unknown --keep item " + quoteText(item) + "; choose from " + std::string(KeepChoices)};
        if (comma == std::string_view::npos)
            return keep;
        list.remove_prefix(comma + 1);
    }
}

Error missingKeepList()
{
    return Error{"--keep needs a list: " + std::string(KeepChoices)};
}

std::uint64_t keptEventCount(const FileFacts& facts, const KeepList& keep)
{
    std::uint64_t kept = facts.Counts.Channel;
    // Asks the filter about one empty event per kind and first byte, then adds that whole tally,
    // so no track is decoded.
    for (unsigned first = 0; first < 256; ++first) {
        const auto param = static_cast<std::uint8_t>(first);
        if (shouldIncludeEvent(MidiEvent{0, Metadata, MetaChannel, param, 0, {}}, keep))
            kept += facts.Counts.Meta[first];
        if (shouldIncludeEvent(MidiEvent{0, Metadata, SysExChannel, param, 0, {}}, keep))
            kept += facts.Counts.SysEx[first];
        if (shouldIncludeEvent(MidiEvent{0, Metadata, EscapeChannel, param, 0, {}}, keep))
            kept += facts.Counts.Escape[first];
    }
    return kept;
}

std::uint64_t inputEventCount(const FileFacts& facts)
{
    std::uint64_t count = facts.Counts.Channel;
    for (unsigned first = 0; first < 256; ++first)
        count += facts.Counts.Meta[first] + facts.Counts.SysEx[first] + facts.Counts.Escape[first];
    return count;
}

Midi cleanupMidi(Midi&& input, const KeepList& keep)
{
    Midi merged = std::move(input);
    merged.Type = SingleTrack;
    merged.Merge = std::make_unique<MergePlan>();
    merged.Merge->Keep = keep;
    // Only these tracks are decoded whole and held in memory; the others are decoded as the merge
    // runs.
    for (std::uint16_t trackIndex : merged.Facts.TimesGoBack)
        merged.Merge->Sorted.push_back(sortKeptEvents(merged, trackIndex, keep));
    return merged;
}

MergedEvents mergedEvents(const Midi& merged)
{
    MergedEvents merge;
    merge.Input = &merged;
    merge.Starts.reserve(merged.Tracks.size());
    for (std::size_t trackIndex = 0; trackIndex < merged.Tracks.size(); ++trackIndex) {
        bool any = false;
        // This cursor only finds the start time and is dropped; admitTracks opens the track again
        // when its turn comes. A track without kept events gets no entry.
        const MergeCursor cursor = cursorAtFirstKept(merged, trackIndex, any);
        if (any)
            merge.Starts.push_back(mergeKey(current(cursor).AbsoluteTime, trackIndex));
    }
    // Tracks that start together keep their order, and most files start them all at 0.
    if (!std::is_sorted(merge.Starts.begin(), merge.Starts.end()))
        std::sort(merge.Starts.begin(), merge.Starts.end());
    return merge;
}

bool nextEvent(MergedEvents& merge, MidiEvent& event)
{
    admitTracks(merge);
    if (merge.Heap.empty()) {
        if (merge.EndGiven)
            return false;
        merge.EndGiven = true;
        // With the last kept event at 960 and the latest end of track at 1920, the closing event
        // falls at 1920 if End is kept, otherwise at 960.
        const std::uint32_t endTime = merge.Input->Merge->Keep.End
                                          ? std::max(merge.LastTime, merge.Input->Facts.LatestEndOfTrack)
                                          : merge.LastTime;
        event = makeEndOfTrack(endTime);
        return true;
    }
    const std::uint64_t top = merge.Heap.front();
    const auto slot = static_cast<std::size_t>(top & SlotBits);
    MergeCursor& cursor = merge.Slots[slot];
    event = current(cursor);
    merge.LastTime = event.AbsoluteTime;
    if (advance(cursor, merge.Input->Merge->Keep)) {
        // The track stays in play in the same slot, so its next key replaces the top and one
        // siftDown restores the order.
        merge.Heap.front() = mergeKey(current(cursor).AbsoluteTime, trackOf(top)) | slot;
    } else {
        merge.FreeSlots.push_back(static_cast<std::uint16_t>(slot));
        merge.Heap.front() = merge.Heap.back();
        merge.Heap.pop_back();
        // The last playing track has just left, and siftDown would read a key from an empty heap.
        if (merge.Heap.empty())
            return true;
    }
    siftDown(merge.Heap, 0);
    return true;
}
