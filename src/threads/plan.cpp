#include "threads/plan.h"

#include "codec/parse.h"
#include "merge/gather.h"

#include <algorithm>

namespace {

// The least events of a range: each range places a cursor on every track,
// which must cost little beside its events.
std::uint64_t rangeEvents(std::size_t tracks, const Work& work)
{
    constexpr std::uint64_t LeastRangeEvents = 1 << 15;
    return work.JobEvents ? work.JobEvents : std::max<std::uint64_t>(LeastRangeEvents, 16 * std::uint64_t{tracks});
}

// Whether the merge of a file of these bytes and tracks may be cut into
// ranges: only then does the check note checkpoints. Events take 3 to 5
// bytes in the files seen; counting 8 leaves out the files that would only
// just make two ranges (many tracks of a few events each), where the
// checkpoints would mostly go unused.
bool mayCutIntoRanges(std::size_t bytes, std::size_t tracks, const Work& work)
{
    return work.Threads > 1 && bytes >= work.MinBytes && bytes / 8 >= 2 * rangeEvents(tracks, work);
}

// Whether checking side by side pays: for tracks of a few dozen bytes the
// jobs' setting up and the adding of their facts cost more than the check
// of the events saves.
bool worthSideBySide(std::size_t bytes, std::uint16_t trackCount, const Work& work)
{
    constexpr std::size_t LeastTrackBytes = 64;
    return trackCount > 1 && bytes >= work.MinBytes && (work.MinBytes == 0 || bytes / trackCount >= LeastTrackBytes);
}


// From this many tracks playing at once, most of all tracks, threads share
// each batch of the merge rather than each take a range of time: a range's
// cursors, placed on every track, would cost more than its events.
constexpr std::size_t ManyTracks = 256;

bool manyTracksAtOnce(const Midi& merged, std::size_t many)
{
    const std::size_t atOnce = tracksAtOnce(merged);
    return atOnce >= many && 4 * atOnce >= merged.Merge->Joining.size();
}

// The ranges a merge is cut into for threads, or none when it is written on
// one thread: a small file, or too few events a track for the cursors'
// placing at each range to pay.
std::vector<std::uint64_t> threadedCuts(const Midi& merged, const Work& work)
{
    if (work.Threads < 2 || merged.Bytes.Size < work.MinBytes || merged.Facts.CheckpointStarts.empty())
        return {};
    const std::uint64_t events = inputEventCount(merged.Facts);
    const std::uint64_t perJob = rangeEvents(merged.Merge->Joining.size(), work);
    // Several ranges a thread even out their differences.
    const std::uint64_t jobs =
        std::min<std::uint64_t>(events / perJob, work.JobEvents ? events : 8 * std::uint64_t{work.Threads});
    return jobs < 2 ? std::vector<std::uint64_t>{} : rangeCuts(merged, static_cast<std::size_t>(jobs));
}

} // namespace

std::size_t checkpointsFor(const ByteSource& reader, std::uint16_t trackCount, const Work& work)
{
    // A stream of unknown length may be long. (Not its buffer's room, which
    // the header's bytes already made.)
    const std::size_t expected = !reader.Read ? reader.Bytes.Size : reader.ExpectedSize ? reader.ExpectedSize : SIZE_MAX;
    return mayCutIntoRanges(expected, trackCount, work) ? work.CheckpointEvents : NoCheckpoints;
}

bool checksSideBySide(const ByteSource& reader, std::uint16_t trackCount, const Work& work)
{
    // A stream is checked as it arrives (checksStreamSideBySide).
    return work.Threads > 1 && !reader.Read && worthSideBySide(bytesThere(reader), trackCount, work);
}

bool checksStreamSideBySide(const ByteSource& reader, std::uint16_t trackCount, const Work& work)
{
    // Of unknown size, it may be long; it starts threads once it is.
    return work.Threads > 1 && reader.Read && !reader.Exhausted && trackCount > 1 &&
           (reader.ExpectedSize == 0 || worthSideBySide(reader.ExpectedSize, trackCount, work));
}

bool sortsSideBySide(const Midi& midi, const Work& work)
{
    return work.Threads > 1 && midi.Facts.TimesGoBack.size() > 1 && midi.Bytes.Size >= work.MinBytes;
}

MergeChoice chooseMerge(const Midi& merged, const Work& work)
{
    if (work.Threads < 2 || merged.Bytes.Size < work.MinBytes)
        return {MergePath::OneThread, {}};
    const bool many = work.ManyTracks ? merged.Merge->Joining.size() >= work.ManyTracks
                                      : manyTracksAtOnce(merged, ManyTracks);
    if (many)
        return {MergePath::Crew, {}};
    std::vector<std::uint64_t> cuts = threadedCuts(merged, work);
    if (!cuts.empty())
        return {MergePath::TimeRanges, std::move(cuts)};
    return {MergePath::OneThread, {}};
}

std::vector<std::uint64_t> rangeCuts(const Midi& merged, std::size_t count)
{
    // The checkpoints' times sample the events' times: one sample every few
    // events of each track. A histogram of them gives the cuts.
    std::vector<std::uint32_t> samples;
    samples.reserve(merged.Facts.Checkpoints.size());
    for (const Checkpoint& checkpoint : merged.Facts.Checkpoints)
        samples.push_back(checkpoint.Time);
    for (const SortedTrack& sorted : merged.Merge->Sorted)
        for (const Checkpoint& checkpoint : sorted.Checkpoints)
            samples.push_back(checkpoint.Time);
    if (samples.empty() || count < 2)
        return {};
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    const std::uint64_t lowest = *low;
    constexpr std::uint64_t Buckets = 1 << 12;
    const std::uint64_t width = (std::uint64_t{*high} - lowest) / Buckets + 1;
    std::vector<std::size_t> counts(Buckets);
    for (const std::uint32_t time : samples)
        ++counts[(time - lowest) / width];
    std::vector<std::uint64_t> cuts;
    std::size_t below = 0;
    for (std::uint64_t bucket = 0; bucket < Buckets; ++bucket) {
        below += counts[bucket];
        const std::uint64_t cut = lowest + (bucket + 1) * width;
        if (below * count >= samples.size() * (cuts.size() + 1) && cut < EndOfTime && cuts.size() + 1 < count)
            cuts.push_back(cut);
    }
    return cuts;
}
