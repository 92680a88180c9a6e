#include "merge/gather.h"

#include "codec/parse.h"
#include "merge/sorted_track.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <span>
#include <utility>

namespace {

// The track's checkpoints and the first byte they count from: its sorted
// bytes' own, or the check's (none when the check noted none).
std::span<const Checkpoint> checkpointsOf(const Midi& merged, std::size_t trackIndex, const SortedTrack* sorted)
{
    if (sorted)
        return sorted->Checkpoints;
    const FileFacts& facts = merged.Facts;
    if (trackIndex + 1 >= facts.CheckpointStarts.size())
        return {};
    const std::size_t first = facts.CheckpointStarts[trackIndex];
    return std::span(facts.Checkpoints).subspan(first, facts.CheckpointStarts[trackIndex + 1] - first);
}

// Puts the cursor where decoding may start for events at or after from: the
// latest checkpoint whose events before are all earlier than from. Each
// lies inside the bytes the merge reads: a track's own end of track, left
// out of them, is its last event, and its delta is still in them.
void startBefore(MergeCursor& cursor, std::span<const Checkpoint> checkpoints, const std::uint8_t* base,
                 std::uint64_t from)
{
    const auto later = std::partition_point(checkpoints.begin(), checkpoints.end(),
                                            [from](const Checkpoint& checkpoint) { return checkpoint.Time < from; });
    if (later == checkpoints.begin())
        return;
    const Checkpoint& at = *(later - 1);
    cursor.Events.Next = base + at.At;
    cursor.Events.RunningStatus = at.Status;
    cursor.Current.AbsoluteTime = at.Time;
}


// Counts a cursor's next time for the batch after this one, by bucket of
// 2^CountShift ticks from CountedFrom.
void countNext(GatherBatch& batch, std::uint64_t next)
{
    const std::uint64_t bucket = (next - batch.CountedFrom) >> batch.CountShift;
    if (bucket < batch.NextCounts.size())
        ++batch.NextCounts[bucket];
}

// A stable radix sort of from by the low bits of key(element), to (of the
// same size) its room: the digits' counts taken in one pass, and a pass
// whose digit is the same for every element left out (a batch of few tracks
// spans few ticks above its low byte). True when the elements end up in to.
template <class Element, class Key>
bool radixSort(std::span<Element> from, std::span<Element> to, unsigned bits, Key key)
{
    const unsigned digits = std::min(4u, (bits + 7) / 8);
    std::array<std::array<std::uint32_t, 256>, 4> counts;
    for (unsigned digit = 0; digit < digits; ++digit)
        counts[digit].fill(0);
    for (const Element& element : from)
        for (unsigned digit = 0; digit < digits; ++digit)
            ++counts[digit][(key(element) >> (8 * digit)) & 0xFF];
    bool inTo = false;
    for (unsigned digit = 0; digit < digits; ++digit) {
        const unsigned shift = 8 * digit;
        if (counts[digit][(key(from.front()) >> shift) & 0xFF] == from.size())
            continue;
        std::array<std::uint32_t, 256> begins;
        std::uint32_t sum = 0;
        for (std::size_t at = 0; at < begins.size(); ++at)
            begins[at] = std::exchange(sum, sum + counts[digit][at]);
        for (const Element& element : from)
            to[begins[(key(element) >> shift) & 0xFF]++] = element;
        std::swap(from, to);
        inTo = !inTo;
    }
    return inTo;
}

bool radixSort(std::span<GatheredEvent> from, std::span<GatheredEvent> to, unsigned bits)
{
    return radixSort(from, to, bits, [](const GatheredEvent& gathered) { return gathered.Key; });
}

// Sorts values by their 16 bits at shift, stably, in linear time and with no
// comparison to guess at. room: the sort's.
void sortBy16Bits(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& room, unsigned shift)
{
    if (values.size() < 2)
        return;
    room.resize(values.size());
    const auto key = [shift](std::uint32_t value) { return (value >> shift) & 0xFFFF; };
    if (radixSort(std::span(values), std::span(room), 16, key))
        values.swap(room);
}

// The shift that makes the latest of the joining tracks' first times fit in
// 16 bits.
unsigned joinShift(std::uint32_t latest)
{
    const auto width = static_cast<unsigned>(std::bit_width(latest));
    return width > 16 ? width - 16 : 0;
}

std::uint64_t joinTime(const RangeCursors& cursors, std::uint32_t entry)
{
    return std::uint64_t{entry >> 16} << cursors.JoinShift;
}

// The earliest time a waiting cursor may have an event at, or NoMoreEvents.
std::uint64_t firstWaiting(const RangeCursors& cursors)
{
    std::uint64_t first = cursors.Parked.empty() ? NoMoreEvents : cursors.Parked.front() >> 32;
    if (cursors.NextJoin < cursors.Joining.size())
        first = std::min(first, joinTime(cursors, cursors.Joining[cursors.NextJoin]));
    return first;
}

std::uint32_t takeSeat(RangeCursors& cursors)
{
    if (!cursors.FreeSeats.empty()) {
        const std::uint32_t seat = cursors.FreeSeats.back();
        cursors.FreeSeats.pop_back();
        return seat;
    }
    cursors.Cursors.emplace_back();
    cursors.Next.push_back(NoMoreEvents);
    cursors.Idle.push_back(0);
    return static_cast<std::uint32_t>(cursors.Cursors.size() - 1);
}

// A track's events from its first: its bytes in the input, or its sorted ones.
TrackEvents eventsOf(const Midi& merged, std::size_t trackIndex)
{
    const SortedTrack* sorted = sortedTrack(merged, trackIndex);
    return sorted ? TrackEvents{sorted->Bytes.data(), sorted->Bytes.data() + sorted->Bytes.size(), 0}
                  : trackEvents(merged, merged.Tracks[trackIndex]);
}

// The joining tracks' records and bytes lie all over memory: each step of
// the way to the bytes of a track a few places on is asked for ahead, the
// nearer the later in the way.
void prefetchJoining(const RangeCursors& cursors)
{
    constexpr std::size_t Ahead = 8;
    const Midi& merged = *cursors.Merged;
    const std::vector<std::uint32_t>& joining = cursors.Joining;
    const std::size_t at = cursors.NextJoin;
    if (at + 3 * Ahead < joining.size())
        __builtin_prefetch(&cursors.Tracks[joining[at + 3 * Ahead] & 0xFFFF]);
    if (at + 2 * Ahead < joining.size())
        __builtin_prefetch(&merged.Tracks[cursors.Tracks[joining[at + 2 * Ahead] & 0xFFFF]]);
    if (at + Ahead < joining.size())
        __builtin_prefetch(merged.Bytes.Data + merged.Tracks[cursors.Tracks[joining[at + Ahead] & 0xFFFF]].Begin);
}

// Brings into play, before a batch of [base, end), the waiting cursors
// with events before end: the tracks joining (each given a seat, its cursor
// on its first kept event) and the parked cursors. Where more than most
// would join, the batch ends before the time of the one after them (but
// always takes the events at base): a batch that reaches from a quiet
// stretch into every track's entry stays small. Gives the batch's end.
std::uint64_t wakeCursors(RangeCursors& cursors, const KeepList& keep, std::uint64_t base, std::uint64_t end,
                          std::size_t most)
{
    cursors.Woken.clear();
    while (cursors.NextJoin < cursors.Joining.size()) {
        const std::uint32_t entry = cursors.Joining[cursors.NextJoin];
        const std::uint64_t at = joinTime(cursors, entry);
        if (at >= end)
            break;
        if (cursors.Woken.size() >= most && at > base) {
            end = at;
            break;
        }
        prefetchJoining(cursors);
        ++cursors.NextJoin;
        const std::uint32_t place = entry & 0xFFFF;
        const std::uint32_t seat = takeSeat(cursors);
        MergeCursor& cursor = cursors.Cursors[seat];
        cursor.Current = MidiEvent{};
        cursor.Events = eventsOf(*cursors.Merged, cursors.Tracks[place]);
        if (!advance(cursor, keep)) {
            cursors.FreeSeats.push_back(seat);
            continue;
        }
        cursors.Next[seat] = cursor.Current.AbsoluteTime;
        cursors.Idle[seat] = 0;
        cursors.Woken.push_back((place << 16) | seat);
    }
    while (!cursors.Parked.empty()) {
        const std::uint64_t at = cursors.Parked.front() >> 32;
        if (at >= end)
            break;
        if (cursors.Woken.size() >= most && at > base) {
            end = at;
            break;
        }
        cursors.Woken.push_back(static_cast<std::uint32_t>(cursors.Parked.front()));
        std::pop_heap(cursors.Parked.begin(), cursors.Parked.end(), std::greater<>{});
        cursors.Parked.pop_back();
    }
    if (cursors.Woken.empty())
        return end;
    if (!std::is_sorted(cursors.Woken.begin(), cursors.Woken.end()))
        sortBy16Bits(cursors.Woken, cursors.Room, 16);
    cursors.Room.resize(cursors.Active.size() + cursors.Woken.size());
    std::merge(cursors.Active.begin(), cursors.Active.end(), cursors.Woken.begin(), cursors.Woken.end(),
               cursors.Room.begin());
    cursors.Active.swap(cursors.Room);
    return end;
}

// Batches an active cursor goes through without an event before it waits
// for its next: each costs a look, waiting a push and a pop of a heap.
constexpr std::uint8_t IdleBatches = 8;

void park(RangeCursors& cursors, std::uint32_t entry)
{
    const std::uint32_t seat = entry & 0xFFFF;
    cursors.Idle[seat] = 0;
    cursors.Parked.push_back((cursors.Next[seat] << 32) | entry);
    std::push_heap(cursors.Parked.begin(), cursors.Parked.end(), std::greater<>{});
}

// The fewest events a batch of the one-thread merge is made for.
constexpr std::size_t LeastBatchEvents = 1 << 11;

// Appends an event to the batch, keyed from its base.
[[gnu::always_inline]] inline void gatherEvent(GatherBatch& batch, const MidiEvent& event)
{
    std::uint32_t payload = 0;
    if (event.EventType == MetaOrSysEx) [[unlikely]] {
        payload = static_cast<std::uint32_t>(batch.Payloads.size());
        batch.Payloads.push_back(event.Payload);
    }
    batch.Events.push_back({static_cast<std::uint32_t>(event.AbsoluteTime - batch.Base),
                            static_cast<char8_t>(event.EventType), static_cast<char8_t>(event.Channel),
                            static_cast<char8_t>(event.FirstParam), static_cast<char8_t>(event.SecondParam), payload});
}

// One pass over the cursors takes each one's events before end into the
// batch (keyed from batch.Base) and finds where the next batch starts;
// onNext is told each remaining cursor's next time. With a limit (a batch
// of one time only) the pass stops at the end of the track that took the
// batch to it, and true says so: the cursors not reached keep their events
// for the next batch of the same time.
template <class OnNext>
bool gatherCursors(RangeCursors& cursors, const KeepList& keep, std::uint64_t end, std::size_t limit,
                   GatherBatch& batch, OnNext&& onNext)
{
    const std::uint64_t base = batch.Base;
    std::uint64_t first = NoMoreEvents;
    std::size_t active = 0;
    bool stopped = false;
    const std::size_t activeCount = cursors.Active.size();
    for (std::size_t place = 0; place < activeCount; ++place) {
        // The tracks' bytes lie all over the input: those of the cursors a
        // few places on are asked for ahead, whether or not this batch reads
        // them (the next batch does, and a test for it costs more than the
        // fetch).
        constexpr std::size_t Ahead = 16;
        if (place + Ahead < activeCount)
            __builtin_prefetch(cursors.Cursors[cursors.Active[place + Ahead] & 0xFFFF].Events.Next);
        const std::uint32_t entry = cursors.Active[place];
        const std::uint32_t seat = entry & 0xFFFF;
        std::uint64_t next = cursors.Next[seat];
        if (next < end) {
            MergeCursor& cursor = cursors.Cursors[seat];
            do {
                gatherEvent(batch, cursor.Current);
                next = advance(cursor, keep) ? cursor.Current.AbsoluteTime : NoMoreEvents;
            } while (next < end);
            cursors.Next[seat] = next;
            if (cursors.Waits) {
                cursors.Idle[seat] = 0;
                if (next == NoMoreEvents)
                    cursors.FreeSeats.push_back(static_cast<std::uint16_t>(seat));
            }
        } else if (cursors.Waits && ++cursors.Idle[seat] == IdleBatches) [[unlikely]] {
            park(cursors, entry);
            next = NoMoreEvents;
        }
        if (next != NoMoreEvents) {
            cursors.Active[active++] = entry;
            first = std::min(first, next);
            onNext(next);
        }
        if (batch.Events.size() >= limit && place + 1 < activeCount) [[unlikely]] {
            active = static_cast<std::size_t>(
                std::copy(cursors.Active.begin() + static_cast<std::ptrdiff_t>(place + 1),
                          cursors.Active.begin() + static_cast<std::ptrdiff_t>(activeCount),
                          cursors.Active.begin() + static_cast<std::ptrdiff_t>(active)) -
                cursors.Active.begin());
            first = base;
            stopped = true;
            break;
        }
    }
    cursors.Active.resize(active);
    cursors.First = std::min(first, firstWaiting(cursors));
    return stopped;
}

} // namespace

RangeCursors placeCursors(const Midi& merged, std::uint64_t from, std::span<const std::uint16_t> tracks, bool waits,
                          std::uint64_t to)
{
    RangeCursors cursors;
    cursors.Merged = &merged;
    cursors.Tracks = tracks;
    const FileFacts& facts = merged.Facts;
    cursors.Waits = waits && facts.FirstTimes.size() == merged.Tracks.size() &&
                    facts.LastTimes.size() == merged.Tracks.size();
    // The places of the cursors placed now: all, or where they wait, those
    // of the tracks playing at from; the others join as the batches reach
    // them, in the order of their first times. A cursor placed now takes
    // the next seat.
    enum class Part : std::uint8_t { None, Now, Joins };
    const auto partOf = [&](std::size_t index, std::uint32_t& first) {
        if (!cursors.Waits)
            return Part::Now;
        const std::size_t trackIndex = tracks[index];
        const SortedTrack* sorted = sortedTrack(merged, trackIndex);
        first = sorted ? sorted->FirstTime : facts.FirstTimes[trackIndex];
        const std::uint32_t last = sorted ? sorted->LastTime : facts.LastTimes[trackIndex];
        return last < from || first >= to ? Part::None : first >= from ? Part::Joins : Part::Now;
    };
    std::vector<std::uint32_t> placed;
    placed.reserve(cursors.Waits ? 0 : tracks.size());
    std::uint32_t latest = 0;
    std::size_t joins = 0;
    for (std::size_t index = 0; index < tracks.size(); ++index) {
        std::uint32_t first = 0;
        const Part part = partOf(index, first);
        if (part == Part::Now)
            placed.push_back(static_cast<std::uint32_t>(index));
        if (part == Part::Joins) {
            latest = std::max(latest, first);
            ++joins;
        }
    }
    if (joins > 0) {
        cursors.JoinShift = joinShift(latest);
        cursors.Joining.reserve(joins);
        for (std::size_t index = 0; index < tracks.size(); ++index) {
            std::uint32_t first = 0;
            if (partOf(index, first) == Part::Joins)
                cursors.Joining.push_back(((first >> cursors.JoinShift) << 16) | static_cast<std::uint32_t>(index));
        }
        // Most files start their tracks together, and are in order already.
        if (!std::is_sorted(cursors.Joining.begin(), cursors.Joining.end()))
            sortBy16Bits(cursors.Joining, cursors.Room, 16);
    }
    // Room for a seat a track, which costs no memory until a seat is taken.
    cursors.Cursors.reserve(tracks.size());
    cursors.Next.reserve(tracks.size());
    cursors.Idle.reserve(cursors.Waits ? tracks.size() : 0);
    cursors.Cursors.resize(placed.size());
    cursors.Next.assign(placed.size(), NoMoreEvents);
    cursors.Idle.assign(cursors.Waits ? placed.size() : 0, 0);
    cursors.Active.reserve(placed.size());
    for (std::size_t seat = 0; seat < placed.size(); ++seat)
        cursors.Cursors[seat].Events = eventsOf(merged, tracks[placed[seat]]);
    // Two passes, each asking a few tracks ahead for the memory it will
    // read: with thousands of tracks, every track's checkpoints and bytes
    // lie elsewhere in the input, and taken one after another each would
    // wait for its own.
    constexpr std::size_t Ahead = 8;
    if (from > 0) {
        struct Start {
            std::span<const Checkpoint> Checkpoints;
            const std::uint8_t* Base = nullptr; // the bytes their places count from
        };
        std::vector<Start> starts(placed.size());
        for (std::size_t seat = 0; seat < placed.size(); ++seat) {
            const std::size_t trackIndex = tracks[placed[seat]];
            const SortedTrack* sorted = sortedTrack(merged, trackIndex);
            const std::span<const Checkpoint> checkpoints = checkpointsOf(merged, trackIndex, sorted);
            starts[seat] = {checkpoints, sorted ? sorted->Bytes.data() : merged.Bytes.Data};
            if (!checkpoints.empty())
                __builtin_prefetch(&checkpoints[checkpoints.size() / 2]);
        }
        for (std::size_t seat = 0; seat < placed.size(); ++seat) {
            MergeCursor& cursor = cursors.Cursors[seat];
            startBefore(cursor, starts[seat].Checkpoints, starts[seat].Base, from);
            __builtin_prefetch(cursor.Events.Next);
        }
    }
    const KeepList& keep = merged.Merge->Keep;
    for (std::size_t seat = 0; seat < placed.size(); ++seat) {
        if (seat + Ahead < placed.size())
            __builtin_prefetch(cursors.Cursors[seat + Ahead].Events.Next);
        MergeCursor& cursor = cursors.Cursors[seat];
        std::uint64_t next = NoMoreEvents;
        while (advance(cursor, keep)) {
            if (cursor.Current.AbsoluteTime >= from) {
                next = cursor.Current.AbsoluteTime;
                break;
            }
        }
        cursors.Next[seat] = next;
        if (next != NoMoreEvents) {
            cursors.Active.push_back((placed[seat] << 16) | static_cast<std::uint32_t>(seat));
            cursors.First = std::min(cursors.First, next);
        } else if (cursors.Waits) {
            cursors.FreeSeats.push_back(static_cast<std::uint16_t>(seat));
        }
    }
    cursors.First = std::min(cursors.First, firstWaiting(cursors));
    return cursors;
}

namespace {

// One stable pass of the radix sort, from into to (of the same size), by
// the byte of the keys at shift; gives each byte's count.
std::array<std::size_t, 256> sortPass(std::span<const GatheredEvent> from, std::span<GatheredEvent> to,
                                      unsigned shift)
{
    std::array<std::size_t, 256> counts{};
    for (const GatheredEvent& gathered : from)
        ++counts[(gathered.Key >> shift) & 0xFF];
    std::array<std::size_t, 256> begins;
    std::size_t sum = 0;
    for (std::size_t digit = 0; digit < counts.size(); ++digit)
        begins[digit] = std::exchange(sum, sum + counts[digit]);
    for (const GatheredEvent& gathered : from)
        to[begins[(gathered.Key >> shift) & 0xFF]++] = gathered;
    return counts;
}

} // namespace

void sortByTime(std::vector<GatheredEvent>& events, std::vector<GatheredEvent>& room, unsigned bits)
{
    if (bits == 0 || events.size() < 2)
        return;
    room.resize(events.size());
    if (radixSort(events, room, bits))
        events.swap(room);
}

void sortRun(std::span<GatheredEvent> run, std::vector<GatheredEvent>& room, unsigned bits)
{
    if (bits == 0 || run.size() < 2)
        return;
    room.resize(run.size());
    if (radixSort(run, std::span(room).first(run.size()), bits))
        std::copy(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(run.size()), run.begin());
}

std::array<std::size_t, 256> partitionByDigit(std::vector<GatheredEvent>& events, std::vector<GatheredEvent>& room,
                                              unsigned shift)
{
    room.resize(events.size());
    const std::array<std::size_t, 256> counts = sortPass(events, room, shift);
    events.swap(room);
    return counts;
}

bool gatherGroup(RangeCursors& cursors, const KeepList& keep, std::uint64_t base, std::uint64_t end,
                 std::size_t limit, GatherBatch& batch)
{
    batch.Events.clear();
    batch.Payloads.clear();
    batch.Base = base;
    batch.CountedFrom = end;
    if (batch.Counted)
        batch.NextCounts.fill(0);
    if (cursors.First >= end) {
        if (batch.Counted)
            for (const std::uint32_t entry : cursors.Active)
                countNext(batch, cursors.Next[entry & 0xFFFF]);
        return false;
    }
    if (!batch.Counted)
        return gatherCursors(cursors, keep, end, limit, batch, [](std::uint64_t) {});
    return gatherCursors(cursors, keep, end, limit, batch, [&batch](std::uint64_t next) { countNext(batch, next); });
}

bool gatherBatch(RangeCursors& cursors, const KeepList& keep, std::uint64_t to, std::size_t wanted,
                 GatherBatch& batch)
{
    const std::uint64_t base = cursors.First;
    if (base >= to)
        return false;
    std::uint64_t end = std::min(to, base + batch.Ticks);
    // A batch of one or two events a cursor (the one-thread merge of many
    // tracks) may, by its span alone, reach from a sparse stretch into a
    // burst: it then ends before the time by which more than half its
    // wanted events' worth of cursors have their next event (each gives
    // one at least), as counted by the batch before. A range's batches keep
    // to their span: they hold fewer events a cursor, and capped they were
    // cut into many more.
    const bool capped = batch.CapsByCursors && cursors.Active.size() > wanted / 2;
    if (capped && batch.Counted)
        end = std::min(end, std::max(base + 1, timeByWhichCursors(batch.NextCounts, wanted / 2, batch.CountedFrom,
                                                                   batch.CountShift)));
    if (cursors.Waits)
        end = wakeCursors(cursors, keep, base, end, std::max<std::size_t>(wanted / 2, 1));
    // This batch counts the cursors' next times for the next one, in
    // buckets from its end over four times the time it takes (not its span:
    // a span grown on the few events of batches the cap ended short would
    // make buckets so coarse that the cap gave batches of one tick, each a
    // pass over every cursor).
    batch.Counted = batch.CapsByCursors && cursors.Active.size() > wanted / 2;
    batch.CountShift = countShift(end - base);
    // A batch of one time may stop at a track's end: its events are in
    // merge order as gathered (earlier track first), and the next batch of
    // the same time takes the later tracks' events. So a burst of events at
    // one time (every track's program at the start) never sits in memory at
    // once.
    const std::size_t limit = end - base == 1 ? 2 * wanted : NoLimit;
    if (gatherGroup(cursors, keep, base, end, limit, batch))
        batch.Counted = false; // the later cursors went uncounted

    sortByTime(batch.Events, batch.Room, static_cast<unsigned>(std::bit_width(end - 1 - base)));
    batch.Ticks = nextBatchTicks(batch.Ticks, batch.Events.size(), wanted);
    return true;
}

std::size_t countAtTime(const RangeCursors& cursors, const KeepList& keep, std::uint64_t time, std::size_t most)
{
    std::size_t count = 0;
    for (const std::uint32_t entry : cursors.Active) {
        if (cursors.Next[entry & 0xFFFF] != time)
            continue;
        MergeCursor cursor = cursors.Cursors[entry & 0xFFFF];
        do
            ++count;
        while (count <= most && advance(cursor, keep) && cursor.Current.AbsoluteTime == time);
        if (count > most)
            break;
    }
    return count;
}

std::uint64_t nextBatchTicks(std::uint64_t span, std::size_t count, std::size_t wanted)
{
    if (count > 2 * wanted)
        return std::max<std::uint64_t>(1, span * wanted / count);
    if (count < wanted / 2 && span < EndOfTime) {
        // Toward the wanted events, up to 16 times as long at once: doubled,
        // the span took a dozen batches to grow back after a burst at one
        // time, each a pass over every cursor.
        constexpr std::uint64_t MostGrowth = 16;
        const std::uint64_t growth =
            std::clamp<std::uint64_t>(wanted / std::max<std::size_t>(count, 1), 2, MostGrowth);
        return std::min(EndOfTime, span * growth);
    }
    return span;
}

unsigned countShift(std::uint64_t span)
{
    return static_cast<unsigned>(std::bit_width(4 * span / NextTimeCounts{}.size()));
}

std::uint64_t timeByWhichCursors(const NextTimeCounts& counts, std::size_t most, std::uint64_t from, unsigned shift)
{
    std::size_t below = 0;
    for (std::size_t bucket = 0; bucket < counts.size(); ++bucket) {
        below += counts[bucket];
        if (below > most)
            return from + (std::uint64_t{bucket} << shift);
    }
    return EndOfTime;
}

std::size_t batchEvents(std::size_t wanted, std::size_t tracks, bool sideBySide)
{
    if (wanted)
        return wanted;
    // Side by side each thread holds a batch, so a small one keeps memory
    // near the input's size at no loss of time; with thousands of tracks, a
    // quarter of an event a track, so that the pass over the cursors stays
    // small beside the events it gathers.
    if (sideBySide)
        return std::max<std::size_t>(1 << 10, tracks / 4);
    // On one thread, four events a track playing cost less than two in the
    // scans over the cursors, up to 65536 events or half an event a track:
    // past that a batch leaves the cache, and fewer events a track cost more
    // scans.
    return std::max(LeastBatchEvents, std::min(4 * tracks, std::max<std::size_t>(tracks / 2, 1 << 16)));
}

std::size_t tracksAtOnce(const Midi& merged)
{
    // Over the tracks' mean last time rather than the latest: one long track
    // (a conductor's) beside many short ones would hide them.
    const std::vector<std::uint16_t>& joining = merged.Merge->Joining;
    const std::vector<std::uint32_t>& lastTimes = merged.Facts.LastTimes;
    if (joining.empty() || lastTimes.size() != merged.Tracks.size())
        return joining.size();
    std::uint64_t sum = 0;
    for (const std::uint16_t trackIndex : joining)
        sum += lastTimes[trackIndex];
    const std::uint64_t meanLast = std::max<std::uint64_t>(sum / joining.size(), 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(merged.Facts.TicksPlayed / meanLast, joining.size()));
}
