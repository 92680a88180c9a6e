// Every choice of path a conversion makes, in one place: whether the check
// runs side by side and notes checkpoints, and which merge writes the merged
// track (the crew, time ranges, gathering or the tournament), with the times
// that cut it into ranges. Each choice is only about speed and memory: every
// path gives the same bytes, and the tests make Work's sizes tiny so that
// every path is taken.
#pragma once

#include "base/work.h"
#include "codec/bytesource.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Events between checkpoints for the check (see NoCheckpoints): only a merge
// that may be cut into time ranges places cursors from them.
std::size_t checkpointsFor(const ByteSource& reader, std::uint16_t trackCount, const Work& work);

// Whether the tracks are checked side by side: on several threads, the
// whole input in memory, and tracks long enough on average.
bool checksSideBySide(const ByteSource& reader, std::uint16_t trackCount, const Work& work);

// The merges, as WriteMidiOnThreads runs them.
enum class MergePath {
    Crew,       // many tracks playing at once, on several threads (crew.h)
    TimeRanges, // a few tracks, or many playing a short while each, on several threads (ranges.h)
    Gathering,  // many tracks playing at once, on one thread (merge/gather.h)
    Tournament, // the rest, on one thread (merge/merge.h)
};

struct MergeChoice {
    MergePath Path = MergePath::Tournament;
    std::vector<std::uint64_t> Cuts; // TimeRanges: the ranges are [0, cut 0), ... [last cut, EndOfTime)
};

MergeChoice chooseMerge(const Midi& merged, const Work& work);

// Times that cut the merge into about count ranges of about equal numbers
// of events, ascending, from the checkpoints' times; the ranges are
// [0, cut 0), [cut 0, cut 1), ... [last cut, EndOfTime).
std::vector<std::uint64_t> rangeCuts(const Midi& merged, std::size_t count);
