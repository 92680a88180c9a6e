#include "merge/merge.h"

#include "merge/sorted_track.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

namespace {

// Puts the cursor on the first kept event of the track (trackIndex in the
// file, its events where track says, or its sorted bytes); false when there
// is none.
bool firstKept(MergeCursor& cursor, const Midi& midi, std::size_t trackIndex, const Track& track)
{
    // A seat is reused by one track after another.
    cursor.Current = MidiEvent{};
    const SortedTrack* sorted = sortedTrack(midi, trackIndex);
    cursor.Events = sorted ? TrackEvents{sorted->Bytes.data(), sorted->Bytes.data() + sorted->Bytes.size(), 0}
                           : trackEvents(midi, track);
    return advance(cursor, midi.Merge->Keep);
}

// Doubles the leaves, keeping every seat's key.
void growTree(MergeState& merge)
{
    const std::size_t leaves = merge.Leaves * 2;
    std::vector<std::uint64_t> tree(2 * leaves, NoMoreEvents);
    std::copy(merge.Tree.begin() + static_cast<std::ptrdiff_t>(merge.Leaves), merge.Tree.end(),
              tree.begin() + static_cast<std::ptrdiff_t>(leaves));
    for (std::size_t node = leaves - 1; node > 0; --node)
        tree[node] = std::min(tree[2 * node], tree[2 * node + 1]);
    merge.Tree = std::move(tree);
    merge.Leaves = leaves;
    merge.Height += 1;
}

// Sorts starts by their time (the high 16 bits), stably, so that starts of
// the same time stay in track order: a radix sort of two byte-wide digits,
// in linear time and with no comparison to guess at. sorted is its room,
// a word a start, left for the rearrangement that follows.
void sortByStartTime(std::vector<std::uint32_t>& starts, std::vector<std::uint32_t>& sorted)
{
    sorted.resize(starts.size());
    for (unsigned shift = 16; shift < 32; shift += 8) {
        std::array<std::size_t, 257> begins{};
        for (std::uint32_t start : starts)
            ++begins[((start >> shift) & 0xFF) + 1];
        for (std::size_t digit = 1; digit < begins.size(); ++digit)
            begins[digit] += begins[digit - 1];
        for (std::uint32_t start : starts)
            sorted[begins[(start >> shift) & 0xFF]++] = start;
        starts.swap(sorted);
    }
}

// Whether a track joins the merge: it has events, and kept ones when it is
// sorted. Asked in track order, with sorted walking the sorted tracks (in
// track order too) alongside.
bool joins(const Midi& merged, std::size_t trackIndex, std::vector<SortedTrack>::const_iterator& sorted)
{
    if (sorted != merged.Merge->Sorted.cend() && sorted->TrackIndex == trackIndex)
        return !(sorted++)->Bytes.empty();
    return merged.Tracks[trackIndex].End > merged.Tracks[trackIndex].Begin;
}

// A track joins at the time of its first event, kept or not: no later than
// its first kept one, which it finds when it joins. A sorted track's first
// is the earliest of its kept events. The times are reused in place.
std::vector<std::uint32_t> joiningOrder(Midi& merged, unsigned& shift, std::vector<std::uint32_t>& room)
{
    std::vector<std::uint32_t> starts = std::move(merged.Facts.FirstTimes);
    for (const SortedTrack& sorted : merged.Merge->Sorted)
        starts[sorted.TrackIndex] = sorted.FirstTime;
    // Tracks that never join start at 0 (and a later start would only make
    // the shift larger, which is safe): the latest of all is the one to fit.
    const std::uint32_t latest = starts.empty() ? 0 : *std::max_element(starts.begin(), starts.end());
    const auto width = static_cast<unsigned>(std::bit_width(latest));
    shift = width > 16 ? width - 16 : 0;
    std::size_t joining = 0;
    auto sorted = merged.Merge->Sorted.cbegin();
    for (std::size_t trackIndex = 0; trackIndex < starts.size(); ++trackIndex)
        if (joins(merged, trackIndex, sorted))
            starts[joining++] = ((starts[trackIndex] >> shift) << 16) | static_cast<std::uint32_t>(trackIndex);
    starts.resize(joining);
    // Most files start their tracks together, at 0, and are in order already.
    if (!std::is_sorted(starts.begin(), starts.end()))
        sortByStartTime(starts, room);
    return starts;
}

// Whether every track joins, in file order: the records are in place then.
bool joinInFileOrder(const std::vector<Track>& tracks, const std::vector<std::uint32_t>& starts)
{
    if (starts.size() != tracks.size())
        return false;
    for (std::size_t place = 0; place < starts.size(); ++place)
        if ((starts[place] & 0xFFFF) != place)
            return false;
    return true;
}

// Moves the track records into the order in which the tracks join (those
// that never join last), so that the merge reads them one after another; the
// starts keep each track's place in the file for the order of equal times.
// from is room for a word a track (the sort's, when it ran).
void arrangeInJoiningOrder(Midi& merged, std::vector<std::uint32_t>& from)
{
    std::vector<Track>& tracks = merged.Tracks;
    const std::vector<std::uint32_t>& starts = merged.Merge->Starts;
    if (joinInFileOrder(tracks, starts))
        return;
    // from[k]: where the record that goes to place k is now.
    from.resize(tracks.size());
    for (std::size_t place = 0; place < starts.size(); ++place)
        from[place] = starts[place] & 0xFFFF;
    std::size_t place = starts.size();
    auto sorted = merged.Merge->Sorted.cbegin();
    for (std::size_t trackIndex = 0; place < tracks.size(); ++trackIndex)
        if (!joins(merged, trackIndex, sorted))
            from[place++] = static_cast<std::uint32_t>(trackIndex);
    // Each cycle of the permutation in turn, in place; a place filled comes
    // from itself from then on.
    for (std::size_t start = 0; start < tracks.size(); ++start) {
        if (from[start] == start)
            continue;
        const Track first = tracks[start];
        std::size_t at = start;
        for (;;) {
            const std::size_t source = from[at];
            from[at] = static_cast<std::uint32_t>(at);
            if (source == start) {
                tracks[at] = first;
                break;
            }
            tracks[at] = tracks[source];
            at = source;
        }
    }
}


// A track's own end of track is never kept: where it is the last event, the
// merge's view of the track stops inside it, and decoding ends there (an
// event cut short ends checked bytes) without decoding it. Its last three
// bytes (FF 2F and the length) are always its own.
void stopShortOfEndsOfTrack(Midi& merged)
{
    constexpr std::size_t EndOfTrackTail = 3;
    auto otherwise = merged.Facts.EndsOtherwise.cbegin(); // in track order
    for (std::size_t trackIndex = 0; trackIndex < merged.Tracks.size(); ++trackIndex) {
        if (otherwise != merged.Facts.EndsOtherwise.cend() && *otherwise == trackIndex)
            ++otherwise;
        else
            merged.Tracks[trackIndex].End -= EndOfTrackTail;
    }
}

} // namespace

Midi planMerge(Midi&& input, const KeepList& keep)
{
    Midi merged = std::move(input);
    merged.Type = SingleTrack;
    merged.Merge = std::make_unique<MergePlan>();
    merged.Merge->Keep = keep;
    for (std::uint16_t trackIndex : merged.Facts.TimesGoBack)
        merged.Merge->Sorted.push_back(sortKeptEvents(merged, trackIndex, keep));
    stopShortOfEndsOfTrack(merged);
    std::vector<std::uint32_t> room; // the sort's, then the rearrangement's
    merged.Merge->Starts = joiningOrder(merged, merged.Merge->StartShift, room);
    arrangeInJoiningOrder(merged, room);
    return merged;
}

MergeState startMerge(const Midi& merged)
{
    MergeState merge;
    merge.Input = &merged;
    merge.Starts = &merged.Merge->Starts;
    merge.StartShift = merged.Merge->StartShift;
    merge.Leaves = 1;
    merge.Tree.assign(2, NoMoreEvents);
    return merge;
}

// Tracks join in the order of their start times, which in a file of many
// short tracks jumps all over the file: the first bytes of the tracks that
// join soon are asked for ahead, so that they are at hand.
void prefetchJoining(const MergeState& merge)
{
    constexpr std::size_t Ahead = 16;
    if (merge.NextStart + Ahead < merge.Starts->size())
        __builtin_prefetch(merge.Input->Bytes.Data + merge.Input->Tracks[merge.NextStart + Ahead].Begin);
}

std::uint64_t admitNextTrack(MergeState& merge)
{
    prefetchJoining(merge);
    const Track& track = merge.Input->Tracks[merge.NextStart];
    const std::size_t trackIndex = (*merge.Starts)[merge.NextStart++] & 0xFFFF;
    std::size_t seat;
    if (merge.FreeSeats.empty()) {
        seat = merge.Seats.size();
        merge.Seats.emplace_back();
        if (seat == merge.Leaves)
            growTree(merge);
    } else {
        seat = merge.FreeSeats.back();
        merge.FreeSeats.pop_back();
    }
    MergeCursor& cursor = merge.Seats[seat];
    if (firstKept(cursor, *merge.Input, trackIndex, track))
        return mergeKey(cursor.Current.AbsoluteTime, trackIndex) | seat;
    merge.FreeSeats.push_back(static_cast<std::uint16_t>(seat));
    return NoMoreEvents;
}

std::uint64_t nextStart(const MergeState& merge)
{
    if (merge.NextStart == merge.Starts->size())
        return NoMoreEvents;
    const std::uint32_t start = (*merge.Starts)[merge.NextStart];
    return mergeKey((start >> 16) << merge.StartShift, start & 0xFFFF);
}

std::uint32_t endOfTrackTime(const Midi& merged, std::uint32_t lastTime)
{
    return merged.Merge->Keep.End ? std::max(lastTime, merged.Facts.LatestEndOfTrack) : lastTime;
}
