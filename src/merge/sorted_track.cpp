#include "merge/sorted_track.h"

#include "codec/encoder.h"
#include "codec/parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace {

// A kept event as the sort moves it: its time in the high 32 bits, its
// event in the low ones. A channel event is there whole (status, first and
// second data bytes, from the top: at 0x80000000 or above, its status
// having bit 7); a class-15 event is its place among the track's class-15 events, which is
// below 2^31 (each takes three bytes at least, and a track at most 2^32).
using Record = std::uint64_t;

Record channelRecord(const MidiEvent& event)
{
    return (Record{event.AbsoluteTime} << 32) | (Record{statusByte(event)} << 24) |
           (Record{event.FirstParam} << 8) | event.SecondParam;
}

MidiEvent eventOf(Record record, const std::vector<MidiEvent>& others)
{
    const auto low = static_cast<std::uint32_t>(record);
    MidiEvent event;
    if (low >= 0x80000000u) {
        event.EventType = static_cast<MidiEventType>(low >> 28);
        event.Channel = (low >> 24) & 0x0F;
        event.FirstParam = static_cast<std::uint8_t>(low >> 8);
        event.SecondParam = static_cast<std::uint8_t>(low);
    } else {
        event = others[low];
    }
    event.AbsoluteTime = static_cast<std::uint32_t>(record >> 32);
    return event;
}

// Sorts records by their times, stably: a radix sort (least significant
// digit first) of the times above the lowest, in as few digits as their
// width needs, each of at most 11 bits so that its counts stay in the
// nearest cache. room: a record a record, for the passes between.
void sortByTime(std::vector<Record>& records, std::vector<Record>& room, std::uint32_t lowest, std::uint32_t highest)
{
    constexpr unsigned MostDigitBits = 11;
    const auto width = static_cast<unsigned>(std::bit_width(highest - lowest));
    if (width == 0)
        return;
    const unsigned passes = (width + MostDigitBits - 1) / MostDigitBits;
    const unsigned bits = (width + passes - 1) / passes;
    const std::size_t digits = std::size_t{1} << bits;
    const std::uint32_t mask = static_cast<std::uint32_t>(digits - 1);
    const auto key = [lowest](Record record) { return static_cast<std::uint32_t>(record >> 32) - lowest; };
    // Every pass's counts from one reading.
    std::vector<std::size_t> counts(passes * digits);
    for (const Record record : records) {
        const std::uint32_t k = key(record);
        for (unsigned pass = 0; pass < passes; ++pass)
            ++counts[pass * digits + ((k >> (pass * bits)) & mask)];
    }
    room.resize(records.size());
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::size_t* const begins = counts.data() + pass * digits;
        const unsigned shift = pass * bits;
        // A digit the same in every record leaves them where they are.
        if (begins[(key(records.front()) >> shift) & mask] == records.size())
            continue;
        std::size_t sum = 0;
        for (std::size_t digit = 0; digit < digits; ++digit)
            sum += std::exchange(begins[digit], sum);
        for (const Record record : records)
            room[begins[(key(record) >> shift) & mask]++] = record;
        records.swap(room);
    }
}

using Run = SortRun;

// The runs of a track, in file order: each starts where the one before
// ends (the first at the track's start), at an event earlier than the one
// before it. Gives the number of events.
std::size_t findRuns(const Midi& midi, const Track& track, std::vector<Run>& runs)
{
    runs.clear();
    TrackEvents events = trackEvents(midi, track);
    MidiEvent event;
    for (std::size_t count = 0;; ++count) {
        const std::uint8_t* const begin = events.Next;
        const RunningState before{event.AbsoluteTime, events.RunningStatus};
        if (!nextEvent(events, event))
            return count;
        if (runs.empty() || event.AbsoluteTime < before.Time) [[unlikely]]
            runs.push_back({begin, before, event.AbsoluteTime});
    }
}

// The sorted bytes as they are written, and what a decoder of them stands
// on before each event (for the checkpoints).
struct SortedWriter {
    SortedTrack& Sorted;
    std::size_t At = 0;
    std::size_t Events = 0;
    WrittenBefore Before;
    RunningState Running;
};

constexpr std::size_t SortedInterval = 64; // events between checkpoints in the sorted bytes

// The sorted bytes take about as many as the track's: its own length to
// start with, grown by half when short.
void startSorted(SortedWriter& writer, const Track& track)
{
    writer.Sorted.Bytes.resize(track.End - track.Begin + MaxEventHeadBytes);
}

[[gnu::always_inline]] inline void putSorted(SortedWriter& writer, const MidiEvent& event)
{
    std::vector<std::uint8_t>& bytes = writer.Sorted.Bytes;
    if (writer.Events % SortedInterval == 0) [[unlikely]] {
        if (writer.Events == 0)
            writer.Sorted.FirstTime = event.AbsoluteTime;
        else
            writer.Sorted.Checkpoints.push_back({writer.At, writer.Running.Time, writer.Running.Status});
    }
    ++writer.Events;
    const std::size_t most = MaxEventHeadBytes + event.Payload.size();
    if (bytes.size() - writer.At < most) [[unlikely]]
        bytes.resize(std::max(bytes.size() + bytes.size() / 2, writer.At + most));
    std::uint8_t* const begin = bytes.data();
    writer.At = static_cast<std::size_t>(encodeEvent(begin + writer.At, event, event.SecondParam, writer.Before) - begin);
    writer.Before = writtenBefore(&event);
    writer.Running.Time = event.AbsoluteTime;
    if (event.EventType != MetaOrSysEx)
        writer.Running.Status = static_cast<std::uint8_t>(writer.Before.Status);
}

// A run's next kept event, decoded from the file's bytes.
struct RunCursor {
    TrackEvents Events;
    MidiEvent Current;
};

// Moves to the cursor's next kept event; false at its run's end.
[[gnu::always_inline]] inline bool nextKept(RunCursor& cursor, const KeepList& keep)
{
    while (nextEvent(cursor.Events, cursor.Current))
        if (shouldIncludeEvent(cursor.Current, keep)) [[likely]]
            return true;
    return false;
}

// A run's place in the low 32 bits: a track has fewer than 2^31 events.
std::uint64_t runKey(std::uint32_t time, std::size_t run)
{
    return (std::uint64_t{time} << 32) | run;
}

// Merges the runs' kept events by time, ties to the earlier run, into
// writer, decoding each run from the file's bytes. A run joins at its first
// time and leaves at its end, so the heap holds the runs playing at once
// (in a track that steps back now and then, two or three); and a run's
// events are taken for as long as they come before every other's.
void mergeRuns(const Midi& midi, const Track& track, const std::vector<Run>& runs, const KeepList& keep,
               SortedWriter& writer)
{
    std::vector<std::uint64_t> joins(runs.size());
    for (std::size_t run = 0; run < runs.size(); ++run)
        joins[run] = runKey(runs[run].FirstTime, run);
    if (!std::is_sorted(joins.begin(), joins.end()))
        std::sort(joins.begin(), joins.end());
    const std::uint8_t* const trackEnd = trackEvents(midi, track).End;
    std::vector<RunCursor> cursors(runs.size());
    std::vector<std::uint64_t> playing; // a min-heap of the keys of the runs' next kept events
    const auto later = std::greater<>{};
    constexpr std::uint64_t Never = ~std::uint64_t{0};
    std::size_t joined = 0;
    for (;;) {
        const std::uint64_t nextJoin = joined < joins.size() ? joins[joined] : Never;
        const std::uint64_t top = playing.empty() ? Never : playing.front();
        std::size_t run;
        if (nextJoin < top) {
            ++joined;
            run = static_cast<std::uint32_t>(nextJoin);
            RunCursor& cursor = cursors[run];
            cursor.Events = {runs[run].Begin, run + 1 < runs.size() ? runs[run + 1].Begin : trackEnd,
                             runs[run].Before.Status};
            cursor.Current.AbsoluteTime = runs[run].Before.Time;
            if (!nextKept(cursor, keep))
                continue;
        } else if (top != Never) {
            std::pop_heap(playing.begin(), playing.end(), later);
            playing.pop_back();
            run = static_cast<std::uint32_t>(top);
        } else {
            return;
        }
        RunCursor& cursor = cursors[run];
        // Keys differ in their runs, so no other run's equals this one's.
        const std::uint64_t others =
            std::min(playing.empty() ? Never : playing.front(), joined < joins.size() ? joins[joined] : Never);
        std::uint64_t key = runKey(cursor.Current.AbsoluteTime, run);
        bool more = true;
        while (more && key < others) {
            putSorted(writer, cursor.Current);
            more = nextKept(cursor, keep);
            key = runKey(cursor.Current.AbsoluteTime, run);
        }
        if (more) {
            playing.push_back(key);
            std::push_heap(playing.begin(), playing.end(), later);
        }
    }
}

// Sorts the records of a track's kept events and writes them.
void sortRecords(const Midi& midi, const Track& track, const KeepList& keep, SortRoom& room, SortedWriter& writer)
{
    std::vector<Record>& records = room.Records;
    std::vector<MidiEvent>& others = room.Others; // the kept class-15 events, their payloads views of the file
    records.clear();
    others.clear();
    // An event takes two bytes at least: room for them all, of which only
    // the pages used are touched.
    records.reserve((track.End - track.Begin) / 2 + 1);
    TrackEvents events = trackEvents(midi, track);
    MidiEvent event;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    while (nextEvent(events, event)) {
        if (event.EventType != MetaOrSysEx) [[likely]] {
            records.push_back(channelRecord(event));
        } else if (shouldIncludeEvent(event, keep)) {
            records.push_back((Record{event.AbsoluteTime} << 32) | others.size());
            others.push_back(event);
        } else {
            continue;
        }
        lowest = std::min(lowest, event.AbsoluteTime);
        highest = std::max(highest, event.AbsoluteTime);
    }
    if (records.empty())
        return;
    sortByTime(records, room.Between, lowest, highest);
    for (const Record record : records)
        putSorted(writer, eventOf(record, others));
}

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

// A track whose times step back now and then, or wrap a few times, is a few
// long runs that merge from the file's bytes, holding nothing but the runs'
// places. Many short runs (times all over the place) are sorted by radix
// instead, in a few passes over records of the events.
SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep, SortRoom& room)
{
    const Track& track = midi.Tracks[trackIndex];
    SortedTrack sorted;
    sorted.TrackIndex = trackIndex;
    SortedWriter writer{sorted, 0, 0, {}, {}};
    startSorted(writer, track);
    const std::size_t events = findRuns(midi, track, room.Runs);
    constexpr std::size_t FewRuns = 16;
    constexpr std::size_t LongRun = 64;
    if (room.Runs.size() <= FewRuns || events / room.Runs.size() >= LongRun)
        mergeRuns(midi, track, room.Runs, keep, writer);
    else
        sortRecords(midi, track, keep, room, writer);
    sorted.Bytes.resize(writer.At);
    sorted.LastTime = writer.Running.Time; // the latest, written last
    return sorted;
}

std::vector<SortedTrack> sortKeptTracks(const Midi& midi, const KeepList& keep)
{
    std::vector<SortedTrack> sorted;
    sorted.reserve(midi.Facts.TimesGoBack.size());
    SortRoom room;
    for (const std::uint16_t trackIndex : midi.Facts.TimesGoBack)
        sorted.push_back(sortKeptEvents(midi, trackIndex, keep, room));
    return sorted;
}
