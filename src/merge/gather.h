// The merge, by gathering: the kept events of all tracks before a time,
// gathered track by track in batches and put in order by a stable radix sort
// on their times. Gathered in track order and file order within a track, a
// stable sort by time gives exactly the merge's order (by time; at equal
// times the earlier track first, then file order), at a cost per event that
// does not grow with the number of tracks playing at once: each track's bytes
// are read in runs, and no tree of cursors is walked per event. Gathering
// may start at any time (a time range's, on threads): the cursors are
// placed from the check's checkpoints.
#pragma once

#include "codec/midi.h"
#include "merge/merge.h"

#include <algorithm>
#include <array>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

inline constexpr std::uint64_t EndOfTime = std::uint64_t{1} << 32; // after every time

// The cursors of the tracks that join the merge, each on its next kept
// event, in seats: a cursor's state, reused by one track after another.
// Where the cursors wait (the merge on one thread, and each time range), a
// track costs nothing while it has no event to give: it takes a seat only
// once the batches reach its first event, gives it back at its end, and a
// cursor that went through several batches without an event waits out of
// them until its next.
struct RangeCursors {
    const Midi* Merged = nullptr;
    std::span<const std::uint16_t> Tracks; // by place: the track order of equal times
    std::vector<MergeCursor> Cursors;      // by seat
    std::vector<std::uint64_t> Next;       // by seat: the time of its event; NoMoreEvents past its last
    // (place << 16) | seat of the cursors in the batches with events left,
    // ascending: in track order.
    std::vector<std::uint32_t> Active;
    std::uint64_t First = NoMoreEvents; // the earliest of Next (after a batch cut short, no later)
    bool Waits = false;
    // The tracks not joined yet: ((first time >> JoinShift) << 16) | place,
    // ascending from NextJoin (a track may join a little before its first
    // event, never after it).
    std::vector<std::uint32_t> Joining;
    std::size_t NextJoin = 0;
    unsigned JoinShift = 0;
    // The cursors waiting for their next event, (Next << 32) | their Active
    // entry, a min-heap; by seat, the batches each went through without one;
    // the free seats.
    std::vector<std::uint64_t> Parked;
    std::vector<std::uint8_t> Idle;
    std::vector<std::uint16_t> FreeSeats;
    std::vector<std::uint32_t> Woken, Room; // the Active entries joining a batch, ascending; the merge's room
};

// Each cursor on its track's first kept event at or after from, decoded
// forward from the latest checkpoint before from (from 0: the first), for
// some of the tracks that join (consecutive ones of MergePlan::Joining);
// waits: the cursors wait (see RangeCursors), and tracks with no event in
// [from, to) take no part.
RangeCursors placeCursors(const Midi& merged, std::uint64_t from, std::span<const std::uint16_t> tracks,
                          bool waits = false, std::uint64_t to = EndOfTime);

// A gathered event, compact: a burst of every track's chord sits in a batch
// whole, and the sort moves each event several times. Key, its sort key, is
// its time from the batch's first; a payload (of a meta or system-exclusive
// event) stays in the batch's Payloads, which the sort leaves in place.
// Its bytes are char8_t, which unlike unsigned char aliases nothing else:
// storing one cannot, for all the compiler knows, change the cursor that
// gathers it.
struct GatheredEvent {
    std::uint32_t Key = 0;
    char8_t EventType = 0;
    char8_t Channel = 0;
    char8_t FirstParam = 0;
    char8_t SecondParam = 0;
    std::uint32_t Payload = 0; // class 15: its index in Payloads
};

// Cursors by their next event's time, in buckets of equal ticks.
using NextTimeCounts = std::array<std::uint32_t, 256>;

// A batch's span in ticks after one of count events: shrunk at once to what
// would have held about the wanted events (a burst keeps the room it made),
// grown toward them by at most 16 times.
std::uint64_t nextBatchTicks(std::uint64_t span, std::size_t count, std::size_t wanted);

// The bucket width (as a shift) that counts next times over four spans.
unsigned countShift(std::uint64_t span);

// The time by which more than most cursors have their next event, from
// counts by bucket of 2^shift ticks from from; EndOfTime if none is. Each
// cursor gives its batch an event at least: a batch that ends there keeps
// a span grown over a sparse stretch from reaching deep into a burst.
std::uint64_t timeByWhichCursors(const NextTimeCounts& counts, std::size_t most, std::uint64_t from, unsigned shift);

// One batch of gathered events, the room reused from batch to batch. The
// events move with their keys through the sort, so that they are encoded
// from one run of memory rather than fetched from all over the batch.
struct GatherBatch {
    std::uint64_t Base = 0;            // the time the keys count from
    std::vector<GatheredEvent> Events; // gathered in track order, then file order; then sorted
    std::vector<GatheredEvent> Room;   // the sort's
    std::vector<std::span<const std::uint8_t>> Payloads;
    // The cursors' next times as the batch before left them, counted by
    // bucket of 2^CountShift ticks from CountedFrom (where Counted).
    NextTimeCounts NextCounts{};
    std::uint64_t CountedFrom = 0;
    unsigned CountShift = 0;
    bool Counted = false;
    bool CapsByCursors = false; // the one-thread merge's batches, of an event or two a cursor
    std::uint64_t Ticks = 256; // the batch's length in ticks, adapted to the events it holds
};

// Gathers every kept event before min(to, First + Ticks) and sorts them; the
// span then grows or shrinks toward wanted events a batch. False when no
// event before to is left.
bool gatherBatch(RangeCursors& cursors, const KeepList& keep, std::uint64_t to, std::size_t wanted,
                 GatherBatch& batch);

// Stable LSD radix sort of events by the low bits of their keys.
void sortByTime(std::vector<GatheredEvent>& events, std::vector<GatheredEvent>& room, unsigned bits);
// The same for a run of events sorted where it lies.
void sortRun(std::span<GatheredEvent> run, std::vector<GatheredEvent>& room, unsigned bits);

inline constexpr std::size_t NoLimit = ~std::size_t{0};

// gatherGroup empties the batch and takes its cursors' kept events before
// end, keyed from base; with a limit other than NoLimit (a batch of one
// time only) it stops at the end of the track that reached it, and true
// says so. Where the batch is Counted, it counts the cursors' next times
// from end (see NextCounts). A batch gathered side by side, each thread
// taking the tracks of one group, is in merge order every group's events,
// earlier groups first, sorted stably by time: partitionByDigit puts a
// group's events in order of the byte of their keys at shift, stably
// (room, the sort's, then holds the events' old room), and gives each
// byte's count, so that the groups' events of each byte are copied in
// group order and sorted there.
bool gatherGroup(RangeCursors& cursors, const KeepList& keep, std::uint64_t base, std::uint64_t end,
                 std::size_t limit, GatherBatch& batch);
std::array<std::size_t, 256> partitionByDigit(std::vector<GatheredEvent>& events, std::vector<GatheredEvent>& room,
                                              unsigned shift);

// The kept events at time of the cursors' (none moved), counted as far
// as more than most.
std::size_t countAtTime(const RangeCursors& cursors, const KeepList& keep, std::uint64_t time, std::size_t most);

inline MidiEvent gatheredEvent(const GatherBatch& batch, const GatheredEvent& gathered)
{
    MidiEvent event;
    event.AbsoluteTime = static_cast<std::uint32_t>(batch.Base + gathered.Key);
    event.EventType = static_cast<MidiEventType>(gathered.EventType);
    event.Channel = static_cast<std::uint8_t>(gathered.Channel);
    event.FirstParam = static_cast<std::uint8_t>(gathered.FirstParam);
    event.SecondParam = static_cast<std::uint8_t>(gathered.SecondParam);
    if (gathered.EventType == MetaOrSysEx)
        event.Payload = batch.Payloads[gathered.Payload];
    return event;
}

// Calls visit with each batch of the kept events before to, in merge order;
// false when visit asked to stop.
template <class VisitBatch>
bool forEachBatchBefore(RangeCursors& cursors, const KeepList& keep, std::uint64_t to, std::size_t wanted,
                        GatherBatch& batch, VisitBatch&& visit)
{
    while (gatherBatch(cursors, keep, to, wanted, batch))
        if (!visit(std::as_const(batch)))
            return false;
    return true;
}

// Events a batch gathers when the caller leaves it open: enough that the
// scan over the cursors costs little per event, few enough that the batch
// stays in the cache (and, with threads, that a batch each stays small).
std::size_t batchEvents(std::size_t wanted, std::size_t tracks, bool sideBySide);

// About how many tracks play at once: their ticks from first to last
// event, summed, over their mean last time.
std::size_t tracksAtOnce(const Midi& merged);

// Calls visit with each batch of the merged track's events in order (the
// end of track not among them: makeEndOfTrack(endOfTrackTime(merged, time
// of the last event))); visit gives false to stop, and so does this then.
template <class VisitBatch>
bool forEachMergedBatch(const Midi& merged, std::size_t wanted, VisitBatch&& visit)
{
    RangeCursors cursors = placeCursors(merged, 0, merged.Merge->Joining, true);
    // From one tick: the first batch of the whole merge never gathers a
    // burst of many times (every track's first chord).
    GatherBatch batch;
    batch.Ticks = 1;
    batch.CapsByCursors = true;
    return forEachBatchBefore(cursors, merged.Merge->Keep, EndOfTime,
                              batchEvents(wanted, tracksAtOnce(merged), false), batch, visit);
}

// Calls visit with each event of the merged track in order, the end of track
// last; visit gives false to stop, and so does this then.
template <class Visit>
bool forEachMergedEvent(const Midi& merged, std::size_t wanted, Visit&& visit)
{
    std::uint32_t lastTime = 0;
    const bool all = forEachMergedBatch(merged, wanted, [&](const GatherBatch& batch) {
        for (const GatheredEvent& gathered : batch.Events) {
            const MidiEvent event = gatheredEvent(batch, gathered);
            lastTime = event.AbsoluteTime;
            if (!visit(event))
                return false;
        }
        return true;
    });
    return all && visit(makeEndOfTrack(endOfTrackTime(merged, lastTime)));
}
