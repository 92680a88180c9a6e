#include "cleanup.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A track's next kept event. With many tracks nearly every step of the merge
// lands on another track, so a step must touch little memory: the cursor holds
// plain pointers and fits one cache line, and it reaches into the track's list
// of blocks only where a block ends. Each passed block but the last is freed at
// once, so the input shrinks while the merged track grows; the last blocks go
// with the input, in one sweep at the end.
struct alignas(32) KeptCursor {
    const MidiEvent* Next = nullptr; // nullptr once the track is used up
    const MidiEvent* BlockEnd = nullptr;
    EventBlock* Block = nullptr;
    EventBlock* LastBlock = nullptr;
};

bool atEnd(const KeptCursor& cursor)
{
    return cursor.Next == nullptr;
}

void enterBlock(KeptCursor& cursor)
{
    cursor.Next = cursor.Block->data();
    cursor.BlockEnd = cursor.Next + cursor.Block->size();
}

// Moves to the first kept event at or after cursor.Next.
void skipDropped(KeptCursor& cursor)
{
    for (;;) {
        for (; cursor.Next != cursor.BlockEnd; ++cursor.Next)
            if (shouldIncludeEvent(*cursor.Next))
                return;
        if (cursor.Block == cursor.LastBlock) {
            cursor.Next = nullptr;
            return;
        }
        *cursor.Block = EventBlock();
        ++cursor.Block;
        enterBlock(cursor);
    }
}

KeptCursor firstKept(EventList& events)
{
    KeptCursor cursor;
    if (events.Blocks.empty())
        return cursor;
    cursor.Block = &events.Blocks.front();
    cursor.LastBlock = &events.Blocks.back();
    enterBlock(cursor);
    skipDropped(cursor);
    return cursor;
}

// Inline for the common step, a kept event next in the same block: the
// merge takes one event per step, and a call per step would cost it the
// values it holds in registers.
inline void advance(KeptCursor& cursor)
{
    ++cursor.Next;
    if (cursor.Next != cursor.BlockEnd && shouldIncludeEvent(*cursor.Next)) [[likely]]
        return;
    skipDropped(cursor);
}

bool keptEventsInTimeOrder(const EventList& events)
{
    std::uint32_t last = 0;
    for (const EventBlock& block : events.Blocks) {
        for (const MidiEvent& event : block) {
            if (!shouldIncludeEvent(event))
                continue;
            if (event.AbsoluteTime < last)
                return false;
            last = event.AbsoluteTime;
        }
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
    return (std::uint64_t{cursor.Next->AbsoluteTime} << 32) | trackIndex;
}

size_t trackOf(std::uint64_t mergeKey)
{
    return static_cast<size_t>(mergeKey & 0xFFFFFFFFu);
}

// Stands for the key of a track that has no events left; above every real key,
// whose low half is a track index below 2^16.
constexpr std::uint64_t Exhausted = std::numeric_limits<std::uint64_t>::max();

// A tournament ("loser") tree over the tracks' next merge keys. Its leaves
// are the k tracks padded with exhausted ones to a power of two, n in all, so
// that every path from a leaf to the root is equally long. Internal node m
// (1 <= m < n) holds the key that lost the match played there; leaf i sits,
// implicitly, at n + i, so its path is (n + i) / 2, then halving down to 1.
// Replacing the winner's key replays just that path, one comparison per level
// and no branch to mispredict. The merge takes one event per replay: taking a
// run of events from one track while it stays ahead would need a test per
// event whose outcome, in a file whose tracks interleave, changes every few
// events, and the guesses that go wrong cost more than the replays saved.
struct LoserTree {
    std::vector<std::uint64_t> Losers; // n entries, [0] unused
    std::uint64_t Winner = Exhausted;   // the smallest key
};

// Gives the winner's leaf its next key and replays the leaf's path.
void replayWinner(LoserTree& tree, std::uint64_t key)
{
    for (size_t node = (tree.Losers.size() + trackOf(tree.Winner)) / 2; node > 0; node /= 2) {
        const std::uint64_t other = tree.Losers[node];
        const bool otherWins = other < key;
        tree.Losers[node] = otherWins ? key : other;
        key = otherWins ? other : key;
    }
    tree.Winner = key;
}

LoserTree makeLoserTree(std::vector<std::uint64_t> keys)
{
    LoserTree tree;
    if (keys.empty())
        return tree;
    const size_t n = std::bit_ceil(keys.size());
    keys.resize(n, Exhausted);
    // Play every match once, bottom up; winners[m] is the winner at node m.
    std::vector<std::uint64_t> winners(2 * n);
    std::copy(keys.begin(), keys.end(), winners.begin() + static_cast<std::ptrdiff_t>(n));
    tree.Losers.assign(n, Exhausted);
    for (size_t node = n - 1; node > 0; --node) {
        winners[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        tree.Losers[node] = std::max(winners[2 * node], winners[2 * node + 1]);
    }
    tree.Winner = winners[1];
    return tree;
}

// The event as merged holds it: its payload (if any) copied from its track's store to merged's.
MidiEvent movedInto(Track& merged, const Track& from, MidiEvent event)
{
    if (event.Metadata != NoPayload)
        event.Metadata = addPayload(merged.Payloads, payloadBytes(from, event));
    return event;
}

// A list shaped as push_back would shape one of count events, whose events
// are still to be written: the radix sort's scatter writes every one of them
// before anything reads it.
EventList listToScatterInto(size_t count)
{
    EventList list;
    for (size_t left = count; left > 0;) {
        const size_t blockEvents = std::min(left, EventList::BlockSize);
        EventBlock& block = list.Blocks.emplace_back();
        block.reserve(blockEvents);
        block.countIn(blockEvents);
        left -= blockEvents;
    }
    return list;
}

// A stable sort by AbsoluteTime in linear time: least significant digit
// first, as few passes as the times' width needs at 11 bits a pass at most,
// the bits shared out evenly (17 bits take two passes of 9); fewer digits
// a pass keep the scatter's write fronts closer together. All digits are
// counted in one reading, and a pass whose digit is the same for every event
// would change nothing and is skipped. The events move between two lists of
// blocks, which the pool hands out from memory already there (the blocks and
// chunks the input has given back).
void radixSortByTime(EventList& events)
{
    std::uint32_t timeBitsInUse = 0;
    for (const EventBlock& block : events.Blocks)
        for (const MidiEvent& event : block)
            timeBitsInUse |= event.AbsoluteTime;
    constexpr unsigned MaxDigitBits = 11;
    const unsigned timeBits = static_cast<unsigned>(std::bit_width(timeBitsInUse));
    const unsigned passes = (timeBits + MaxDigitBits - 1) / MaxDigitBits;
    if (passes == 0)
        return; // every time is 0
    const unsigned digitBits = (timeBits + passes - 1) / passes;
    const size_t digits = size_t{1} << digitBits;
    // pass * digitBits stays below timeBits, so below 32.
    const auto digit = [digitBits, digits](const MidiEvent& event, unsigned pass) {
        return (event.AbsoluteTime >> (pass * digitBits)) & (digits - 1);
    };
    std::vector<size_t> counts(passes * digits);
    for (const EventBlock& block : events.Blocks)
        for (const MidiEvent& event : block)
            for (unsigned pass = 0; pass < passes; ++pass)
                ++counts[pass * digits + digit(event, pass)];

    EventList sorted = listToScatterInto(events.size());
    for (unsigned pass = 0; pass < passes; ++pass) {
        const auto start = counts.begin() + static_cast<std::ptrdiff_t>(pass * digits);
        const auto stop = start + static_cast<std::ptrdiff_t>(digits);
        if (std::find(start, stop, events.size()) != stop)
            continue;
        // The counts become the positions where each digit's events begin.
        size_t position = 0;
        for (auto next = start; next != stop; ++next)
            position += std::exchange(*next, position);
        for (const EventBlock& block : events.Blocks)
            for (const MidiEvent& event : block)
                std::construct_at(&sorted[start[digit(event, pass)]++], event);
        std::swap(events, sorted);
    }
}

// Many short tracks: the kept events of all tracks in track order, each track
// freed once copied, then one stable sort by time. With tens of thousands of tracks of
// a few events each, the tournament's every step would land on another
// track's cursor and events far apart in memory; this reads them in order.
Track mergeBySorting(Midi& input, size_t inputEvents)
{
    Track merged;
    merged.Events.reserve(inputEvents + 1);
    {
        EventAppender events(merged.Events);
        for (Track& track : input.Tracks) {
            for (const EventBlock& block : track.Events.Blocks)
                for (const MidiEvent& event : block)
                    if (shouldIncludeEvent(event))
                        events.put(movedInto(merged, track, event));
            track = Track{};
        }
    }
    radixSortByTime(merged.Events);
    return merged;
}

// The tracks' kept events merged in a tournament: each track is read from the
// front, block by block, and every passed block is given back at once.
Track mergeByTournament(Midi& input, size_t inputEvents)
{
    std::vector<KeptCursor> cursors;
    cursors.reserve(input.Tracks.size());
    std::vector<std::uint64_t> keys; // mergeKey of each track's first kept event
    keys.reserve(input.Tracks.size());
    for (Track& track : input.Tracks) {
        if (!keptEventsInTimeOrder(track.Events))
            sortKeptEvents(track);
        cursors.push_back(firstKept(track.Events));
        keys.push_back(atEnd(cursors.back()) ? Exhausted : mergeKey(cursors.back(), keys.size()));
    }
    LoserTree tree = makeLoserTree(std::move(keys));

    Track merged;
    merged.Events.reserve(inputEvents + 1);
    EventAppender events(merged.Events);
    while (tree.Winner != Exhausted) {
        const size_t trackIndex = trackOf(tree.Winner);
        KeptCursor& cursor = cursors[trackIndex];
        events.put(movedInto(merged, input.Tracks[trackIndex], *cursor.Next));
        advance(cursor);
        replayWinner(tree, atEnd(cursor) ? Exhausted : mergeKey(cursor, trackIndex));
    }
    events.close();
    return merged;
}

} // namespace

bool shouldIncludeEvent(const MidiEvent& event)
{
    return event.EventType != Metadata || event.FirstParam == MetaTempo;
}

Midi cleanupMidi(Midi&& input)
{
    size_t inputEvents = 0;
    for (const Track& track : input.Tracks)
        inputEvents += track.Events.size();
    // Below this many events a track on average, the sort is the faster way.
    constexpr size_t SortingEventsPerTrack = 32;
    Track merged = inputEvents < SortingEventsPerTrack * input.Tracks.size()
                       ? mergeBySorting(input, inputEvents)
                       : mergeByTournament(input, inputEvents);

    const std::uint32_t endTime = merged.Events.empty() ? 0 : merged.Events.back().AbsoluteTime;
    merged.Events.push_back(makeEndOfTrack(endTime));

    Midi result;
    result.Type = SingleTrack;
    result.TicksPerQuarter = input.TicksPerQuarter;
    result.Tracks.push_back(std::move(merged));
    input.Tracks.clear();
    return result;
}
