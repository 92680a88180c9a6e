// Every choice of path a conversion makes, in one place: whether the check
// runs side by side and notes checkpoints, and how the one merge is split
// among threads (by time ranges, or by groups of tracks in a crew), with the
// times that cut it into ranges. Each choice is only about speed and memory: every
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

// Whether the tracks whose times go back are sorted side by side: several
// of them, on several threads, in a file large enough.
bool sortsSideBySide(const Midi& midi, const Work& work);

// Whether a stream's tracks are checked side by side as they arrive: on
// several threads, a stream not known to be small.
bool checksStreamSideBySide(const ByteSource& reader, std::uint16_t trackCount, const Work& work);

// How WriteMidiOnThreads runs the merge (merge/gather.h).
enum class MergePath {
    Crew,       // each batch gathered by groups of tracks side by side: many tracks playing at once (crew.h)
    TimeRanges, // each range of time merged on its own: the rest (ranges.h)
    OneThread,  // a small file, or one thread
};

struct MergeChoice {
    MergePath Path = MergePath::OneThread;
    std::vector<std::uint64_t> Cuts; // TimeRanges: the ranges are [0, cut 0), ... [last cut, EndOfTime)
};

MergeChoice chooseMerge(const Midi& merged, const Work& work);

// Times that cut the merge into about count ranges of about equal numbers
// of events, ascending, from the checkpoints' times; the ranges are
// [0, cut 0), [cut 0, cut 1), ... [last cut, EndOfTime).
std::vector<std::uint64_t> rangeCuts(const Midi& merged, std::size_t count);
