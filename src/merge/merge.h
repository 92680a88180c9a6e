// The merge into one track: every channel event and tempo change of all tracks
// (and what --keep names) in time order, closed by one end-of-track event.
// The merge runs as the output is written, one cursor per track decoding from
// the input's bytes.
#pragma once

#include "base/error.h"
#include "codec/midi.h"
#include "codec/parse.h"
#include "merge/select.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Consumes input: a format-0 Midi with the input's division whose one track is
// the merge of the input's tracks, made as it is written (forEachMergedEvent,
// forEachGatheredEvent): the plan of it (MergePlan), the sorted tracks, the
// tracks in the order they join.
Midi planMerge(Midi&& input, const KeepList& keep = {});

// A track's cursor: its next kept event, decoded from its bytes (or its
// sorted bytes). The event it stands on is also the one the next is decoded
// after (for running status and the delta's base).
struct MergeCursor {
    TrackEvents Events; // the bytes after Current
    MidiEvent Current;  // the event the cursor stands on
};

// The merge's bookkeeping: which tracks take part, in a tournament by their
// next event (by time; at equal times the earlier track first, then file order).
struct MergeState {
    const Midi* Input = nullptr;
    // The order in which tracks join the merge (the plan's Starts).
    const std::vector<std::uint32_t>* Starts = nullptr;
    unsigned StartShift = 0;
    std::size_t NextStart = 0;
    // A winner tree over the seats of the tracks taking part: leaf Leaves + s
    // holds (time << 32) | (track << 16) | s of seat s's next event, each node
    // the smaller of its two children, so Tree[1] is the next event of all.
    // A track takes part only between its first and last events, so a file of
    // many short tracks needs few seats.
    std::vector<std::uint64_t> Tree;
    std::size_t Leaves = 0;
    unsigned Height = 0; // matches from a leaf to the root: log2(Leaves)
    std::vector<MergeCursor> Seats;
    std::vector<std::uint16_t> FreeSeats;
};

inline constexpr std::uint64_t NoMoreEvents = ~std::uint64_t{0};

MergeState startMerge(const Midi& merged);
// Brings the next track to join into a seat of its own, on its first kept
// event, whose key it gives (NoMoreEvents when it has none). The seat's leaf
// is the caller's to set.
std::uint64_t admitNextTrack(MergeState& merge);
// The start of the next track to join, or NoMoreEvents.
std::uint64_t nextStart(const MergeState& merge);
std::uint32_t endOfTrackTime(const Midi& merged, std::uint32_t lastTime);

inline std::uint64_t mergeKey(std::uint32_t time, std::size_t trackIndex)
{
    return (std::uint64_t{time} << 32) | (std::uint64_t{trackIndex} << 16);
}

// Gives seat its next key and plays the matches on its way to the root; each
// is a plain minimum, with no branch to guess, against a sibling that this
// replay has not just stored. The matches are spelled out for the tree's
// height, which changes only when the tree grows, so that no loop's end is
// guessed either. Gives the root's new key: the merge goes on from it at
// once, without waiting to read back what was just stored.
[[gnu::always_inline]] inline std::uint64_t replaySeat(MergeState& merge, std::size_t seat, std::uint64_t key)
{
    std::uint64_t* const tree = merge.Tree.data();
    std::size_t node = merge.Leaves + seat;
    tree[node] = key;
    const auto match = [&]() __attribute__((always_inline)) {
        key = std::min(key, tree[node ^ 1]);
        node /= 2;
        tree[node] = key;
    };
    switch (merge.Height) {
    case 16: match(); [[fallthrough]];
    case 15: match(); [[fallthrough]];
    case 14: match(); [[fallthrough]];
    case 13: match(); [[fallthrough]];
    case 12: match(); [[fallthrough]];
    case 11: match(); [[fallthrough]];
    case 10: match(); [[fallthrough]];
    case 9: match(); [[fallthrough]];
    case 8: match(); [[fallthrough]];
    case 7: match(); [[fallthrough]];
    case 6: match(); [[fallthrough]];
    case 5: match(); [[fallthrough]];
    case 4: match(); [[fallthrough]];
    case 3: match(); [[fallthrough]];
    case 2: match(); [[fallthrough]];
    case 1: match(); [[fallthrough]];
    default: break;
    }
    return key;
}

// Moves to the cursor's next kept event; false at the track's end.
[[gnu::always_inline]] inline bool advance(MergeCursor& cursor, const KeepList& keep)
{
    while (nextEvent(cursor.Events, cursor.Current))
        if (shouldIncludeEvent(cursor.Current, keep)) [[likely]]
            return true;
    return false;
}

// Moves the cursor (of key's seat) past the event it stands on; gives the
// key of its next kept event, or NoMoreEvents at the track's end (the seat
// then freed).
[[gnu::always_inline]] inline std::uint64_t moveOn(MergeState& merge, MergeCursor& cursor, std::uint64_t key,
                                                   const KeepList& keep)
{
    if (advance(cursor, keep)) [[likely]]
        return (std::uint64_t{cursor.Current.AbsoluteTime} << 32) | (key & 0xFFFFFFFFu);
    merge.FreeSeats.push_back(static_cast<std::uint16_t>(key & 0xFFFF));
    return NoMoreEvents;
}

// Brings the next track in. It is not in the tree yet, so its events are
// taken for as long as they come before all others (top, the tree's, and the
// next to join), with one match played when they stop: in a file of many
// short tracks, a track's first events are mostly taken so. False: visit
// asked to stop.
template <class Visit>
[[gnu::noinline]] bool joinNextTrack(MergeState& merge, std::uint64_t top, std::uint64_t& nextToJoin,
                                     const KeepList& keep, Visit& visit, std::uint32_t& lastTime)
{
    std::uint64_t key = admitNextTrack(merge);
    nextToJoin = nextStart(merge);
    if (key == NoMoreEvents)
        return true;
    const std::uint64_t others = std::min(top, nextToJoin);
    const auto seat = static_cast<std::size_t>(key & 0xFFFF);
    MergeCursor& cursor = merge.Seats[seat];
    while (key < others) {
        if (!visit(cursor.Current))
            return false;
        lastTime = cursor.Current.AbsoluteTime;
        key = moveOn(merge, cursor, key, keep);
    }
    replaySeat(merge, seat, key);
    return true;
}

// Calls visit with each event of the merged track in order, the end of track
// last; visit gives false to stop, and so does this then. One event per
// match: tracks interleave every few events, so taking runs from one track
// would cost more in wrong guesses than it saves.
template <class Visit>
bool forEachMergedEvent(const Midi& merged, Visit&& visit)
{
    MergeState merge = startMerge(merged);
    const KeepList keep = merged.Merge->Keep;
    std::uint32_t lastTime = 0;
    std::uint64_t nextToJoin = nextStart(merge);
    std::uint64_t top = merge.Tree[1];
    for (;;) {
        // A joining track's key never equals a key in the tree, so the two
        // are equal only when nothing is left either way; one test asks both.
        if (nextToJoin <= top) [[unlikely]] {
            if (nextToJoin == NoMoreEvents)
                break;
            if (!joinNextTrack(merge, top, nextToJoin, keep, visit, lastTime))
                return false;
            top = merge.Tree[1];
            continue;
        }
        const auto seat = static_cast<std::size_t>(top & 0xFFFF);
        MergeCursor& cursor = merge.Seats[seat];
        if (!visit(cursor.Current))
            return false;
        lastTime = cursor.Current.AbsoluteTime;
        top = replaySeat(merge, seat, moveOn(merge, cursor, top, keep));
    }
    return visit(makeEndOfTrack(endOfTrackTime(merged, lastTime)));
}
