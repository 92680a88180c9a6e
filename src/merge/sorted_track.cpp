#include "merge/sorted_track.h"

#include "codec/parse.h"
#include "codec/write.h"

#include <algorithm>

namespace {

// Orders events by AbsoluteTime (unsigned); used with a stable sort, so events
// of equal time keep their order.
struct ByEventTime {
    bool operator()(const MidiEvent& a, const MidiEvent& b) const
    {
        return a.AbsoluteTime < b.AbsoluteTime;
    }
};

} // namespace

// The sorted tracks stand in track order.
const SortedTrack* sortedTrack(const Midi& midi, std::size_t trackIndex)
{
    const std::vector<SortedTrack>& sorted = midi.Merge->Sorted;
    if (sorted.empty()) [[likely]]
        return nullptr;
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), trackIndex,
                                        [](const SortedTrack& track, std::size_t index) { return track.TrackIndex < index; });
    return found != sorted.end() && found->TrackIndex == trackIndex ? &*found : nullptr;
}

SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep)
{
    std::vector<MidiEvent> kept;
    TrackEvents events = trackEvents(midi, midi.Tracks[trackIndex]);
    MidiEvent event;
    std::size_t room = 0;
    while (nextEvent(events, event)) {
        if (shouldIncludeEvent(event, keep)) {
            kept.push_back(event);
            room += MaxEventHeadBytes + event.Payload.size();
        }
    }
    std::stable_sort(kept.begin(), kept.end(), ByEventTime{});
    SortedTrack sorted;
    sorted.TrackIndex = trackIndex;
    if (kept.empty())
        return sorted;
    sorted.FirstTime = kept.front().AbsoluteTime;
    sorted.LastTime = kept.back().AbsoluteTime;
    sorted.Bytes.resize(room);
    std::uint8_t* out = sorted.Bytes.data();
    const MidiEvent* before = nullptr;
    RunningState running; // as a decoder of the sorted bytes stands before each event
    constexpr std::size_t SortedInterval = 64;
    for (std::size_t index = 0; index < kept.size(); ++index) {
        if (index > 0 && index % SortedInterval == 0)
            sorted.Checkpoints.push_back({static_cast<std::size_t>(out - sorted.Bytes.data()), running.Time,
                                          running.Status});
        out = writeEvent(out, kept[index], before);
        before = &kept[index];
        running.Time = before->AbsoluteTime;
        if (before->EventType != MetaOrSysEx)
            running.Status = statusByte(*before);
    }
    sorted.Bytes.resize(static_cast<std::size_t>(out - sorted.Bytes.data()));
    return sorted;
}

