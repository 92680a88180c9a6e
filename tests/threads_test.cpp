// The conversion on several threads: the runner takes results in job order,
// a crew's meetings hold every worker until all came, the stitch between
// two time ranges encodes as one run would, and the check
// of tracks side by side gives exactly the check in file order (the first
// fault in file order, and a track whose events run past its declared end
// read as it always was). The property test compares whole conversions.
#include "codec/bytesink.h"
#include "codec/parse.h"
#include "codec/write.h"
#include "merge/merge.h"
#include "support.h"
#include "threads/convert.h"
#include "threads/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Runner, TakesEveryResultInJobOrderWithFewSlots)
{
    for (const unsigned threads : {1u, 2u, 7u}) {
        constexpr std::size_t Jobs = 200;
        std::vector<std::size_t> slots(3);
        std::vector<std::size_t> taken;
        const Status done = runInOrder(
            threads, Jobs, slots.size(), [&](std::size_t job, std::size_t slot) { slots[slot] = job * job; },
            [&](std::size_t job, std::size_t slot) -> Status {
                EXPECT_EQ(slots[slot], job * job);
                taken.push_back(job);
                return std::nullopt;
            });
        EXPECT_EQ(done, std::nullopt);
        ASSERT_EQ(taken.size(), Jobs) << threads;
        for (std::size_t job = 0; job < Jobs; ++job)
            EXPECT_EQ(taken[job], job);
    }
}

TEST(Runner, StopsAtTheFirstErrorTaken)
{
    std::atomic<std::size_t> worked{0};
    std::size_t taken = 0;
    const Status done = runInOrder(
        4, 1000, 2, [&](std::size_t, std::size_t) { ++worked; },
        [&](std::size_t job, std::size_t) -> Status {
            ++taken;
            return job == 5 ? Status{Error{"job 5"}} : std::nullopt;
        });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Message, "job 5");
    EXPECT_EQ(taken, 6u);
    EXPECT_LT(worked.load(), 1000u); // no job far beyond the slots ran
}

TEST(Runner, OneThreadRunsTheJobsOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    const Status done = runInOrder(
        1, 5, 4, [&](std::size_t, std::size_t) { elsewhere |= std::this_thread::get_id() != caller; },
        [](std::size_t, std::size_t) -> Status { return std::nullopt; });
    EXPECT_EQ(done, std::nullopt);
    EXPECT_FALSE(elsewhere);
}

TEST(Crew, EachMeetingRunsBetweenOnceAfterEveryWorkerCameAndBeforeAnyGoesOn)
{
    for (const unsigned threads : {1u, 3u, 8u}) {
        constexpr std::size_t Rounds = 50;
        std::vector<std::size_t> reached(threads, 0); // each worker's latest round
        std::vector<std::size_t> betweens;            // the round each between saw complete
        std::atomic<std::size_t> workers{0};
        std::atomic<bool> alongsideRan{false};
        const CrewRun run = runCrew(
            threads,
            [&](std::size_t worker, Meeting& meeting) {
                workers = meeting.Workers;
                for (std::size_t round = 1; round <= Rounds; ++round) {
                    EXPECT_EQ(betweens.size(), round - 1); // no worker is a meeting ahead
                    reached[worker] = round;
                    meet(meeting, [&] {
                        for (std::size_t other = 0; other < meeting.Workers; ++other)
                            EXPECT_EQ(reached[other], round);
                        betweens.push_back(round);
                    });
                }
            },
            [&]() -> Status {
                alongsideRan = true;
                return Error{"alongside's"};
            });
        ASSERT_TRUE(run.Ran);
        EXPECT_EQ(workers.load(), threads);
        EXPECT_TRUE(alongsideRan.load());
        ASSERT_TRUE(run.Failed.has_value());
        EXPECT_EQ(run.Failed->Message, "alongside's");
        ASSERT_EQ(betweens.size(), Rounds);
        for (std::size_t round = 1; round <= Rounds; ++round)
            EXPECT_EQ(betweens[round - 1], round);
    }
}

Bytes stitched(const OwnedEvent& event, WrittenBefore before, const VelocityMap& velocities = identityVelocities())
{
    const MidiEvent first = view(event);
    Bytes out(MaxEventHeadBytes + first.Payload.size());
    out.resize(static_cast<size_t>(stitchEvent(out.data(), first, before, velocities) - out.data()));
    return out;
}

TEST(Stitch, EncodesARangesFirstEventAfterTheRangeBefore)
{
    VelocityMap halved = identityVelocities();
    halved[0][0x40] = 0x20;
    struct Case {
        const char* Name;
        WrittenBefore Before;
        OwnedEvent First;
        Bytes Expected;
        const VelocityMap& Velocities;
    };
    const Case cases[] = {
        {"a tie at the boundary: delta 0, running status", {10, 0x90}, channelEvent(10, MidiOn, 0, 0x3C, 0x40),
         {0x00, 0x3C, 0x40}, identityVelocities()},
        {"running status changes across it", {10, 0x90}, channelEvent(12, MidiOff, 0, 0x3C, 0),
         {0x02, 0x80, 0x3C, 0x00}, identityVelocities()},
        {"the same class on another channel", {10, 0x90}, channelEvent(10, MidiOn, 1, 0x3C, 0x40),
         {0x00, 0x91, 0x3C, 0x40}, identityVelocities()},
        {"a kept meta at the boundary", {5, 0x90}, metaEvent(5, MetaText, {'a'}),
         {0x00, 0xFF, MetaText, 0x01, 'a'}, identityVelocities()},
        {"a channel event after a meta carries its status", {5, 0xFF}, channelEvent(6, MidiOn, 0, 0x3C, 0x40),
         {0x01, 0x90, 0x3C, 0x40}, identityVelocities()},
        {"sysex after sysex carries its status", {5, 0xF0}, sysExEvent(5, SysExChannel, {0x7E}),
         {0x00, 0xF0, 0x01, 0x7E}, identityVelocities()},
        {"after empty ranges only: from time 0, no status", {}, channelEvent(300, MidiOn, 0, 0x3C, 0x40),
         {0x82, 0x2C, 0x90, 0x3C, 0x40}, identityVelocities()},
        {"its note-on velocity through the map", {0, 0x90}, channelEvent(0, MidiOn, 0, 0x3C, 0x40),
         {0x00, 0x3C, 0x20}, halved},
        {"the end of track after the last range", {7, 0x90}, endOfTrack(9), {0x02, 0xFF, MetaEnd, 0x00},
         identityVelocities()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stitched(c.First, c.Before, c.Velocities), c.Expected) << c.Name;
}

// Reads bytes with threads, from memory or (pieces > 0) as a stream of
// unknown size in pieces of so many bytes; the error message, or "" with the
// file as read in model.
std::string readWith(const Bytes& bytes, unsigned threads, MidiModel& model,
                     std::size_t longTrack = Work{}.LongTrackBytes, std::size_t pieces = 0)
{
    ByteSource source = pieces ? sourceInPieces(bytes, pieces) : memorySource(bytes);
    Work work;
    work.Threads = threads;
    work.MinBytes = 0;
    work.LongTrackBytes = longTrack;
    Result<Midi> read = ReadMidiOnThreads(source, work);
    if (!read.ok())
        return read.error().Message;
    model = decodeInput(read.value());
    return "";
}

// Work::LongTrackBytes such that the chunks are found side by side by
// walking their headers, then by their looks.
constexpr std::size_t FoundByWalkOrByLooks[] = {0, ~std::size_t{0}};

// From memory, then as streams whose pieces cut the chunks anywhere, or
// bring several at once: the check side by side as they arrive.
constexpr std::size_t FromMemoryOrInPieces[] = {0, 1, 7, 4096};

Bytes goodTrack(unsigned note)
{
    return trackChunk(encodeEvents({channelEvent(0, MidiOn, 0, note, 0x40), endOfTrack(10)}));
}

TEST(CheckSideBySide, GivesTheFirstFaultInFileOrderWithAnyNumberOfThreads)
{
    const Bytes highBit = trackChunk({0x00, 0x90, 0x80, 0x40});        // "Data had high bit set"
    const Bytes runningFirst = trackChunk({0x00, 0x3C, 0x40});         // "Running event with no ..."
    const Bytes wrongTag = {'M', 'T', 'r', 'x', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
    struct Case {
        const char* Name;
        Bytes File;
        std::string Message;
    };
    const Case cases[] = {
        {"faults in the second and the fourth track",
         cat({header(1, 5, 96), goodTrack(60), highBit, goodTrack(61), runningFirst, goodTrack(62)}),
         "Data had high bit set"},
        {"the same faults the other way round",
         cat({header(1, 5, 96), goodTrack(60), runningFirst, goodTrack(61), highBit, goodTrack(62)}),
         "Running event with no previous midi event"},
        {"a fault before a chunk whose tag is wrong",
         cat({header(1, 4, 96), goodTrack(60), highBit, wrongTag, goodTrack(62)}), "Data had high bit set"},
        {"a wrong tag before a fault", cat({header(1, 4, 96), goodTrack(60), wrongTag, highBit, goodTrack(62)}),
         "Invalid track header"},
        {"the last track cut short", cat({header(1, 3, 96), goodTrack(60), goodTrack(61), trackChunk(9, {0, 0x90})}),
         "EOF"},
    };
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            for (const std::size_t longTrack : FoundByWalkOrByLooks) {
                for (const std::size_t pieces : FromMemoryOrInPieces) {
                    MidiModel model;
                    EXPECT_EQ(readWith(c.File, threads, model, longTrack, pieces), c.Message)
                        << c.Name << ", threads " << threads << ", long track " << longTrack << ", pieces " << pieces;
                }
            }
        }
    }
}

TEST(CheckSideBySide, ATrackWhoseEventsRunPastItsDeclaredEndReadsAsInFileOrder)
{
    // Track 0 declares 3 bytes but its one event, a sysex, runs on for 12
    // more, which look like a chunk of their own where the declared length
    // says the next chunk starts. Read in file order, the next chunk starts
    // where that event ends: that is the file's second track.
    const Bytes lookalike = cat({{'M', 'T', 'r', 'k', 0, 0, 0, 4}, {0x00, 0x90, 0x3C, 0x40}});
    const Bytes runsOn = cat({{'M', 'T', 'r', 'k', 0, 0, 0, 3, 0x00, 0xF0, 0x0C}, lookalike});
    const Bytes file = cat({header(1, 2, 96), runsOn, goodTrack(70)});
    MidiModel inFileOrder;
    ASSERT_EQ(readWith(file, 1, inFileOrder), "");
    ASSERT_EQ(inFileOrder.Tracks.size(), 2u);
    EXPECT_EQ(inFileOrder.Tracks[1][0].FirstParam, 70);
    for (const unsigned threads : {2u, 8u}) {
        for (const std::size_t longTrack : FoundByWalkOrByLooks) {
            for (const std::size_t pieces : FromMemoryOrInPieces) {
                MidiModel sideBySide;
                ASSERT_EQ(readWith(file, threads, sideBySide, longTrack, pieces), "");
                EXPECT_EQ(sideBySide, inFileOrder) << threads << ", long track " << longTrack << ", pieces " << pieces;
            }
        }
    }
}

TEST(CheckSideBySide, ChunksFoundByTheirLooksReadAsInFileOrder)
{
    // Side by side, each job may take the first place in its part of the
    // bytes that looks like a track header; text that looks like headers
    // (one chunk of no bytes right before another tag) and chunks after the
    // declared ones change nothing.
    const Bytes lookalike = {'M', 'T', 'r', 'k', 0, 0, 0, 0, 'M', 'T', 'r', 'k', 0, 0, 0, 9};
    Bytes tracks;
    for (unsigned track = 0; track < 40; ++track)
        tracks = cat({tracks, trackChunk(encodeEvents({metaEvent(0, MetaText, lookalike),
                                                       channelEvent(1, MidiOn, track % 16, 40 + track, 0x40),
                                                       metaEvent(2, MetaText, lookalike), endOfTrack(10)}))});
    // Tracks whose last event, without an end of track, is text that ends as
    // an empty chunk's header would: from there the chunks line up.
    Bytes endingInAnEmptyChunk;
    for (unsigned track = 0; track < 40; ++track)
        endingInAnEmptyChunk =
            cat({endingInAnEmptyChunk,
                 trackChunk(encodeEvents({channelEvent(0, MidiOn, 0, 40 + track, 0x40),
                                          metaEvent(1, MetaText, {'M', 'T', 'r', 'k', 0, 0, 0, 0})}))});
    TrackModel longEvents;
    for (std::uint32_t time = 0; time < 2000; ++time)
        longEvents.push_back(channelEvent(time, MidiOn, 0, 40 + time % 40, 0x40));
    longEvents.push_back(endOfTrack(2000));
    Bytes plainTracks;
    for (unsigned track = 0; track < 40; ++track)
        plainTracks = cat({plainTracks, goodTrack(40 + track)});
    const Bytes longTrack = trackChunk(encodeEvents(longEvents));
    const Bytes highBit = trackChunk({0x00, 0x90, 0x80, 0x40});
    const struct {
        const char* Name;
        Bytes File;
    } cases[] = {
        {"a track longer than a part of the bytes", cat({header(1, 81, 96), plainTracks, longTrack, plainTracks})},
        {"text that looks like headers in every track", cat({header(1, 40, 96), tracks})},
        {"tracks that end in text that looks like an empty chunk", cat({header(1, 40, 96), endingInAnEmptyChunk})},
        {"chunks after the declared ones", cat({header(1, 31, 96), tracks})},
        {"bytes after the declared chunks", cat({header(1, 40, 96), tracks, lookalike, {1, 2, 3}})},
        {"a faulty chunk after the declared ones", cat({header(1, 40, 96), tracks, highBit})},
    };
    for (const auto& c : cases) {
        MidiModel inFileOrder;
        ASSERT_EQ(readWith(c.File, 1, inFileOrder), "") << c.Name;
        for (const unsigned threads : {2u, 3u, 8u, 15u}) {
            for (const std::size_t longTrack : FoundByWalkOrByLooks) {
                for (const std::size_t pieces : FromMemoryOrInPieces) {
                    MidiModel sideBySide;
                    ASSERT_EQ(readWith(c.File, threads, sideBySide, longTrack, pieces), "")
                        << c.Name << ", threads " << threads;
                    EXPECT_EQ(sideBySide, inFileOrder)
                        << c.Name << ", threads " << threads << ", long track " << longTrack << ", pieces " << pieces;
                }
            }
        }
    }
}

// 40 tracks of notes a tick or three apart until end, for a stream.
MidiModel fortyTracksOfNotes(std::uint32_t end)
{
    MidiModel model{1, 96, {}};
    for (unsigned track = 0; track < 40; ++track) {
        TrackModel events;
        for (std::uint32_t time = 0; time < end; time += 1 + track % 3)
            events.push_back(channelEvent(time, MidiOn, track % 16, 40 + time % 50, time % 2 ? 0 : 0x50));
        events.push_back(endOfTrack(end));
        model.Tracks.push_back(events);
    }
    return model;
}

TEST(CheckSideBySide, AStreamIsCheckedAsItArrivesAndConvertsOnThreads)
{
    // A file of many tracks through a reader in small pieces: checked as it
    // arrives, with checkpoints for the merge's threads.
    const MidiModel model = fortyTracksOfNotes(200);
    const Bytes file = encodeFile(model);
    const Bytes expected = writeToBytes(mergedFrom(model));
    Work work;
    work.Threads = 4;
    work.MinBytes = 0;
    work.JobEvents = 50;
    ByteSource stream = sourceInPieces(file, 7);
    Result<Midi> read = ReadMidiOnThreads(stream, work);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().Facts.CheckpointStarts.size(), model.Tracks.size() + 1); // noted for the ranges
    const Midi merged = planMerge(std::move(read.value()));
    ByteSink sink;
    ASSERT_EQ(WriteMidiOnThreads(sink, merged, work), std::nullopt);
    EXPECT_EQ(sink.Buffer, expected);
}

TEST(CheckSideBySide, AStreamOfUnknownSizeIsMergedOnThreadsWhenItIsLarge)
{
    // Its size is known only once it is read whole: the room its buffer
    // made for the header is no measure of it.
    const MidiModel model = fortyTracksOfNotes(3000);
    const Bytes file = encodeFile(model);
    Work work;
    work.Threads = 4;
    work.MinBytes = 100000;
    ASSERT_GT(file.size(), work.MinBytes);
    ByteSource stream = sourceInPieces(file, 4096);
    Result<Midi> read = ReadMidiOnThreads(stream, work);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().Facts.CheckpointStarts.size(), model.Tracks.size() + 1);
    const Midi merged = planMerge(std::move(read.value()));
    ByteSink sink;
    ASSERT_EQ(WriteMidiOnThreads(sink, merged, work), std::nullopt);
    EXPECT_EQ(sink.Buffer, writeToBytes(mergedFrom(model)));
}

TEST(CheckSideBySide, AStreamInPiecesGivesTheFactsOfTheCheckInFileOrder)
{
    // Every fact the merge and the report use, checkpoints included, and a
    // damaged track in the middle refused with the file order's message.
    const MidiModel model = fortyTracksOfNotes(300);
    const Bytes file = encodeFile(model);
    Bytes damaged = file;
    damaged[damaged.size() / 2] = 0xF4; // an undefined status, in a track of the middle
    for (const Bytes* bytes : {&file, static_cast<const Bytes*>(&damaged)}) {
        ByteSource inOrder = memorySource(*bytes);
        const Result<Midi> reference = ReadMidi(inOrder, Work{}, 0);
        ASSERT_EQ(reference.ok(), bytes == &file);
        for (const unsigned threads : {2u, 3u, 8u}) {
            for (const std::size_t pieces : {1u, 7u, 300u, 4096u}) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", pieces " + std::to_string(pieces));
                Work work;
                work.Threads = threads;
                work.MinBytes = 0;
                work.JobEvents = 50; // checkpoints for the ranges
                work.CheckpointEvents = 0;
                ByteSource stream = sourceInPieces(*bytes, pieces);
                Result<Midi> read = ReadMidiOnThreads(stream, work);
                ASSERT_EQ(read.ok(), reference.ok());
                if (!read.ok()) {
                    EXPECT_EQ(read.error().Message, reference.error().Message);
                    continue;
                }
                const Midi& got = read.value();
                const Midi& want = reference.value();
                EXPECT_EQ(decodeInput(got), decodeInput(want));
                EXPECT_EQ(got.Facts.Counts.Channel, want.Facts.Counts.Channel);
                EXPECT_EQ(got.Facts.Counts.Meta, want.Facts.Counts.Meta);
                EXPECT_EQ(got.Facts.FirstTimes, want.Facts.FirstTimes);
                EXPECT_EQ(got.Facts.TicksPlayed, want.Facts.TicksPlayed);
                EXPECT_EQ(got.Facts.LatestLastTime, want.Facts.LatestLastTime);
                EXPECT_EQ(got.Facts.CheckpointStarts, want.Facts.CheckpointStarts);
                ASSERT_EQ(got.Facts.Checkpoints.size(), want.Facts.Checkpoints.size());
                for (std::size_t at = 0; at < got.Facts.Checkpoints.size(); ++at) {
                    EXPECT_EQ(got.Facts.Checkpoints[at].At, want.Facts.Checkpoints[at].At);
                    EXPECT_EQ(got.Facts.Checkpoints[at].Time, want.Facts.Checkpoints[at].Time);
                }
                ByteSink sink;
                ASSERT_EQ(WriteMidiOnThreads(sink, planMerge(std::move(read.value())), work), std::nullopt);
                EXPECT_EQ(sink.Buffer, writeToBytes(mergedFrom(model)));
            }
        }
    }
}

TEST(CheckSideBySide, AnEndlessStreamOnThreadsFailsSoon)
{
    // Good tracks, then a chunk of a length that is waited for or one that
    // is not, then zeros without end: refused as in file order, the stream
    // read no further than a few MiB past the fault.
    const Bytes good = cat({goodTrack(60), goodTrack(61), goodTrack(62)});
    const std::vector<std::pair<Bytes, std::string>> starts = {
        {cat({header(1, 5, 96), good, {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF}}),
         "Running event with no previous midi event"},
        {cat({header(1, 5, 96), good, {'M', 'T', 'r', 'k', 0x00, 0x10, 0x00, 0x00}}),
         "Running event with no previous midi event"},
        {cat({header(1, 5, 96), good, {'X', 'F', 'I', 'H'}}), "Invalid track header"},
    };
    for (const auto& [start, message] : starts) {
        for (const unsigned threads : {2u, 8u}) {
            std::size_t given = 0;
            ByteSource endless = readerSource([&](std::span<std::uint8_t> into) -> Result<std::size_t> {
                const std::size_t count = std::min<std::size_t>(into.size(), 4096);
                for (std::size_t at = 0; at < count; ++at, ++given)
                    into[at] = given < start.size() ? start[given] : 0;
                return count;
            });
            Work work;
            work.Threads = threads;
            work.MinBytes = 0;
            const Result<Midi> read = ReadMidiOnThreads(endless, work);
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().Message, message);
            EXPECT_LE(given, std::size_t{8} << 20) << "read on far into the stream";
        }
    }
}

TEST(WriteOnThreads, AFailingWriteStopsTheWorkersAndGivesItsError)
{
    // Time ranges and a crew's batches alike: whichever write fails, the
    // conversion ends with that write's error and every thread stops.
    MidiModel model{1, 96, {}};
    for (unsigned track = 0; track < 40; ++track) {
        TrackModel events;
        for (std::uint32_t time = 0; time < 8000; time += 1 + track % 3)
            events.push_back(channelEvent(time, MidiOn, track % 16, 40 + time % 50, 0x50));
        events.push_back(endOfTrack(8000));
        model.Tracks.push_back(events);
    }
    const Bytes file = encodeFile(model);
    Work ranges;
    ranges.JobEvents = 50;
    Work crew;
    crew.ManyTracks = 1;
    crew.BatchEvents = 400;
    for (Work work : {ranges, crew}) {
        work.Threads = 4;
        work.MinBytes = 0;
        ByteSource source = memorySource(file);
        Result<Midi> read = ReadMidiOnThreads(source, work);
        ASSERT_TRUE(read.ok());
        const Midi merged = planMerge(std::move(read.value()));
        for (const int failing : {1, 2, 5, 9}) {
            // Into a file-like sink, whose track length is filled in at the
            // end: the events go out as they are made, in 64 KiB writes
            // (about 600 KB in all), and the failure comes part way.
            int writes = 0;
            ByteSink sink = functionSink(
                [&](std::span<const std::uint8_t>) -> Status {
                    return ++writes == failing ? Status{Error{"write failed"}} : std::nullopt;
                },
                [](std::uint64_t, std::span<const std::uint8_t>) -> Status { return std::nullopt; });
            const Status written = WriteMidiOnThreads(sink, merged, work);
            ASSERT_TRUE(written.has_value()) << failing << (work.ManyTracks ? " crew" : " ranges");
            EXPECT_EQ(written->Message, "write failed");
            EXPECT_FALSE(written->AboutOutput); // the output's own error, named by it
        }
    }
}

TEST(WriteOnThreads, AMergedTrackLongerThanItsChunkIsRefusedWithItsWholeLength)
{
    // A track chunk's length holds 32 bits; the test's limit stands for it.
    // On one thread (tournament, gathering), by time ranges and by a crew,
    // into memory, a pipe (encoded in memory first) and a file (the length
    // filled in after): a track of exactly the limit is written, one byte
    // more is refused with its whole length, and nothing past the limit is
    // handed on or kept.
    MidiModel model{1, 96, {}};
    for (unsigned track = 0; track < 40; ++track) {
        TrackModel events;
        for (std::uint32_t time = 0; time < 8000; time += 1 + track % 3)
            events.push_back(channelEvent(time, track % 4 ? MidiOn : MidiOff, track % 16, 40 + time % 50, 0x50));
        events.push_back(endOfTrack(8000));
        model.Tracks.push_back(events);
    }
    const Bytes file = encodeFile(model);
    const Bytes expected = writeToBytes(mergedFrom(model));
    constexpr std::size_t HeaderBytes = 14 + 8; // the file's header, the track's tag and length
    const std::uint64_t length = expected.size() - HeaderBytes;
    Work smallBatches;
    smallBatches.BatchEvents = 7;
    Work ranges;
    ranges.Threads = 4;
    ranges.MinBytes = 0;
    ranges.JobEvents = 50;
    Work crew = ranges;
    crew.ManyTracks = 1;
    crew.BatchEvents = 400;
    const struct {
        const char* Name;
        Work Use;
    } paths[] = {{"one thread", Work{}}, {"one thread, small batches", smallBatches}, {"ranges", ranges}, {"crew", crew}};
    enum class Into { Memory, Pipe, File };
    for (const auto& path : paths) {
        ByteSource source = memorySource(file);
        Result<Midi> read = ReadMidiOnThreads(source, path.Use);
        ASSERT_TRUE(read.ok()) << path.Name;
        const Midi merged = planMerge(std::move(read.value()));
        for (const Into into : {Into::Memory, Into::Pipe, Into::File}) {
            for (const std::uint64_t most : {length, length - 1, length / 3}) {
                SCOPED_TRACE(std::string(path.Name) + ", into " + std::to_string(static_cast<int>(into)) +
                             ", at most " + std::to_string(most));
                Bytes handedOn;
                ByteSink sink;
                if (into != Into::Memory)
                    sink = functionSink(
                        [&](std::span<const std::uint8_t> bytes) -> Status {
                            handedOn.insert(handedOn.end(), bytes.begin(), bytes.end());
                            return std::nullopt;
                        },
                        into == Into::Pipe ? RewriteFunction{}
                                           : [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Status {
                              std::copy(bytes.begin(), bytes.end(), handedOn.begin() + static_cast<std::ptrdiff_t>(offset));
                              return std::nullopt;
                          });
                Work work = path.Use;
                work.TrackBytes = most;
                const Status written = WriteMidiOnThreads(sink, merged, work);
                const Bytes& output = into == Into::Memory ? sink.Buffer : handedOn;
                if (most == length) {
                    EXPECT_EQ(written, std::nullopt);
                    EXPECT_TRUE(output == expected);
                    continue;
                }
                ASSERT_TRUE(written.has_value());
                EXPECT_EQ(written->Message, "the merged track is " + std::to_string(length) + " bytes, more than the " +
                                                std::to_string(most) + " a track chunk can hold");
                EXPECT_TRUE(written->AboutOutput);
                // Into a pipe nothing goes out before the whole track is encoded.
                EXPECT_LE(output.size(), into == Into::Pipe ? 0 : HeaderBytes + most);
            }
        }
    }
}

} // namespace
