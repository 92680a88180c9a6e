// Properties over many seeded random files. Each file is described by a small
// model (events with their payload bytes) and encoded by this test's own
// encoder, so the reader and the writer are both checked against an
// independent statement of the layout:
//   - reading the canonical bytes gives the model, and writing the model gives
//     the canonical bytes (so write then read, and read then write, are exact);
//   - every looser encoding of the same events (explicit or class-15 running
//     status, padded and over-long variable-length quantities, a chunk length
//     that ends inside the last event, bytes after the last track) reads the same;
//   - the merge keeps exactly the selected events, in the order of a plain
//     concatenation and std::stable_sort by time.
#include "cleanup.h"
#include "parse.h"
#include "support.h"
#include "write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Rng = std::mt19937_64;

struct Ev {
    std::uint32_t Time = 0;
    unsigned Type = 0;    // 8..15
    unsigned Channel = 0; // channel, or 0 / 7 / 15 for sysex, escape, meta
    unsigned First = 0;
    unsigned Second = 0;
    Bytes Payload;
};

struct Model {
    unsigned Format = 0;
    std::uint16_t Division = 0;
    std::vector<std::vector<Ev>> Tracks;
};

unsigned below(Rng& rng, unsigned bound)
{
    return static_cast<unsigned>(rng() % bound);
}

bool chance(Rng& rng, unsigned percent)
{
    return below(rng, 100) < percent;
}

bool twoDataBytes(unsigned type)
{
    return type != ProgramChange && type != ChannelAfterTouch;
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

Ev randomEvent(Rng& rng, const Ev* prev)
{
    static constexpr unsigned MetaTypes[] = {
        MetaSequenceNumber, MetaText, MetaCopyright, MetaTrack, MetaInstrument, MetaLyric, MetaMarker,
        MetaCue, 0x20, 0x21, MetaEnd, MetaTempo, 0x54, MetaTime, MetaKey, MetaSeqInfo};
    Ev event;
    const unsigned roll = below(rng, 100);
    if (roll < 60) {
        // Often the class and channel of the event before: running status.
        if (prev && prev->Type != Metadata && chance(rng, 50)) {
            event.Type = prev->Type;
            event.Channel = prev->Channel;
        } else {
            event.Type = MidiOff + below(rng, 7);
            event.Channel = below(rng, 16);
        }
        event.First = below(rng, 128);
        event.Second = twoDataBytes(event.Type) ? below(rng, 128) : 0;
    } else if (roll < 82) {
        event.Type = Metadata;
        event.Channel = MetaChannel;
        event.First = chance(rng, 85) ? MetaTypes[below(rng, std::size(MetaTypes))] : below(rng, 256);
        event.Payload = randomPayload(rng, randomMetaLength(rng));
    } else {
        event.Type = Metadata;
        event.Channel = chance(rng, 60) ? SysExChannel : EscapeChannel;
        // A length of 81 reads like a tempo meta to the merge's selection.
        event.First = chance(rng, 10) ? MetaTempo : below(rng, 256);
        event.Payload = randomPayload(rng, event.First);
    }
    return event;
}

Model randomModel(Rng& rng, size_t seed)
{
    Model model;
    model.Format = below(rng, 3);
    model.Division = static_cast<std::uint16_t>(rng());
    const size_t tracks = chance(rng, 10) ? 0 : chance(rng, 10) ? 10 + below(rng, 30) : 1 + below(rng, 5);
    model.Tracks.resize(tracks);
    for (std::vector<Ev>& track : model.Tracks) {
        // Now and then a track long enough to span several event blocks.
        const bool longTrack = seed % 50 == 7 && &track == &model.Tracks.front();
        const size_t events = longTrack ? 9000 + below(rng, 100) : below(rng, 60);
        std::uint32_t time = 0;
        for (size_t i = 0; i < events; ++i) {
            Ev event = randomEvent(rng, track.empty() ? nullptr : &track.back());
            time += randomDelta(rng);
            event.Time = time;
            track.push_back(std::move(event));
        }
    }
    return model;
}

MidiEvent toEvent(Track& track, const Ev& e)
{
    if (e.Type != Metadata)
        return makeChannelEvent(e.Time, e.Type, e.Channel, e.First, e.Second);
    if (e.Channel == MetaChannel)
        return makeMetaEvent(track, e.Time, e.First, e.Payload);
    return makeSysExEvent(track, e.Time, e.Channel, e.Payload);
}

Midi toMidi(const Model& model)
{
    Midi midi;
    midi.Type = static_cast<MidiFileType>(model.Format);
    midi.TicksPerQuarter = model.Division;
    for (const std::vector<Ev>& events : model.Tracks) {
        Track track;
        for (const Ev& e : events)
            track.Events.push_back(toEvent(track, e));
        midi.Tracks.push_back(std::move(track));
    }
    return midi;
}

void putBigEndian(Bytes& out, std::uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Groups of seven bits, most significant first, shortest form.
std::vector<unsigned> groupsOf(std::uint64_t value)
{
    std::vector<unsigned> groups;
    do {
        groups.insert(groups.begin(), static_cast<unsigned>(value & 0x7F));
        value >>= 7;
    } while (value != 0);
    return groups;
}

void putGroups(Bytes& out, const std::vector<unsigned>& groups)
{
    for (size_t i = 0; i < groups.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(groups[i] | (i + 1 < groups.size() ? 0x80 : 0)));
}

void putVarInt(Bytes& out, std::uint32_t value)
{
    putGroups(out, groupsOf(value));
}

// The same value in a longer form: leading zero groups, or five or more groups
// whose bits above bit 31 are arbitrary (a reader keeps only the low 32 bits).
void putLooseVarInt(Bytes& out, std::uint32_t value, Rng& rng)
{
    std::vector<unsigned> groups;
    if (chance(rng, 50)) {
        groups = groupsOf(value);
        for (unsigned pad = below(rng, 4); pad > 0; --pad)
            groups.insert(groups.begin(), 0);
    } else {
        const std::uint64_t lost = std::uint64_t{below(rng, 8)} << 32;
        groups = groupsOf(lost | value);
        while (groups.size() < 5)
            groups.insert(groups.begin(), 0);
        for (unsigned extra = below(rng, 3); extra > 0; --extra)
            groups.insert(groups.begin(), below(rng, 128));
    }
    putGroups(out, groups);
}

// Encodes one track's events; with rng, in a random looser form. Returns the
// encoded size of the last event (0 for none).
size_t encodeEvents(Bytes& out, const std::vector<Ev>& events, Rng* rng)
{
    size_t lastSize = 0;
    const Ev* prev = nullptr;
    std::uint32_t prevTime = 0;
    for (const Ev& e : events) {
        const size_t start = out.size();
        const std::uint32_t delta = e.Time - prevTime;
        rng && chance(*rng, 30) ? putLooseVarInt(out, delta, *rng) : putVarInt(out, delta);
        const bool sameKind = prev && prev->Type == e.Type && prev->Channel == e.Channel;
        if (e.Type != Metadata) {
            // Canonical: the status is left out exactly when the writer leaves it out.
            if (!sameKind || (rng && chance(*rng, 40)))
                out.push_back(static_cast<std::uint8_t>(e.Type << 4 | e.Channel));
            out.push_back(static_cast<std::uint8_t>(e.First));
            if (twoDataBytes(e.Type))
                out.push_back(static_cast<std::uint8_t>(e.Second));
        } else {
            // Running status continues a meta, sysex or escape event too, when
            // the byte that follows the status is below 0x80.
            const bool omitStatus = rng && sameKind && e.First < 0x80 && chance(*rng, 50);
            if (!omitStatus)
                out.push_back(static_cast<std::uint8_t>(0xF0 | e.Channel));
            out.push_back(static_cast<std::uint8_t>(e.First));
            if (e.Channel == MetaChannel)
                rng && chance(*rng, 30) ? putLooseVarInt(out, static_cast<std::uint32_t>(e.Payload.size()), *rng)
                                        : putVarInt(out, static_cast<std::uint32_t>(e.Payload.size()));
            out.insert(out.end(), e.Payload.begin(), e.Payload.end());
        }
        lastSize = out.size() - start;
        prev = &e;
        prevTime = e.Time;
    }
    return lastSize;
}

Bytes encode(const Model& model, Rng* rng = nullptr)
{
    Bytes out = {'M', 'T', 'h', 'd'};
    putBigEndian(out, 6, 4);
    putBigEndian(out, model.Format, 2);
    putBigEndian(out, static_cast<std::uint32_t>(model.Tracks.size()), 2);
    putBigEndian(out, model.Division, 2);
    for (const std::vector<Ev>& events : model.Tracks) {
        Bytes body;
        const size_t lastSize = encodeEvents(body, events, rng);
        // The chunk length only has to be reached: one that ends inside the
        // last event reads the same.
        std::uint32_t declared = static_cast<std::uint32_t>(body.size());
        if (rng && lastSize > 1 && chance(*rng, 30))
            declared -= below(*rng, static_cast<unsigned>(lastSize));
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        putBigEndian(out, declared, 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    if (rng && chance(*rng, 30)) {
        const Bytes junk = randomPayload(*rng, 1 + below(*rng, 40));
        out.insert(out.end(), junk.begin(), junk.end());
    }
    return out;
}

constexpr size_t Seeds = 400;

TEST(Property, CanonicalBytesReadToTheModelAndTheModelWritesTheSameBytes)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const Model model = randomModel(rng, seed);
        const Midi expected = toMidi(model);
        const Bytes canonical = encode(model);

        ByteSource source = memorySource(canonical);
        Result<Midi> read = ReadMidi(source);
        ASSERT_TRUE(read.ok()) << read.error().Message;
        EXPECT_EQ(source.Pos, canonical.size());
        ASSERT_TRUE(sameMidi(read.value(), expected));
        // Read then write, and write then read, are both exact.
        EXPECT_EQ(writeToBytes(read.value()), canonical);
        const Bytes written = writeToBytes(expected);
        ASSERT_EQ(written, canonical);
        Midi reread;
        ASSERT_EQ(readFromBytes(written, reread), "");
        EXPECT_TRUE(sameMidi(reread, expected));
    }
}

TEST(Property, LooserEncodingsOfTheSameEventsReadTheSame)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        const Model model = randomModel(rng, seed);
        Rng looseness(seed ^ 0x5eed);
        const Bytes loose = encode(model, &looseness);
        Midi read;
        ASSERT_EQ(readFromBytes(loose, read), "");
        ASSERT_TRUE(sameMidi(read, toMidi(model)));
        // Written back it takes its canonical form.
        EXPECT_EQ(writeToBytes(read), encode(model));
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

std::vector<Ev> referenceMerge(const Model& model)
{
    std::vector<Ev> kept;
    for (const std::vector<Ev>& track : model.Tracks)
        for (const Ev& e : track)
            if (e.Type != Metadata || e.First == MetaTempo)
                kept.push_back(e);
    std::stable_sort(kept.begin(), kept.end(), [](const Ev& a, const Ev& b) { return a.Time < b.Time; });
    Ev end;
    end.Time = kept.empty() ? 0 : kept.back().Time;
    end.Type = Metadata;
    end.Channel = MetaChannel;
    end.First = MetaEnd;
    kept.push_back(end);
    return kept;
}

TEST(Property, MergeKeepsExactlyTheSelectedEventsInStableTimeOrder)
{
    for (size_t seed = 0; seed < Seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng rng(seed);
        Model model = randomModel(rng, seed);
        for (std::vector<Ev>& track : model.Tracks) {
            const unsigned style = below(rng, 5);
            if (style == 4)
                continue; // keep the deltas' own times, wrapping included
            std::uint32_t time = 0;
            for (Ev& e : track)
                e.Time = time = mergeTime(rng, style, time);
        }
        Model expected;
        expected.Format = SingleTrack;
        expected.Division = model.Division;
        expected.Tracks.push_back(referenceMerge(model));

        const Midi merged = cleanupMidi(toMidi(model));
        ASSERT_EQ(merged.Tracks.size(), 1u);
        EXPECT_TRUE(sameMidi(merged, toMidi(expected)))
            << "got\n" << describe(merged.Tracks[0]) << "expected\n" << describe(toMidi(expected).Tracks[0]);
    }
}

} // namespace
