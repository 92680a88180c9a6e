#include "threads/crew.h"

#include "codec/encoder.h"
#include "merge/gather.h"
#include "merge/merge.h"
#include "merge/write_merged.h"
#include "threads/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Many tracks playing at once, on several threads: the merge goes batch by
// batch as on one thread, but a crew makes each batch together, in two
// steps of tasks (see takeTasks). First each group of
// consecutive tracks has its kept events before the batch's end gathered
// and put in order of the top byte of their keys. In merge order the batch
// is then byte after byte, each byte's events group after group, sorted
// stably by time within the byte. Then the batch is cut into shares of
// whole bytes, each share's events copied together, sorted and encoded,
// its first event left to stitch on. The calling thread writes a batch's
// shares in order while the crew makes the next. No cursor is placed twice,
// and no time range waits to be written.
struct BatchWindow {
    std::uint64_t Base = NoMoreEvents; // NoMoreEvents: no batch is left
    std::uint64_t End = 0;
    unsigned Bits = 0;  // of the keys
    unsigned Shift = 0; // of the byte the groups put their events in order by
};

BatchWindow batchWindow(std::uint64_t base, std::uint64_t span, std::uint64_t endBy = EndOfTime)
{
    if (base >= EndOfTime)
        return {};
    BatchWindow window{base, std::min({EndOfTime, base + span, std::max(endBy, base + 1)})};
    window.Bits = static_cast<unsigned>(std::bit_width(window.End - 1 - base));
    window.Shift = window.Bits > 8 ? window.Bits - 8 : 0;
    return window;
}

constexpr std::size_t DigitValues = 256; // of the byte of their keys that the groups' events are put in order by

// The steps of the crew's work, in the low bits of CrewBatches::Step.
enum class CrewStep : std::uint64_t { Place, Count, Gather, GatherAlone, Shares, Done };
constexpr unsigned StepBits = 3;

// The crew's shared state. Each batch goes through the steps of crewWorker:
// counting (a batch of one time only), gathering, the plan, the shares and
// the publishing; a step's tasks (a group or a share each) are taken by any
// worker, and the worker that finishes a step's last task runs the step
// between alone, then starts the next step (Step); what each task wrote is
// then seen by all. A worker the system holds up holds nobody else up: the
// others take its tasks, and it joins at the step it finds. The calling thread, the writer, runs beside them (writeCrewBatches)
// and meets nobody: it sees a batch through Published, and the crew sees it
// done with one through WrittenBatches. Field by field, who writes, who
// reads, and when:
struct CrewBatches {
    CrewBatches(const Midi& merged, std::size_t workers, std::size_t groups, std::size_t wanted)
        : Merged(merged), Keep(merged.Merge->Keep), Wanted(wanted), Groups(groups), Shares(groups),
          ByTrack(merged.Merge->Joining), Cursors(groups), Gathered(groups), Counts(groups),
          Sources(groups), SegmentAt(DigitValues * groups + 1), AtTime(groups), Sums(groups), Scratch(workers),
          Rooms(workers),
          Taken(new std::atomic<std::uint64_t>[groups])
    {
        for (std::size_t task = 0; task < groups; ++task)
            Taken[task] = 0;
        Encoded[0].resize(Shares);
        Encoded[1].resize(Shares);
    }
    // Set before any worker starts, read by all, never written again.
    const Midi& Merged;
    const KeepList& Keep;
    const std::size_t Wanted; // events a batch holds, about
    const std::size_t Groups; // of tracks
    const std::size_t Shares; // of a batch, encoded apart
    const std::vector<std::uint16_t>& ByTrack; // the tracks that join, in track order
    std::vector<std::size_t> GroupFirst; // each group's first place in ByTrack, then the end (groupTracks)
    // Each group's, written only by the worker that took the group in a step
    // (placing, counting, gathering): its cursors, and the events it
    // gathered, their counts by the byte at Window.Shift and where each
    // byte's start. The plan and the shares of the same batch read them;
    // the next batch's gathering writes them again only after the
    // publishing, when no share reads them any more.
    std::vector<RangeCursors> Cursors;
    std::vector<GatherBatch> Gathered;
    std::vector<std::array<std::size_t, DigitValues>> Counts;
    std::vector<std::array<std::size_t, DigitValues>> Sources;
    // Written by the plan: with Shift 0, each (byte, group) in merge order,
    // at byte * Groups + group, where its events start in the batch, up to
    // Segments, then the batch's total; read by the shares.
    std::vector<std::size_t> SegmentAt;
    std::size_t Segments = 0;
    std::size_t Total = 0; // events in the batch (the plan's)
    // A batch of one time: each group's events there (counted as far as
    // more than the batch may hold), written by the counting task of its
    // group; and whether one worker gathers them, which the step between
    // (chooseOneTime) writes and the gathering reads.
    std::vector<std::size_t> AtTime;
    bool OneTimeAlone = false;
    // What each group gathered, written by the task of the group in the
    // gathering, read by the plan.
    struct GroupSums {
        std::array<std::size_t, DigitValues> Counts{}; // events by byte
        NextTimeCounts Next{};                         // cursors' next times by bucket
        std::uint64_t First = NoMoreEvents;            // the earliest next event
    };
    std::vector<GroupSums> Sums;
    // Written by the plan, read by the shares: each share's first event in
    // merge order, then the total; with Shift, each share's first byte,
    // then DigitValues.
    std::vector<std::size_t> ShareFirst;
    std::vector<std::size_t> ShareByte;
    // Each worker's own room, touched by no other: for a share's events, and
    // for putting a group's events in order.
    std::vector<GatherBatch> Scratch;
    std::vector<std::vector<GatheredEvent>> Rooms;
    // Each share's encoded run, for batches in turn (Batch & 1): written by
    // the task of its share once the writer is done with the batch two back
    // (waitForRoom), read by the writer once Published says the batch is made.
    std::array<std::vector<EncodedRun>, 2> Encoded;
    // Each group's or share's: the last step that took it, set by the
    // worker that takes it for the step at hand (a later step's number
    // takes it again).
    std::unique_ptr<std::atomic<std::uint64_t>[]> Taken;
    // The step at hand, numbered from 1 << StepBits, its kind in the low
    // bits: written by the step before's last task, after what it wrote.
    std::atomic<std::uint64_t> Step{1 << StepBits};
    // Tasks finished since the crew started, and the count once the step at
    // hand's are (written with Step, before it).
    std::atomic<std::uint64_t> Finished{0};
    std::uint64_t StepEnd = 0;
    // Written only by a step between, read by every worker in the steps
    // after it: the batch being made (set when the previous one is
    // published), and the next one, its length, and the buckets the groups
    // count their cursors' next times by (all three set by the plan).
    BatchWindow Window;
    BatchWindow NextWindow;
    std::uint64_t Ticks = 1;
    unsigned CountShift = 0;
    std::uint64_t Batch = 0; // the batch the crew is making, counted by the publishing
    // The writer's alone while the crew runs: the state after what it wrote,
    // which writeByCrew reads once every worker has left.
    WrittenBefore Written;
    // Set by any worker out of memory, or by the writer when a write fails;
    // read by every task before it starts and by the steps between.
    std::atomic<bool> Stop{false};
    std::atomic<bool> OutOfMemory{false}; // set with Stop by a worker; read by writeByCrew at the end
    // Written by the publishing, waited on by the writer: batches made << 1,
    // | 1 once no more follow.
    std::atomic<std::uint64_t> Published{0};
    // Written by the writer after each batch (AllWritten when it stops),
    // waited on by the shares' tasks before they reuse a batch's room.
    std::atomic<std::uint64_t> WrittenBatches{0};
};

constexpr std::uint64_t AllWritten = ~std::uint64_t{0} >> 1;

// Runs step(task) for the tasks 0..count-1 of the step numbered stamp as
// the crew takes them: each worker its own first (worker, worker +
// workers, ...), so that a group's cursors and events stay in the cache of
// the core that had them, then whatever the others left. Out of memory,
// the crew stops. Gives whether this worker finished the step's last task.
template <class Step>
bool takeTasks(CrewBatches& crew, std::uint64_t stamp, std::size_t worker, std::size_t workers, std::size_t count,
               Step&& step)
{
    bool last = false;
    const auto take = [&](std::size_t task) {
        std::uint64_t before = crew.Taken[task].load(std::memory_order_relaxed);
        if (before >= stamp || !crew.Taken[task].compare_exchange_strong(before, stamp, std::memory_order_relaxed))
            return;
        // Set before the step started, and not changed before its last task
        // (perhaps this one) is finished.
        const std::uint64_t end = crew.StepEnd;
        try {
            if (!crew.Stop.load(std::memory_order_relaxed))
                step(task);
        } catch (const std::bad_alloc&) {
            crew.OutOfMemory = true;
            crew.Stop = true;
        }
        if (crew.Finished.fetch_add(1, std::memory_order_acq_rel) + 1 == end)
            last = true;
    };
    for (std::size_t task = worker; task < count; task += workers)
        take(task);
    for (std::size_t task = 0; task < count; ++task)
        take(task);
    return last;
}

// Groups of consecutive tracks of about equal bytes.
void groupTracks(CrewBatches& crew)
{
    const auto bytesOf = [&](std::uint16_t trackIndex) {
        const Track& track = crew.Merged.Tracks[trackIndex];
        return std::uint64_t{track.End - track.Begin};
    };
    std::uint64_t total = 0;
    for (const std::uint16_t trackIndex : crew.ByTrack)
        total += bytesOf(trackIndex);
    // Each group from the first track with at least its share of the bytes
    // before it: one pass, no table of the sums (fresh memory costs).
    crew.GroupFirst.assign(1, 0);
    std::uint64_t before = 0; // the bytes of the tracks before place
    std::size_t place = 0;
    for (std::size_t group = 1; group < crew.Groups; ++group) {
        const std::uint64_t share = total / crew.Groups * group;
        for (; place < crew.ByTrack.size() && before < share; ++place)
            before += bytesOf(crew.ByTrack[place]);
        crew.GroupFirst.push_back(place);
    }
    crew.GroupFirst.push_back(crew.ByTrack.size());
}

std::uint64_t firstOfAll(const CrewBatches& crew)
{
    std::uint64_t first = NoMoreEvents;
    for (const RangeCursors& cursors : crew.Cursors)
        first = std::min(first, cursors.First);
    return first;
}

void placeGroup(CrewBatches& crew, std::size_t group)
{
    const std::span<const std::uint16_t> tracks(crew.ByTrack);
    const std::size_t first = crew.GroupFirst[group];
    crew.Cursors[group] = placeCursors(crew.Merged, 0, tracks.subspan(first, crew.GroupFirst[group + 1] - first));
}

// Where a group's events of each byte start, and its sums for the plan.
void noteGroup(CrewBatches& crew, std::size_t group)
{
    CrewBatches::GroupSums& sums = crew.Sums[group];
    sums = CrewBatches::GroupSums{};
    const std::array<std::size_t, DigitValues>& counts = crew.Counts[group];
    std::array<std::size_t, DigitValues>& sources = crew.Sources[group];
    std::size_t source = 0;
    for (std::size_t digit = 0; digit < DigitValues; ++digit) {
        sources[digit] = source;
        source += counts[digit];
        sums.Counts[digit] += counts[digit];
    }
    const GatherBatch& batch = crew.Gathered[group];
    if (batch.Counted)
        for (std::size_t bucket = 0; bucket < DigitValues; ++bucket)
            sums.Next[bucket] += batch.NextCounts[bucket];
    sums.First = std::min(sums.First, crew.Cursors[group].First);
}

// The most events a batch of one time holds: twice the wanted, and at
// least two a track, as every track's first events often come at once (in
// memory, a track's cursor takes more than that).
std::size_t oneTimeLimit(const CrewBatches& crew)
{
    return 2 * std::max(crew.Wanted, crew.ByTrack.size());
}

void countOneTime(CrewBatches& crew, std::size_t group)
{
    crew.AtTime[group] = countAtTime(crew.Cursors[group], crew.Keep, crew.Window.Base, oneTimeLimit(crew));
}

// Between counting and gathering a batch of one time: the groups gather it
// side by side if it fits (every track's first event at once is too much
// for one worker while the others wait); otherwise one worker does.
void chooseOneTime(CrewBatches& crew)
{
    std::size_t events = 0;
    for (const std::size_t count : crew.AtTime)
        events += count;
    crew.OneTimeAlone = events > oneTimeLimit(crew);
}

// A batch of one time that does not fit goes as on one thread: the groups
// in order, stopping at a track's end once the limit is reached (see
// gatherBatch), so a burst at one time never sits in memory whole.
void gatherOneTime(CrewBatches& crew)
{
    const BatchWindow& window = crew.Window;
    const std::size_t limit = oneTimeLimit(crew);
    std::size_t gathered = 0;
    for (std::size_t group = 0; group < crew.Groups; ++group) {
        GatherBatch& batch = crew.Gathered[group];
        batch.Counted = false;
        if (gathered >= limit) {
            batch.Events.clear();
            batch.Payloads.clear();
        } else {
            gatherGroup(crew.Cursors[group], crew.Keep, window.Base, window.End, limit - gathered, batch);
            gathered += batch.Events.size();
        }
        crew.Counts[group].fill(0);
        crew.Counts[group][0] = batch.Events.size();
        noteGroup(crew, group);
    }
}

void gatherGroupTask(CrewBatches& crew, std::size_t group, std::vector<GatheredEvent>& room)
{
    const BatchWindow& window = crew.Window;
    GatherBatch& batch = crew.Gathered[group];
    // Only where more cursors than the wanted events can take part.
    batch.Counted = crew.ByTrack.size() > crew.Wanted;
    batch.CountShift = crew.CountShift;
    gatherGroup(crew.Cursors[group], crew.Keep, window.Base, window.End, NoLimit, batch);
    // The worker's room takes the events in order, and the group's old room
    // is the worker's for its next group: a group holds one.
    crew.Counts[group] = partitionByDigit(batch.Events, room, window.Shift);
    noteGroup(crew, group);
}

// Between gathering and the shares, on one thread: where everything goes,
// and the next batch's window.
void planBatch(CrewBatches& crew)
{
    const std::size_t groups = crew.Groups;
    std::array<std::size_t, DigitValues> byByte{};
    NextTimeCounts next{};
    std::uint64_t first = NoMoreEvents;
    for (const CrewBatches::GroupSums& sums : crew.Sums) {
        for (std::size_t digit = 0; digit < DigitValues; ++digit) {
            byByte[digit] += sums.Counts[digit];
            next[digit] += sums.Next[digit];
        }
        first = std::min(first, sums.First);
    }
    std::size_t total = 0;
    for (const std::size_t count : byByte)
        total += count;
    crew.Total = total;
    crew.ShareFirst.assign(1, 0);
    crew.ShareByte.assign(1, 0);
    if (crew.Window.Shift == 0) {
        // Each group's events are in order already: shares of equal events,
        // found by the segments of the bytes the keys use.
        const std::size_t used = std::size_t{1} << crew.Window.Bits;
        std::size_t at = 0;
        for (std::size_t digit = 0; digit < used; ++digit)
            for (std::size_t group = 0; group < groups; ++group) {
                crew.SegmentAt[digit * groups + group] = at;
                at += crew.Counts[group][digit];
            }
        crew.Segments = used * groups;
        crew.SegmentAt[crew.Segments] = total;
        for (std::size_t share = 1; share <= crew.Shares; ++share)
            crew.ShareFirst.push_back(total * share / crew.Shares);
    } else {
        // Shares of whole bytes, of about equal events.
        std::size_t below = byByte[0];
        for (std::size_t digit = 1; digit < DigitValues && crew.ShareByte.size() < crew.Shares; below += byByte[digit++])
            if (below * crew.Shares >= total * crew.ShareByte.size()) {
                crew.ShareByte.push_back(digit);
                crew.ShareFirst.push_back(below);
            }
        while (crew.ShareByte.size() <= crew.Shares) {
            crew.ShareByte.push_back(DigitValues);
            crew.ShareFirst.push_back(total);
        }
    }
    // As on one thread, and ended before the time by which more than the
    // wanted events' worth of cursors have their next event, as the groups
    // counted them: a span alone lets a batch reach deep into a burst.
    crew.Ticks = nextBatchTicks(crew.Ticks, total, crew.Wanted);
    crew.NextWindow =
        batchWindow(first, crew.Ticks, timeByWhichCursors(next, crew.Wanted, crew.Window.End, crew.CountShift));
    // Buckets over four times the next batch's own time, as on one thread.
    if (crew.NextWindow.Base != NoMoreEvents)
        crew.CountShift = countShift(crew.NextWindow.End - crew.NextWindow.Base);
}

// The segment (byte * Groups + group) that holds the event at position in
// merge order.
std::size_t segmentOf(const CrewBatches& crew, std::size_t position)
{
    const auto segments = crew.SegmentAt.begin() + static_cast<std::ptrdiff_t>(crew.Segments);
    const auto after = std::upper_bound(crew.SegmentAt.begin(), segments, position);
    return static_cast<std::size_t>(after - crew.SegmentAt.begin()) - 1;
}

// Calls visit(batch, event) with the events of merge positions [from, to)
// where the groups' events are in merge order already (Shift 0).
template <class Visit>
void forEachInOrder(const CrewBatches& crew, std::size_t from, std::size_t to, Visit&& visit)
{
    for (std::size_t segment = segmentOf(crew, from); from < to; ++segment) {
        const std::size_t end = std::min(to, crew.SegmentAt[segment + 1]);
        const GatherBatch& batch = crew.Gathered[segment % crew.Groups];
        const GatheredEvent* events = batch.Events.data() + crew.Sources[segment % crew.Groups][segment / crew.Groups];
        for (std::size_t event = from - crew.SegmentAt[segment]; from < end; ++from, ++event)
            visit(batch, events[event]);
    }
}

// The events of the share's bytes into scratch, sorted by time, with the
// payloads they name. Where the bytes leave a few bits below them, byte by
// byte by those bits: one pass over the events; otherwise copied and sorted.
void sortShare(const CrewBatches& crew, std::size_t share, GatherBatch& scratch)
{
    scratch.Base = crew.Window.Base;
    scratch.Events.clear();
    scratch.Payloads.clear();
    const unsigned lowBits = crew.Window.Shift;
    const std::uint32_t mask = (std::uint32_t{1} << lowBits) - 1;
    const auto copied = [&](const GatherBatch& batch, const GatheredEvent& event) {
        GatheredEvent copy = event;
        if (copy.EventType == MetaOrSysEx) {
            copy.Payload = static_cast<std::uint32_t>(scratch.Payloads.size());
            scratch.Payloads.push_back(batch.Payloads[event.Payload]);
        }
        return copy;
    };
    const auto forEachOfByte = [&](std::size_t digit, auto&& visit) {
        for (std::size_t group = 0; group < crew.Groups; ++group) {
            const GatherBatch& batch = crew.Gathered[group];
            const GatheredEvent* events = batch.Events.data() + crew.Sources[group][digit];
            for (std::size_t event = 0; event < crew.Counts[group][digit]; ++event)
                visit(batch, events[event]);
        }
    };
    for (std::size_t digit = crew.ShareByte[share]; digit < crew.ShareByte[share + 1]; ++digit) {
        if (lowBits > 8) {
            forEachOfByte(digit, [&](const GatherBatch& batch, const GatheredEvent& event) {
                scratch.Events.push_back(copied(batch, event));
            });
            continue;
        }
        std::array<std::size_t, 256> begins{};
        forEachOfByte(digit, [&](const GatherBatch&, const GatheredEvent& event) { ++begins[event.Key & mask]; });
        std::size_t at = scratch.Events.size();
        for (std::size_t low = 0; low <= mask; ++low)
            at += std::exchange(begins[low], at);
        scratch.Events.resize(at);
        forEachOfByte(digit, [&](const GatherBatch& batch, const GatheredEvent& event) {
            scratch.Events[begins[event.Key & mask]++] = copied(batch, event);
        });
    }
    if (lowBits > 8)
        sortRun(scratch.Events, scratch.Room, crew.Window.Bits);
}

// Encodes the share's events but the first, which the writer stitches to
// the share before (see writeRun).
template <bool MapsVelocities>
void encodeShare(CrewBatches& crew, std::size_t share, GatherBatch& scratch)
{
    const std::size_t from = crew.ShareFirst[share];
    const std::size_t to = crew.ShareFirst[share + 1];
    EncodedRun& out = crew.Encoded[crew.Batch & 1][share];
    out.HasFirst = false;
    out.Rest.Buffer.clear();
    out.Events = to - from;
    if (from == to)
        return;
    // Room for the share's bytes at once (an event takes three or four, a
    // meta event more): grown, the room would be copied, and the copy
    // kept as well.
    out.Rest.Buffer.reserve(4 * (to - from));
    WriteProgress counted; // tells nobody: the writer tells
    constexpr std::size_t ShareChunkBytes = 1 << 12;
    TrackEncoder encoder{ChunkWriter(out.Rest, counted, ShareChunkBytes), crew.Merged.Velocities, WrittenBefore{},
                         std::nullopt};
    const auto visit = [&](const GatherBatch& batch, const GatheredEvent& gathered) {
        const MidiEvent event = gatheredEvent(batch, gathered);
        if (out.HasFirst) [[likely]] {
            encodeNext<MapsVelocities>(encoder, event);
            return;
        }
        out.HasFirst = true;
        out.First = event;
        encoder.Previous = writtenBefore(&event);
    };
    if (crew.Window.Shift == 0) {
        forEachInOrder(crew, from, to, visit);
    } else {
        sortShare(crew, share, scratch);
        for (const GatheredEvent& gathered : scratch.Events)
            visit(scratch, gathered);
    }
    (void)flushChunk(encoder.Writer); // into memory: cannot fail
    out.Last = encoder.Previous;
}

// After the shares, on one thread: the batch is handed to the writer.
void publishBatch(CrewBatches& crew)
{
    const bool stopped = crew.Stop.load();
    ++crew.Batch;
    // Stopped, the batch may be unmade: it is not handed on, and the crew
    // leaves together.
    crew.Window = stopped ? BatchWindow{} : crew.NextWindow;
    crew.Published.store((crew.Batch - (stopped ? 1 : 0)) << 1 | (crew.Window.Base == NoMoreEvents ? 1 : 0));
    crew.Published.notify_all();
}

// A batch's shares wait for the writer to be done with their room, two
// batches back.
void waitForRoom(const CrewBatches& crew)
{
    const std::uint64_t needed = crew.Batch >= 2 ? crew.Batch - 1 : 0;
    for (std::uint64_t written = crew.WrittenBatches.load(); written < needed; written = crew.WrittenBatches.load())
        crew.WrittenBatches.wait(written);
}

// After a step's last task, on the worker that finished it: the step
// between, and the next step's kind.
CrewStep betweenSteps(CrewBatches& crew, CrewStep done)
{
    const auto startBatch = [&] {
        if (crew.Window.Base == NoMoreEvents)
            return CrewStep::Done;
        return crew.Window.End - crew.Window.Base == 1 ? CrewStep::Count : CrewStep::Gather;
    };
    switch (done) {
    case CrewStep::Place:
        crew.Window = crew.Stop.load() ? BatchWindow{} : batchWindow(firstOfAll(crew), crew.Ticks);
        if (crew.Window.Base == NoMoreEvents) {
            crew.Published.store(1);
            crew.Published.notify_all();
        }
        return startBatch();
    case CrewStep::Count:
        chooseOneTime(crew);
        return crew.OneTimeAlone ? CrewStep::GatherAlone : CrewStep::Gather;
    case CrewStep::Gather:
    case CrewStep::GatherAlone:
        try {
            if (!crew.Stop.load())
                planBatch(crew);
        } catch (const std::bad_alloc&) {
            crew.OutOfMemory = true;
            crew.Stop = true;
        }
        return CrewStep::Shares;
    case CrewStep::Shares:
        publishBatch(crew);
        return startBatch();
    case CrewStep::Done:
        break;
    }
    return CrewStep::Done;
}

std::size_t stepTasks(const CrewBatches& crew, CrewStep step)
{
    switch (step) {
    case CrewStep::Place:
    case CrewStep::Count:
    case CrewStep::Gather:
        return crew.Groups;
    case CrewStep::GatherAlone:
        return 1;
    case CrewStep::Shares:
        return crew.Shares;
    case CrewStep::Done:
        break;
    }
    return 0;
}

// Whether the step after stamp started within a short while of watching,
// yielding in between (a step takes a fraction of a millisecond, about
// what waking a sleeping thread takes), else once it has.
std::uint64_t waitForStep(const CrewBatches& crew, std::uint64_t stamp)
{
    constexpr int Spins = 2000;
    for (int spin = 0; spin < Spins; ++spin) {
        const std::uint64_t step = crew.Step.load(std::memory_order_acquire);
        if (step != stamp)
            return step;
        std::this_thread::yield();
    }
    for (;;) {
        crew.Step.wait(stamp, std::memory_order_acquire);
        const std::uint64_t step = crew.Step.load(std::memory_order_acquire);
        if (step != stamp)
            return step;
    }
}

// Each worker takes the tasks of the step at hand, whichever it is when it
// comes (Window and the rest change only between steps, and a task is taken
// only while its step is at hand), and the one finishing the last runs the
// step between.
template <bool MapsVelocities>
void crewWorker(CrewBatches& crew, std::size_t worker, Meeting& meeting)
{
    const std::size_t workers = meeting.Workers;
    for (std::uint64_t stamp = crew.Step.load(std::memory_order_acquire);;
         stamp = waitForStep(crew, stamp)) {
        const auto kind = static_cast<CrewStep>(stamp & ((1 << StepBits) - 1));
        const std::size_t count = stepTasks(crew, kind);
        if (kind == CrewStep::Done)
            return;
        const bool last = takeTasks(crew, stamp, worker, workers, count, [&](std::size_t task) {
            switch (kind) {
            case CrewStep::Place:
                placeGroup(crew, task);
                break;
            case CrewStep::Count:
                countOneTime(crew, task);
                break;
            case CrewStep::Gather:
                gatherGroupTask(crew, task, crew.Rooms[worker]);
                break;
            case CrewStep::GatherAlone:
                gatherOneTime(crew);
                break;
            case CrewStep::Shares:
                waitForRoom(crew);
                encodeShare<MapsVelocities>(crew, task, crew.Scratch[worker]);
                break;
            case CrewStep::Done:
                break;
            }
        });
        if (!last)
            continue;
        const CrewStep next = betweenSteps(crew, kind);
        crew.StepEnd += stepTasks(crew, next);
        const std::uint64_t following = ((stamp >> StepBits) + 1) << StepBits | static_cast<std::uint64_t>(next);
        crew.Step.store(following, std::memory_order_release);
        crew.Step.notify_all();
    }
}

// The calling thread's part: each batch's shares written in order as the
// crew hands them on, each share's first event stitched to the share
// before. A failing write stops the crew.
Status writeCrewBatches(ByteSink& sink, CrewBatches& crew, WriteProgress& progress)
{
    const auto stopCrew = [&] {
        crew.Stop = true;
        crew.WrittenBatches.store(AllWritten);
        crew.WrittenBatches.notify_all();
    };
    try {
        for (std::uint64_t batch = 0;; ++batch) {
            std::uint64_t published = crew.Published.load();
            while ((published >> 1) <= batch && (published & 1) == 0) {
                crew.Published.wait(published);
                published = crew.Published.load();
            }
            if ((published >> 1) <= batch)
                return std::nullopt;
            for (const EncodedRun& share : crew.Encoded[batch & 1]) {
                if (Status failed = writeRun(sink, share, crew.Written, crew.Merged.Velocities)) {
                    stopCrew();
                    return failed;
                }
                progress.Events += share.Events;
            }
            tellProgress(progress.Meter, progress.Events);
            crew.WrittenBatches.store(batch + 1);
            crew.WrittenBatches.notify_all();
        }
    } catch (const std::bad_alloc&) {
        stopCrew();
        return Error{"out of memory"};
    }
}

// Events a batch made together holds: enough that the steps' meetings and
// passes over the cursors cost little beside it, and no more than its share
// of the input's size, as each event gathered takes a dozen bytes, some of
// them more than once, and a batch may hold a few times the wanted events
// (docs/benchmarks.md has the sizes tried).
std::size_t crewBatchEvents(std::size_t wanted, std::size_t inputBytes)
{
    return wanted ? wanted : std::clamp<std::size_t>(inputBytes / 160, 1 << 15, 1 << 17);
}

} // namespace

Status writeByCrew(WorkerPool& pool, ByteSink& sink, const Midi& merged, const Work& work, WriteProgress& progress)
{
    const std::size_t tracks = merged.Merge->Joining.size();
    // The calling thread writes: the crew takes the other CPUs.
    const unsigned workers = work.Threads - 1;
    // A few groups a worker, so that one held up by the system leaves its
    // tasks to the others, of at most about 1024 tracks: more groups of
    // fewer tracks each hold less of a batch at once, up to the point where
    // their passes cost more time than they save memory.
    const std::size_t groups = std::min<std::size_t>(
        std::size_t{workers} * std::clamp<std::size_t>(tracks / (std::size_t{workers} << 10), 2, 4),
        std::max<std::size_t>(tracks, 1));
    CrewBatches crew(merged, workers, groups, crewBatchEvents(work.BatchEvents, merged.Bytes.Size));
    groupTracks(crew);
    crew.StepEnd = stepTasks(crew, CrewStep::Place);
    const bool maps = merged.Velocities != identityVelocities();
    const CrewRun run = runCrew(
        pool, workers,
        [&](std::size_t worker, Meeting& meeting) {
            if (maps)
                crewWorker<true>(crew, worker, meeting);
            else
                crewWorker<false>(crew, worker, meeting);
        },
        [&] { return writeCrewBatches(sink, crew, progress); });
    if (!run.Ran)
        return writeMergedEvents(sink, merged, work.BatchEvents, progress);
    if (run.Failed)
        return run.Failed;
    if (crew.OutOfMemory)
        return Error{"out of memory"};
    return writeStitched(sink, makeEndOfTrack(endOfTrackTime(merged, crew.Written.Time)), crew.Written,
                         merged.Velocities);
}
