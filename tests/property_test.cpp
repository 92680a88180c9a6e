// Properties over many seeded random files. Each file is described by a model
// (events with their payload bytes) and spelled by the fixtures' own encoder,
// so the reader and the writer are both checked against an independent
// statement of the layout:
//   - reading the canonical bytes gives the model, whether from memory or in
//     small pieces, and writing what was read gives the canonical bytes again;
//     the writer's event encoder spells each event as the fixtures do;
//   - every looser encoding of the same events (explicit or class-15 running
//     status, padded and over-long variable-length quantities, a chunk length
//     that ends inside the last event, bytes after the last track) reads the same;
//   - the merge, with any choice of kept kinds, gives exactly the events of the
//     reference merge (a plain concatenation and std::stable_sort by time), as
//     it goes and as written, and the count of kept events the report gives;
//   - on any number of threads, with time ranges and batches of a few events
//     so that their boundaries fall everywhere, the conversion gives the
//     one-thread conversion's bytes, and the check its facts;
//   - --repair changes nothing on a file the normal reading takes, and reads
//     one that a stray byte before its header spoils as the normal reading
//     reads the file, up to each track's first end of track.
#include "adjust/adjust.h"
#include "codec/parse.h"
#include "codec/write.h"
#include "merge/merge.h"
#include "support.h"
#include "threads/convert.h"

#include <midi0.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Rng = std::mt19937_64;

unsigned below(Rng& rng, unsigned bound)
{
    return static_cast<unsigned>(rng() % bound);
}

bool chance(Rng& rng, unsigned percent)
{
    return below(rng, 100) < percent;
}

// Deltas of every size: zero, one to five bytes, and ones that wrap the
// absolute time around 2^32 (0xFFFFFFFF is one tick back).
std::uint32_t randomDelta(Rng& rng)
{
    const unsigned roll = below(rng, 100);
    if (roll < 30)
        return 0;
    if (roll < 70)
        return 1 + below(rng, 127);
    if (roll < 85)
        return 128 + below(rng, 16384 - 128);
    if (roll < 90)
        return below(rng, 1u << 28);
    if (roll < 95)
        return static_cast<std::uint32_t>(rng());
    if (roll < 98)
        return 0xFFFFFFFFu;
    return 0u - (1 + below(rng, 1000));
}

Bytes randomPayload(Rng& rng, size_t length)
{
    Bytes payload(length);
    for (std::uint8_t& byte : payload)
        byte = static_cast<std::uint8_t>(rng());
    return payload;
}

size_t randomMetaLength(Rng& rng)
{
    const unsigned roll = below(rng, 100);
    if (roll < 20)
        return 0;
    if (roll < 70)
        return 1 + below(rng, 10);
    if (roll < 85)
        return 126 + below(rng, 4); // around the one-to-two-byte length boundary
    if (roll < 98)
        return 200 + below(rng, 100);
    return 16383 + below(rng, 2); // around the two-to-three-byte boundary
}

OwnedEvent randomEvent(Rng& rng, const OwnedEvent* prev)
{
    static constexpr unsigned MetaTypes[] = {
        MetaSequenceNumber, MetaText, MetaCopyright, MetaTrack, MetaInstrument, MetaLyric, MetaMarker,
        MetaCue, 0x20, 0x21, MetaEnd, MetaTempo, 0x54, MetaTime, MetaKey, MetaSeqInfo};
    const unsigned roll = below(rng, 100);
    if (roll < 60) {
        // Often the class and channel of the event before: running status.
        unsigned type = MidiOff + below(rng, 7);
        unsigned channel = below(rng, 16);
        if (prev && prev->EventType != MetaOrSysEx && chance(rng, 50)) {
            type = prev->EventType;
            channel = prev->Channel;
        }
        const unsigned first = below(rng, 128);
        return channelEvent(0, type, channel, first, below(rng, 128));
    }
    if (roll < 82) {
        const unsigned type = chance(rng, 85) ? MetaTypes[below(rng, std::size(MetaTypes))] : below(rng, 256);
        return metaEvent(0, type, randomPayload(rng, randomMetaLength(rng)));
    }
    // A length of exactly 81 reads like a tempo meta to the merge's
    // selection; 337 (81 + 256) does not. Lengths of 128 on take two bytes.
    const unsigned length = chance(rng, 10)  ? MetaTempo
                            : chance(rng, 5) ? MetaTempo + 256
                                             : below(rng, chance(rng, 15) ? 700 : 256);
    return sysExEvent(0, chance(rng, 60) ? SysExChannel : EscapeChannel, randomPayload(rng, length));
}

MidiModel randomModel(Rng& rng, size_t seed)
{
    MidiModel model;
    model.Format = static_cast<std::uint16_t>(below(rng, 3));
    model.Division = static_cast<std::uint16_t>(rng());
    const unsigned roll = below(rng, 100);
    // Now and then very many short tracks, as the merge sees them in files
    // made of one track per note.
    const size_t tracks = roll < 10   ? 0
                          : roll < 20 ? 10 + below(rng, 30)
                          : roll < 24 ? 300 + below(rng, 3000)
                                      : 1 + below(rng, 5);
    const bool manyTracks = tracks >= 300;
    model.Tracks.resize(tracks);
    for (TrackModel& track : model.Tracks) {
        // Now and then a long track.
        const bool longTrack = seed % 50 == 7 && &track == &model.Tracks.front();
        const size_t events = longTrack ? 9000 + below(rng, 100) : below(rng, manyTracks ? 5 : 60);
        std::uint32_t time = 0;
        for (size_t i = 0; i < events; ++i) {
            OwnedEvent event = randomEvent(rng, track.empty() ? nullptr : &track.back());
            time += randomDelta(rng);
            event.AbsoluteTime = time;
            track.push_back(std::move(event));
        }
    }
    return model;
}

// The same value in a longer form: leading zero groups, or five or more groups
// whose bits above bit 31 are arbitrary (a reader keeps only the low 32 bits).
Bytes looseVarInt(std::uint32_t value, Rng& rng)
{
    if (chance(rng, 50))
        return varInt(value, varInt(value).size() + below(rng, 4));
    std::uint64_t spelled = std::uint64_t{below(rng, 8)} << 32 | value;
    size_t groups = 5;
    for (unsigned extra = below(rng, 3); extra > 0; --extra)
        spelled |= std::uint64_t{below(rng, 128)} << (7 * groups++);
    return varInt(spelled, groups);
}

// The file in the writer's form, or with rng in a random looser one.
Bytes encode(const MidiModel& model, Rng* rng = nullptr)
{
    if (!rng)
        return encodeFile(model);
    LooseSpelling loose;
    loose.Quantity = [rng](std::uint32_t value) { return chance(*rng, 30) ? looseVarInt(value, *rng) : varInt(value); };
    loose.RepeatStatus = [rng] { return chance(*rng, 40); };
    loose.RunningAfterClass15 = [rng] { return chance(*rng, 50); };
    Bytes out = header(model.Format, static_cast<std::uint16_t>(model.Tracks.size()), model.Division);
    for (const TrackModel& events : model.Tracks) {
        Bytes body;
        size_t lastSize = 0;
        const OwnedEvent* latestChannelEvent = nullptr;
        for (size_t i = 0; i < events.size(); ++i) {
            const size_t start = body.size();
            encodeEvent(body, events[i], i == 0 ? nullptr : &events[i - 1], loose, latestChannelEvent);
            lastSize = body.size() - start;
            if (events[i].EventType != MetaOrSysEx)
                latestChannelEvent = &events[i];
        }
        // The chunk length only has to be reached: one that ends inside the
        // last event reads the same.
        auto declared = static_cast<std::uint32_t>(body.size());
        if (lastSize > 1 && chance(*rng, 30))
            declared -= below(*rng, static_cast<unsigned>(lastSize));
        const Bytes chunk = trackChunk(declared, body);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    if (chance(*rng, 30)) {
        const Bytes junk = randomPayload(*rng, 1 + below(*rng, 40));
        out.insert(out.end(), junk.begin(), junk.end());
    }
    return out;
}

constexpr size_t Seeds = 400;

TEST(Property, CanonicalBytesReadToTheModelAndWriteBackTheSame)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = randomModel(rng, seed);
        const Bytes canonical = encode(model);

        ByteSource source = memorySource(canonical);
        Result<Midi> read = ReadMidi(source);
        ASSERT_TRUE(read.ok()) << read.error().Message;
        EXPECT_EQ(bytesRead(read.value()), canonical.size());
        ASSERT_TRUE(decodeInput(read.value()) == model);
        EXPECT_TRUE(writeToBytes(read.value()) == canonical);

        ByteSource pieces = sourceInPieces(canonical, 1 + seed % 13);
        Result<Midi> readInPieces = ReadMidi(pieces);
        ASSERT_TRUE(readInPieces.ok()) << readInPieces.error().Message;
        EXPECT_TRUE(decodeInput(readInPieces.value()) == model);

        for (const TrackModel& track : model.Tracks)
            ASSERT_TRUE(encodeWithWriter(track) == encodeEvents(track));
    }
}

TEST(Property, LooserEncodingsOfTheSameEventsReadTheSame)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = randomModel(rng, seed);
        Rng looseness(seed ^ 0x5eed);
        const Bytes loose = encode(model, &looseness);
        Midi read;
        ASSERT_EQ(readFromBytes(loose, read), "");
        ASSERT_TRUE(decodeInput(read) == model);
        // Written back it takes its canonical form.
        EXPECT_TRUE(writeToBytes(read) == encode(model));
    }
}

// Absolute times drawn directly, in styles that stress the merge: ties
// everywhere, tracks that go back in time, and the extremes of the range.
std::uint32_t mergeTime(Rng& rng, unsigned style, std::uint32_t previous)
{
    switch (style) {
    case 0:
        return below(rng, 4);
    case 1:
        return previous + below(rng, 3);
    case 2:
        return chance(rng, 10) ? static_cast<std::uint32_t>(rng()) : previous + below(rng, 100);
    default:
        return chance(rng, 50) ? 0xFFFFFFFFu - below(rng, 2) : below(rng, 2);
    }
}

KeepList randomKeepList(Rng& rng)
{
    KeepList keep;
    if (chance(rng, 25))
        return keep; // the default
    for (const KeepItem& item : KeepItems)
        keep.*item.Flag = chance(rng, 50);
    return keep;
}

// A model for the merge's tests: absolute times drawn in one of the styles
// above for most tracks.
MidiModel mergeModel(Rng& rng, size_t seed)
{
    MidiModel model = randomModel(rng, seed);
    for (TrackModel& track : model.Tracks) {
        const unsigned style = below(rng, 5);
        if (style == 4)
            continue; // keep the deltas' own times, wrapping included
        std::uint32_t time = 0;
        for (OwnedEvent& e : track)
            e.AbsoluteTime = time = mergeTime(rng, style, time);
    }
    return model;
}

TEST(Property, MergeGivesTheReferenceMergeForAnyKeptKinds)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = mergeModel(rng, seed);
        const KeepList keep = randomKeepList(rng);
        const TrackModel expected = referenceMerge(model.Tracks, keep);

        Midi input;
        ASSERT_EQ(readFromBytes(encode(model), input), "");
        const Midi merged = planMerge(std::move(input), keep);
        const TrackModel events = mergedEvents(merged);
        ASSERT_TRUE(events == expected) << "got\n" << describe(events) << "expected\n" << describe(expected);
        // Batches of a few events: tracks join, rest out of the batches
        // and come back in many batches.
        for (const std::size_t batch : {1u, 3u})
            ASSERT_TRUE(mergedEvents(merged, batch) == expected) << "batches of " << batch;
        EXPECT_TRUE(decodeWritten(merged) == (MidiModel{SingleTrack, model.Division, {expected}}));
        EXPECT_EQ(keptEventCount(merged.Facts, keep), expected.size() - 1);
    }
}

// Read (from memory, or as a stream in pieces of so many bytes), adjusted
// (0 nothing, 1 --max, 2 a velocity map of settings), merged with keep (its
// sorted tracks too) and written, with work.
Bytes convertedWith(const Bytes& file, const KeepList& keep, unsigned adjustment, const Work& work,
                    FileFacts* facts = nullptr, std::size_t pieces = 0)
{
    ByteSource source = pieces ? sourceInPieces(file, pieces) : memorySource(file);
    Result<Midi> read = ReadMidiOnThreads(source, work);
    EXPECT_TRUE(read.ok());
    if (!read.ok())
        return {};
    Midi& midi = read.value();
    if (facts)
        *facts = midi.Facts;
    if (adjustment == 1)
        maxOutVolume(midi);
    if (adjustment == 2) {
        Settings settings;
        settings.volume = 0.7f;
        settings.channels[3].volumeChange = 1.9f;
        EXPECT_EQ(applySettings(midi, settings), std::nullopt);
    }
    // The tracks that go back in time sorted as the library sorts them.
    Result<std::vector<SortedTrack>> sorted = SortKeptTracksOnThreads(midi, keep, work);
    EXPECT_TRUE(sorted.ok());
    if (!sorted.ok())
        return {};
    const Midi merged = planMerge(std::move(midi), keep, std::move(sorted.value()));
    ByteSink sink;
    EXPECT_EQ(WriteMidiOnThreads(sink, merged, work), std::nullopt);
    return sink.Buffer;
}

bool sameFacts(const FileFacts& a, const FileFacts& b)
{
    return a.Counts.Channel == b.Counts.Channel && a.Counts.Meta == b.Counts.Meta && a.Counts.SysEx == b.Counts.SysEx &&
           a.Counts.Escape == b.Counts.Escape && a.LoudestNoteOn == b.LoudestNoteOn &&
           a.LatestEndOfTrack == b.LatestEndOfTrack && a.TimesGoBack == b.TimesGoBack &&
           a.EndsOtherwise == b.EndsOtherwise && a.FirstTimes == b.FirstTimes && a.LastTimes == b.LastTimes && a.TicksPlayed == b.TicksPlayed &&
           a.LatestLastTime == b.LatestLastTime;
}

TEST(Property, ThreadedConversionGivesTheOneThreadBytes)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = mergeModel(rng, seed);
        const KeepList keep = randomKeepList(rng);
        const unsigned adjustment = below(rng, 3);
        Rng looseness(seed ^ 0x7ead);
        const Bytes file = chance(rng, 50) ? encode(model) : encode(model, &looseness);
        FileFacts oneThreadFacts;
        const Bytes oneThread = convertedWith(file, keep, adjustment, Work{}, &oneThreadFacts);
        ASSERT_FALSE(oneThread.empty());

        // The merge on one thread in batches of one to a few events, then on
        // several, ranges of one to a few events, batches as small.
        Work smallBatches;
        smallBatches.BatchEvents = 1 + seed % 4;
        EXPECT_TRUE(convertedWith(file, keep, adjustment, smallBatches) == oneThread);
        for (const unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            Work threading;
            threading.Threads = threads;
            threading.MinBytes = 0;
            threading.JobEvents = 1 + (seed + threads) % 6;
            threading.BatchEvents = 1 + (seed + threads) % 3;
            threading.CheckpointEvents = 1 + seed % 3;
            threading.LongTrackBytes = seed % 2 ? 0 : ~std::size_t{0}; // chunks found by walking, or by their looks
            FileFacts facts;
            EXPECT_TRUE(convertedWith(file, keep, adjustment, threading, &facts) == oneThread);
            EXPECT_TRUE(sameFacts(facts, oneThreadFacts));
            // A stream, its chunks checked side by side as they arrive.
            FileFacts streamed;
            EXPECT_TRUE(convertedWith(file, keep, adjustment, threading, &streamed, 1 + seed % 97) == oneThread);
            EXPECT_TRUE(sameFacts(streamed, oneThreadFacts));

            // Many tracks at once: batches made by a crew, a few events
            // each, so that one-time batches stop part way and shares are
            // cut everywhere.
            Work crew;
            crew.Threads = threads;
            crew.MinBytes = 0;
            crew.ManyTracks = 1;
            crew.BatchEvents = 1 + (seed + threads) % 5;
            EXPECT_TRUE(convertedWith(file, keep, adjustment, crew) == oneThread);
        }
    }
}

midi0::Result<midi0::Converted> convertedRepairing(const Bytes& file, bool repair)
{
    midi0::Options options;
    options.repair = repair;
    return midi0::convert(file, options);
}

TEST(Property, RepairChangesNothingOnAFileTheNormalReadingTakes)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = randomModel(rng, seed);
        Rng looseness(seed ^ 0x5eed);
        for (const Bytes& file : {encode(model), encode(model, &looseness)}) {
            midi0::Result<midi0::Converted> plain = convertedRepairing(file, false);
            midi0::Result<midi0::Converted> repairing = convertedRepairing(file, true);
            ASSERT_TRUE(plain.ok()) << plain.error().Message;
            ASSERT_TRUE(repairing.ok()) << repairing.error().Message;
            EXPECT_TRUE(repairing.value().output == plain.value().output);
            EXPECT_TRUE(repairing.value().report.repairs.empty());
        }
    }
}

TEST(Property, RepairReadsEachTrackUpToItsFirstEndOfTrack)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const MidiModel model = randomModel(rng, seed);
        // The events after a track's first end of track are skipped, and
        // counted with where the first such track's end of track ends.
        MidiModel upToEnd = model;
        size_t chunkAt = 1 + 14, tracksCut = 0;
        std::string firstCut;
        for (size_t index = 0; index < upToEnd.Tracks.size(); ++index) {
            TrackModel& track = upToEnd.Tracks[index];
            const auto end = std::find_if(track.begin(), track.end(), isEndOfTrack);
            if (end != track.end() && end + 1 != track.end()) {
                if (tracksCut++ == 0)
                    firstCut = " track " + std::to_string(index + 1) + " at byte " +
                               std::to_string(chunkAt + 8 + encodeEvents(TrackModel(track.begin(), end + 1)).size());
                track.erase(end + 1, track.end());
            }
            chunkAt += 8 + encodeEvents(model.Tracks[index]).size();
        }
        std::vector<std::string> lines = {"warning: repaired: 1 byte before the header skipped"};
        if (tracksCut == 1)
            lines.push_back("warning: repaired: 1 track holds bytes after its end of track, skipped (in" + firstCut + ")");
        else if (tracksCut > 1)
            lines.push_back("warning: repaired: " + std::to_string(tracksCut) +
                            " tracks hold bytes after their end of track, skipped (the first in" + firstCut + ")");
        midi0::Result<midi0::Converted> repaired = convertedRepairing(cat({{0x0A}, encode(model)}), true);
        ASSERT_TRUE(repaired.ok()) << repaired.error().Message;
        EXPECT_EQ(repaired.value().report.repairs, lines);
        midi0::Result<midi0::Converted> reference = convertedRepairing(encode(upToEnd), false);
        ASSERT_TRUE(reference.ok()) << reference.error().Message;
        EXPECT_TRUE(repaired.value().output == reference.value().output);
    }
}

} // namespace
