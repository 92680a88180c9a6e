#include "merge/merge.h"

#include "merge/sorted_track.h"

#include <algorithm>

namespace {

// Whether a track joins the merge: it has events, and kept ones when it is
// sorted. Asked in track order, with sorted walking the sorted tracks (in
// track order too) alongside.
bool joins(const Midi& merged, std::size_t trackIndex, std::vector<SortedTrack>::const_iterator& sorted)
{
    if (sorted != merged.Merge->Sorted.cend() && sorted->TrackIndex == trackIndex)
        return !(sorted++)->Bytes.empty();
    return merged.Tracks[trackIndex].End > merged.Tracks[trackIndex].Begin;
}

std::vector<std::uint16_t> joiningTracks(const Midi& merged)
{
    std::vector<std::uint16_t> joining;
    joining.reserve(merged.Tracks.size());
    auto sorted = merged.Merge->Sorted.cbegin();
    for (std::size_t trackIndex = 0; trackIndex < merged.Tracks.size(); ++trackIndex)
        if (joins(merged, trackIndex, sorted))
            joining.push_back(static_cast<std::uint16_t>(trackIndex));
    return joining;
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
    std::vector<SortedTrack> sorted = sortKeptTracks(input, keep);
    return planMerge(std::move(input), keep, std::move(sorted));
}

Midi planMerge(Midi&& input, const KeepList& keep, std::vector<SortedTrack>&& sorted)
{
    Midi merged = std::move(input);
    merged.Type = SingleTrack;
    merged.Merge = std::make_unique<MergePlan>();
    merged.Merge->Keep = keep;
    merged.Merge->Sorted = std::move(sorted);
    stopShortOfEndsOfTrack(merged);
    merged.Merge->Joining = joiningTracks(merged);
    return merged;
}

std::uint32_t endOfTrackTime(const Midi& merged, std::uint32_t lastTime)
{
    return merged.Merge->Keep.End ? std::max(lastTime, merged.Facts.LatestEndOfTrack) : lastTime;
}
