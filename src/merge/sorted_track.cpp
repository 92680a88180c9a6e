#include "merge/sorted_track.h"

#include "codec/encoder.h"
#include "codec/parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

namespace {

// A kept event as the sort moves it: its time in the high 32 bits, its
// event in the low ones. A channel event is there whole (status, first and
// second data bytes, from the top: at 0x80000000 or above, its status having bit 7); a
// class-15 event is its place among the track's class-15 events, which is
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

std::uint32_t timeOf(Record record)
{
    return static_cast<std::uint32_t>(record >> 32);
}

// Merges the sorted runs [first, middle) and [middle, last) in place,
// stably (at equal times the first run's records first). Only where they
// overlap is anything moved: the first run's records up to the second's
// earliest time, and the second's from the first's latest on, stay.
void mergeRuns(Record* first, Record* middle, Record* last, std::vector<Record>& room)
{
    if (timeOf(middle[-1]) <= timeOf(*middle))
        return;
    Record* out = std::upper_bound(first, middle, timeOf(*middle),
                                   [](std::uint32_t time, Record record) { return time < timeOf(record); });
    Record* const end = std::lower_bound(middle, last, timeOf(middle[-1]),
                                         [](Record record, std::uint32_t time) { return timeOf(record) < time; });
    room.assign(out, middle);
    const Record* fromFirst = room.data();
    const Record* const firstEnd = room.data() + room.size();
    Record* fromSecond = middle;
    // out never passes fromSecond: the second run's records not yet taken
    // are still in place.
    while (fromFirst != firstEnd && fromSecond != end)
        *out++ = timeOf(*fromSecond) < timeOf(*fromFirst) ? *fromSecond++ : *fromFirst++;
    std::copy(fromFirst, firstEnd, out);
}

// Sorts records made of ascending runs (starting at runs, ascending, the
// first at 0), stably: neighbouring runs merged two by two, round after
// round.
void mergeAllRuns(std::vector<Record>& records, std::vector<std::size_t>& runs, std::vector<Record>& room)
{
    runs.push_back(records.size());
    Record* const at = records.data();
    while (runs.size() > 2) {
        std::size_t kept = 0;
        std::size_t run = 0;
        for (; run + 2 < runs.size(); run += 2) {
            mergeRuns(at + runs[run], at + runs[run + 1], at + runs[run + 2], room);
            runs[kept++] = runs[run];
        }
        if (run + 1 < runs.size())
            runs[kept++] = runs[run]; // the odd one out, merged in a later round
        runs[kept++] = records.size();
        runs.resize(kept);
    }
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

// The track is decoded once, into records; they are sorted, then encoded.
SortedTrack sortKeptEvents(const Midi& midi, std::uint16_t trackIndex, const KeepList& keep, SortRoom& room)
{
    std::vector<Record>& records = room.Records;
    std::vector<MidiEvent>& others = room.Others; // the kept class-15 events, their payloads views of the file
    std::vector<std::size_t>& runs = room.Runs;   // where each ascending run of times starts
    records.clear();
    others.clear();
    runs.assign(1, 0);
    const Track& track = midi.Tracks[trackIndex];
    // An event takes two bytes at least: room for them all, of which only
    // the pages used are touched.
    records.reserve((track.End - track.Begin) / 2 + 1);
    TrackEvents events = trackEvents(midi, track);
    MidiEvent event;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    std::uint32_t latest = 0;
    while (nextEvent(events, event)) {
        if (event.EventType != MetaOrSysEx) [[likely]] {
            records.push_back(channelRecord(event));
        } else if (shouldIncludeEvent(event, keep)) {
            records.push_back((Record{event.AbsoluteTime} << 32) | others.size());
            others.push_back(event);
        } else {
            continue;
        }
        const std::uint32_t time = event.AbsoluteTime;
        lowest = std::min(lowest, time);
        highest = std::max(highest, time);
        if (time < latest) [[unlikely]]
            runs.push_back(records.size() - 1);
        latest = time;
    }
    SortedTrack sorted;
    sorted.TrackIndex = trackIndex;
    if (records.empty())
        return sorted;
    // Runs of a few dozen events and more (a track that steps back now and
    // then, or wraps a few times) mostly overlap a little at their ends, and
    // merging them moves only those ends; a few runs take a few rounds at
    // most. Short runs, many, are sorted by radix instead, in a few passes.
    constexpr std::size_t FewRuns = 16;
    constexpr std::size_t LongRun = 64;
    if (runs.size() <= FewRuns || records.size() / runs.size() >= LongRun)
        mergeAllRuns(records, runs, room.Between);
    else
        sortByTime(records, room.Between, lowest, highest);
    sorted.FirstTime = lowest;
    sorted.LastTime = highest;
    // The sorted bytes take about as many as the track's: its own length
    // to start with, grown by half when short.
    std::vector<std::uint8_t>& bytes = sorted.Bytes;
    bytes.resize(track.End - track.Begin + MaxEventHeadBytes);
    std::size_t at = 0;
    WrittenBefore before;
    RunningState running; // as a decoder of the sorted bytes stands before each event
    constexpr std::size_t SortedInterval = 64;
    sorted.Checkpoints.reserve(records.size() / SortedInterval);
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (index > 0 && index % SortedInterval == 0)
            sorted.Checkpoints.push_back({at, running.Time, running.Status});
        const MidiEvent next = eventOf(records[index], others);
        const std::size_t most = MaxEventHeadBytes + next.Payload.size();
        if (bytes.size() - at < most) [[unlikely]]
            bytes.resize(std::max(bytes.size() + bytes.size() / 2, at + most));
        at = static_cast<std::size_t>(encodeEvent(bytes.data() + at, next, next.SecondParam, before) - bytes.data());
        before = writtenBefore(&next);
        running.Time = next.AbsoluteTime;
        if (next.EventType != MetaOrSysEx)
            running.Status = static_cast<std::uint8_t>(before.Status);
    }
    bytes.resize(at);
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
