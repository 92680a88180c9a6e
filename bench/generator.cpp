/*
 * Builds Standard MIDI Files in memory, event by event, from fixed or argument-derived seeds.
 * Generators give absolute times to the event helpers, which append deltas, status bytes and data
 * to one TrackBytes per track; assemble then puts the header and the chunk headers around the
 * finished tracks. Each track must be closed with endOfTrack before that, since assemble adds no
 * events. Where a generator draws random numbers, one Random runs through all its tracks in turn,
 * so adding, removing or moving a single draw changes everything generated after it.
 */
#include "generator.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace {

// splitmix64: tiny, fast and the same everywhere, unlike the std distributions.
struct Random {
    std::uint64_t State;

    std::uint64_t next()
    {
        // The increment is odd, so State passes through all 2^64 values before it repeats,
        // whatever the seed. The steps below only mix a copy and never feed back into State.
        std::uint64_t z = (State += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // A number in [low, high].
    unsigned between(unsigned low, unsigned high)
    {
        // Both ends are included: between(1, 4) takes next() % 4, which is 0 to 3, and adds 1.
        // high must not be below low, as the unsigned difference would wrap.
        return low + static_cast<unsigned>(next() % (high - low + 1));
    }
    // Uses up one draw whatever the answer, so a false result also moves the sequence on.
    bool chance(unsigned percent) { return next() % 100 < percent; }
};

// One track chunk being encoded, with the running status a careful writer keeps:
// the status byte is left out when it repeats, and every meta or sysex event
// cancels it (so the next channel event always carries its status).
struct TrackBytes {
    std::vector<std::uint8_t> Bytes;
    std::uint32_t Time = 0;       // absolute time of the last event
    // Zero stands for no running status. Real status bytes have the top bit set, so the next
    // channel event always differs from it and writes its own.
    std::uint8_t RunningStatus = 0;
    // Raised only in putDeltaTo, which every event passes through exactly once.
    std::uint64_t EventCount = 0;
};

// Splits the value into groups of seven bits, lowest first, then writes them highest first with
// the top bit set on all but the last. 480 is 3 * 128 + 96, so it becomes 0x83 0x60. Zero still
// gives one byte, because the loop body runs before the test.
void putVarInt(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    // Five groups hold any 32-bit value. A wrapped delta needs them all: 0xFFFFFFFF becomes 8F FF
    // FF FF 7F.
    std::uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

// Starts every event. The subtraction is unsigned, so a time before the last event is not rejected
// but wraps: going from tick 100 to 90 writes 4294967286. Callers that want ordered tracks must
// pass times that do not fall.
void putDeltaTo(TrackBytes& track, std::uint32_t time)
{
    putVarInt(track.Bytes, time - track.Time);
    track.Time = time;
    ++track.EventCount;
}

// The form for events with one data byte, such as program changes. Data must be below 128, or a
// reader would take it for a status byte.
void channelEvent(TrackBytes& track, std::uint32_t time, unsigned status, unsigned first)
{
    putDeltaTo(track, time);
    if (status != track.RunningStatus)
        track.Bytes.push_back(static_cast<std::uint8_t>(status));
    track.RunningStatus = static_cast<std::uint8_t>(status);
    track.Bytes.push_back(static_cast<std::uint8_t>(first));
}

void channelEvent(TrackBytes& track, std::uint32_t time, unsigned status, unsigned first,
                  unsigned second)
{
    // The one-byte form stops right after the first data byte, so the second only has to be
    // appended.
    channelEvent(track, time, status, first);
    track.Bytes.push_back(static_cast<std::uint8_t>(second));
}

void metaEvent(TrackBytes& track, std::uint32_t time, unsigned type,
               std::initializer_list<std::uint8_t> payload)
{
    putDeltaTo(track, time);
    track.Bytes.insert(track.Bytes.end(), {0xFF, static_cast<std::uint8_t>(type)});
    putVarInt(track.Bytes, static_cast<std::uint32_t>(payload.size()));
    track.Bytes.insert(track.Bytes.end(), payload);
    track.RunningStatus = 0;
}

void textEvent(TrackBytes& track, std::uint32_t time, unsigned type, std::string_view text)
{
    putDeltaTo(track, time);
    track.Bytes.insert(track.Bytes.end(), {0xFF, static_cast<std::uint8_t>(type)});
    putVarInt(track.Bytes, static_cast<std::uint32_t>(text.size()));
    track.Bytes.insert(track.Bytes.end(), text.begin(), text.end());
    track.RunningStatus = 0;
}

// The tempo is stored in three bytes, highest first, so it must stay below 2^24. 500000
// microseconds become 07 A1 20.
void tempoEvent(TrackBytes& track, std::uint32_t time, std::uint32_t microsPerQuarter)
{
    metaEvent(track, time, 0x51,
              {static_cast<std::uint8_t>(microsPerQuarter >> 16),
               static_cast<std::uint8_t>(microsPerQuarter >> 8),
               static_cast<std::uint8_t>(microsPerQuarter)});
}

// Payload lengths stay below 128, where a one-byte length and a variable-length
// quantity are the same byte.
void sysExEvent(TrackBytes& track, std::uint32_t time, std::initializer_list<std::uint8_t> payload)
{
    putDeltaTo(track, time);
    track.Bytes.push_back(0xF0);
    // The length counts what follows it, including the closing 0xF7 that callers put in the
    // payload, but not the 0xF0 before it.
    track.Bytes.push_back(static_cast<std::uint8_t>(payload.size()));
    track.Bytes.insert(track.Bytes.end(), payload);
    track.RunningStatus = 0;
}

// Must be the last event of a track. Pass a time no earlier than track.Time, or the final delta
// wraps.
void endOfTrack(TrackBytes& track, std::uint32_t time)
{
    metaEvent(track, time, 0x2F, {});
}

// Writes the lowest width bytes of value, highest first, as chunk headers need; higher bits are
// dropped without notice. 480 in two bytes is 01 E0.
void putUint(std::vector<std::uint8_t>& out, std::uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The track count gets two bytes and each chunk length four, so callers must stay within 65535
// tracks and below 4 GiB a track.
GeneratedFile assemble(unsigned format, unsigned division, const std::vector<TrackBytes>& tracks)
{
    GeneratedFile file;
    // 14 bytes of file header and 8 of header per track. Knowing the exact size first lets the
    // output be allocated once, which matters for files of many megabytes.
    size_t size = 14;
    for (const TrackBytes& track : tracks)
        size += 8 + track.Bytes.size();
    file.Bytes.reserve(size);
    putUint(file.Bytes, 0x4D546864, 4); // "MThd"
    putUint(file.Bytes, 6, 4);
    putUint(file.Bytes, format, 2);
    putUint(file.Bytes, static_cast<std::uint32_t>(tracks.size()), 2);
    putUint(file.Bytes, division, 2);
    for (const TrackBytes& track : tracks) {
        putUint(file.Bytes, 0x4D54726B, 4); // "MTrk"
        putUint(file.Bytes, static_cast<std::uint32_t>(track.Bytes.size()), 4);
        file.Bytes.insert(file.Bytes.end(), track.Bytes.begin(), track.Bytes.end());
        file.EventCount += track.EventCount;
    }
    return file;
}

// Ticks per quarter note; a bar of four quarters is thus 1920 ticks.
constexpr unsigned Division = 480;
constexpr unsigned Bar = 4 * Division;

// Tempo changes, time signatures and markers up to endTime.
TrackBytes conductorTrack(Random& random, std::uint32_t endTime, unsigned barsPerTempo)
{
    TrackBytes track;
    textEvent(track, 0, 0x03, "Conductor");
    // The second number is a power of two, so 4, 2 means 4/4.
    metaEvent(track, 0, 0x58, {4, 2, 24, 8});
    metaEvent(track, 0, 0x59, {0, 0});
    unsigned bar = 0;
    // Time and bar advance together. With 4 bars per tempo and an end at 64 bars this gives 16
    // tempo events, and section markers at bars 0 and 32. Marks fall every 32 bars only if
    // barsPerTempo divides 32, as the values 1, 4 and 8 used here do.
    for (std::uint32_t time = 0; time < endTime; time += barsPerTempo * Bar, bar += barsPerTempo) {
        if (bar % 32 == 0)
            textEvent(track, time, 0x06, "Section");
        tempoEvent(track, time, random.between(400000, 600000));
    }
    // The last tempo lies before endTime, so the end of track falls on endTime and the conductor
    // spans the whole piece.
    endOfTrack(track, std::max(endTime, track.Time));
    return track;
}

// Chords with held notes, pitch-bend sweeps and controller moves, until the
// track holds about eventTarget events.
TrackBytes instrumentTrack(Random& random, unsigned channel, std::uint64_t eventTarget,
                           bool withLyrics)
{
    TrackBytes track;
    textEvent(track, 0, 0x03, "Instrument");
    sysExEvent(track, 0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}); // General MIDI on
    channelEvent(track, 0, 0xC0 | channel, random.between(0, 127));
    channelEvent(track, 0, 0xB0 | channel, 7, 100);
    channelEvent(track, 0, 0xB0 | channel, 10, random.between(0, 127));

    std::uint32_t time = 0;
    // The target is approximate: one round can add up to 24 events (4 extras, 4 strikes, 12 bends,
    // 4 releases), more than the margin of 16. The margin is added on the left because subtracting
    // it from a small unsigned target would wrap.
    while (track.EventCount + 16 < eventTarget) {
        time += random.between(0, 200);
        if (withLyrics && random.chance(2))
            textEvent(track, time, 0x05, "la ");
        if (random.chance(1))
            sysExEvent(track, time, {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7});
        if (random.chance(2))
            channelEvent(track, time, 0xC0 | channel, random.between(0, 127));
        if (random.chance(10))
            channelEvent(track, time, 0xB0 | channel, random.chance(50) ? 1 : 64,
                         random.between(0, 127));

        unsigned notes[4];
        const unsigned noteCount = random.between(1, 4);
        const unsigned root = random.between(36, 84);
        for (unsigned i = 0; i < noteCount; ++i) {
            // The highest note is 84 + 12 = 96, within the data byte range.
            notes[i] = root + 4 * i;
            channelEvent(track, time, 0x90 | channel, notes[i], random.between(40, 127));
        }
        const std::uint32_t length = random.between(60, 480);
        if (random.chance(15)) {
            const unsigned bends = random.between(4, 12);
            for (unsigned i = 1; i <= bends; ++i) {
                // 8192 is the centre of the 14-bit bend range, and 12 steps reach only 11792 of
                // 16383. The low seven bits go first: 8492 is sent as 44, 66.
                const unsigned bend = 8192 + i * 300;
                // Dividing by bends + 2 keeps the last bend before the releases, so times never
                // fall. A length of 480 with 4 bends puts them at 80, 160, 240 and 320.
                channelEvent(track, time + i * length / (bends + 2), 0xE0 | channel, bend & 0x7F,
                             bend >> 7);
            }
        }
        time += length;
        // Most files end notes with a zero-velocity note-on, which keeps the
        // running status; some use real note-offs.
        const bool realNoteOff = random.chance(50);
        for (unsigned i = 0; i < noteCount; ++i) {
            if (realNoteOff)
                channelEvent(track, time, 0x80 | channel, notes[i], 64);
            else
                channelEvent(track, time, 0x90 | channel, notes[i], 0);
        }
    }
    endOfTrack(track, time);
    return track;
}

// Chords at even steps from time 0 to about pieceEnd, so that the track plays
// through the whole piece whatever its number of events: a few notes each,
// now and then a controller, a program change or a pitch-bend sweep.
TrackBytes playingTrack(Random& random, unsigned channel, std::uint64_t eventTarget, std::uint32_t pieceEnd)
{
    // About 5.5 events a chord: 2.5 notes, each on and off, and the extras.
    const std::uint64_t chords = std::max<std::uint64_t>(1, eventTarget * 2 / 11);
    // For 3900 events and 307200 ticks, chords is 709 and step 433. The minimum of 64 keeps events
    // in order: length is then at least 16, so length - 12 cannot wrap and strikes (up to 9 ticks
    // in), bends (after 12) and releases follow one another. The latest release, 16 + 32 + 6 ticks
    // into a step, still precedes the next chord. When the minimum applies, the track can run past
    // pieceEnd.
    const auto step = static_cast<std::uint32_t>(std::max<std::uint64_t>(64, pieceEnd / chords));
    TrackBytes track;
    channelEvent(track, 0, 0xC0 | channel, random.between(0, 127));
    for (std::uint64_t chord = 0; chord < chords; ++chord) {
        // The product is taken in 64 bits and only then narrowed. The shift of up to a quarter
        // step keeps tracks with equal steps from striking together.
        const auto time = static_cast<std::uint32_t>(chord * step + random.between(0, step / 4));
        if (random.chance(2))
            channelEvent(track, time, 0xC0 | channel, random.between(0, 127));
        if (random.chance(10))
            channelEvent(track, time, 0xB0 | channel, random.chance(50) ? 1 : 64, random.between(0, 127));
        unsigned notes[4];
        const unsigned noteCount = random.between(1, 4);
        const unsigned root = random.between(36, 84);
        // Struck one after another and let go so, a few ticks apart, as a
        // hand plays them: tracks interleave event by event. Every event
        // comes after the one before in the track.
        for (unsigned i = 0; i < noteCount; ++i) {
            notes[i] = root + 4 * i;
            channelEvent(track, time + i * 3, 0x90 | channel, notes[i], random.between(40, 127));
        }
        const std::uint32_t length = random.between(step / 4, step / 2);
        if (random.chance(5)) {
            const unsigned bends = random.between(4, 12);
            for (unsigned i = 1; i <= bends; ++i) {
                const unsigned bend = 8192 + i * 300;
                channelEvent(track, time + 12 + i * (length - 12) / (bends + 2), 0xE0 | channel, bend & 0x7F,
                             bend >> 7);
            }
        }
        // Releases are zero-velocity note-ons, so running status carries over from the strikes
        // unless a bend came between.
        for (unsigned i = 0; i < noteCount; ++i)
            channelEvent(track, time + length + i * 2, 0x90 | channel, notes[i], 0);
    }
    endOfTrack(track, track.Time);
    return track;
}

} // namespace

namespace {

GeneratedFile generateSong(std::uint64_t seed, std::uint64_t eventsPerTrack)
{
    Random random{seed};
    constexpr unsigned InstrumentTracks = 15;
    const std::uint64_t EventsPerTrack = eventsPerTrack;
    // Slot 0 is held for the conductor, which must come first in the file but can only be made
    // once the instruments have fixed endTime.
    std::vector<TrackBytes> tracks(1);
    std::uint32_t endTime = 0;
    for (unsigned i = 0; i < InstrumentTracks; ++i) {
        // Channels run from 0 to 14, and only the first track gets lyrics.
        tracks.push_back(instrumentTrack(random, i, EventsPerTrack, i == 0));
        endTime = std::max(endTime, tracks.back().Time);
    }
    tracks[0] = conductorTrack(random, endTime, 1);
    return assemble(1, Division, tracks);
}

} // namespace

GeneratedFile generateLargeFile()
{
    return generateSong(20240601, 333300);
}

GeneratedFile generateHugeFile(std::uint64_t eventsPerTrack)
{
    // The seed differs from the large file's, so equal event counts would still give different
    // music.
    return generateSong(20261224, eventsPerTrack);
}

GeneratedFile generateManyTracksFile()
{
    Random random{65535};
    constexpr unsigned TrackCount = 65535;
    std::vector<TrackBytes> tracks;
    tracks.reserve(TrackCount);
    tracks.push_back(conductorTrack(random, 64 * Bar, 4));
    for (unsigned i = 1; i < TrackCount; ++i) {
        const unsigned channel = i % 16;
        // The start is drawn up to and including bar 64, where the conductor ends, so some notes
        // sound after it.
        const std::uint32_t start = random.between(0, 64 * Bar);
        TrackBytes track;
        channelEvent(track, start, 0xC0 | channel, random.between(0, 127));
        const unsigned note = random.between(36, 84);
        channelEvent(track, start, 0x90 | channel, note, random.between(40, 127));
        channelEvent(track, start + random.between(60, 960), 0x90 | channel, note, 0);
        endOfTrack(track, track.Time);
        tracks.push_back(std::move(track));
    }
    return assemble(1, Division, tracks);
}

GeneratedFile generatePlayingTracksFile(unsigned trackCount, std::uint64_t eventsPerTrack)
{
    Random random{trackCount};
    // Long enough for the 4096-track file's chords a quarter note apart.
    constexpr std::uint32_t PieceEnd = 160 * Bar;
    std::vector<TrackBytes> tracks;
    tracks.reserve(trackCount);
    tracks.push_back(conductorTrack(random, PieceEnd, 1));
    // The tracks share the 16 channels in turn, so many tracks play on the same channel.
    for (unsigned i = 1; i < trackCount; ++i)
        tracks.push_back(playingTrack(random, i % 16, eventsPerTrack, PieceEnd));
    return assemble(1, Division, tracks);
}

GeneratedFile generateTakingTurnsFile(std::uint64_t eventsPerTrack)
{
    std::vector<TrackBytes> tracks(2);
    for (unsigned channel = 0; channel < 2; ++channel) {
        TrackBytes& track = tracks[channel];
        // An event takes three bytes: a one-byte delta, since steps are at most 2 ticks, and two
        // data bytes. The 8 spare bytes cover the single status byte and the four bytes of the end
        // of track.
        track.Bytes.reserve(eventsPerTrack * 3 + 8);
        // Track 0 gets the even ticks and track 1 the odd ones, so merged neighbours always differ
        // in channel. Since i / 2 is equal for an even i and the next odd one, each strike is
        // followed by its own release: i = 0 strikes note 60, i = 1 releases it, i = 2 strikes 61.
        for (std::uint64_t i = 0; i < eventsPerTrack; ++i)
            channelEvent(track, static_cast<std::uint32_t>(2 * i + channel), 0x90 | channel,
                         60 + static_cast<unsigned>(i / 2 % 12), i % 2 ? 0 : 100);
        endOfTrack(track, track.Time);
    }
    return assemble(1, Division, tracks);
}

GeneratedFile generateSmallFile()
{
    Random random{42};
    std::vector<TrackBytes> tracks(1);
    std::uint32_t endTime = 0;
    for (unsigned i = 0; i < 3; ++i) {
        tracks.push_back(instrumentTrack(random, i, 3000, i == 0));
        endTime = std::max(endTime, tracks.back().Time);
    }
    tracks[0] = conductorTrack(random, endTime, 8);
    return assemble(1, Division, tracks);
}

GeneratedFile generateShortTracksBesideALongOne(std::uint64_t eventsPerTrack, unsigned conductorEvents)
{
    Random random{conductorEvents + eventsPerTrack};
    constexpr unsigned TrackCount = 65535;
    std::vector<TrackBytes> tracks;
    tracks.reserve(TrackCount);
    TrackBytes conductor;
    // Without conductor events the track stays in the file, holding only an end of track at tick
    // 0.
    if (conductorEvents > 0) {
        textEvent(conductor, 0, 0x03, "Conductor");
        std::uint32_t time = 0;
        // The name and the end of track make up the other two events, so from 2 upwards the total
        // is exactly conductorEvents: 10000 gives 9998 rounds. The kinds rotate as tempo,
        // signature, cue.
        for (unsigned i = 1; i + 1 < conductorEvents; ++i) {
            // A step averages about one bar, so 9998 of them reach some 19 million ticks, far
            // beyond the few thousand of the short tracks.
            time += random.between(1, 2 * Bar);
            if (i % 3 == 0)
                textEvent(conductor, time, 0x01, "cue");
            else if (i % 3 == 1)
                tempoEvent(conductor, time, random.between(400000, 600000));
            else
                metaEvent(conductor, time, 0x58, {static_cast<std::uint8_t>(random.between(2, 7)), 2, 24, 8});
        }
    }
    endOfTrack(conductor, conductor.Time);
    tracks.push_back(std::move(conductor));
    for (unsigned i = 1; i < TrackCount; ++i) {
        const unsigned channel = i % 16;
        TrackBytes track;
        channelEvent(track, 0, 0xC0 | channel, random.between(0, 127));
        std::uint32_t time = 0;
        // Leaves room for a strike, a release and the end of track, so the target is never passed
        // once it is 2 or more. For 30 the count goes from 1 to 27 in 13 notes, and the end makes
        // 28.
        while (track.EventCount + 3 < eventsPerTrack) {
            const unsigned note = random.between(36, 84);
            channelEvent(track, time, 0x90 | channel, note, random.between(40, 127));
            time += random.between(15, 960);
            channelEvent(track, time, 0x90 | channel, note, 0);
            time += random.between(0, 240);
        }
        endOfTrack(track, track.Time);
        tracks.push_back(std::move(track));
    }
    return assemble(1, Division, tracks);
}

GeneratedFile generateLateStartsFile(unsigned trackCount, std::uint64_t eventsPerTrack)
{
    Random random{trackCount + 7};
    constexpr std::uint32_t PieceEnd = 2000 * Bar;
    std::vector<TrackBytes> tracks;
    tracks.reserve(trackCount);
    for (unsigned i = 0; i < trackCount; ++i) {
        const unsigned channel = i % 16;
        // The product needs 64 bits: 3840000 * 2047 is above 2^32. Track 1024 of 2048 starts at
        // tick 1920000.
        const auto start = static_cast<std::uint32_t>(std::uint64_t{PieceEnd} * i / trackCount);
        // Each step holds two events, hence the factor 2; eventsPerTrack must not be zero. With
        // 4000 events track 0 steps by 1920 ticks and track 1024 by 960. The last of 2048 tracks
        // has only 1875 ticks left, where the minimum of 8 applies and the piece ends after 234
        // notes, well short of the target.
        const auto step = static_cast<std::uint32_t>(std::max<std::uint64_t>(8, (PieceEnd - start) * 2 / eventsPerTrack));
        TrackBytes track;
        channelEvent(track, start, 0xC0 | channel, random.between(0, 127));
        for (std::uint32_t time = start; time + step < PieceEnd && track.EventCount + 3 < eventsPerTrack; time += step) {
            const unsigned note = random.between(36, 84);
            channelEvent(track, time, 0x90 | channel, note, random.between(40, 127));
            // Half a step puts the release before the next strike, so times rise within the track.
            channelEvent(track, time + step / 2, 0x90 | channel, note, 0);
        }
        endOfTrack(track, track.Time);
        tracks.push_back(std::move(track));
    }
    return assemble(1, Division, tracks);
}

GeneratedFile generateBurstsFile(unsigned trackCount, std::uint64_t eventsPerTrack)
{
    Random random{trackCount + 11};
    std::vector<TrackBytes> tracks;
    tracks.reserve(trackCount);
    for (unsigned i = 0; i < trackCount; ++i) {
        const unsigned channel = i % 16;
        TrackBytes track;
        // Event counts do not depend on the random draws, so all tracks stop at the same beat: for
        // 1000 events each plays 249 beats and holds 996 events.
        channelEvent(track, 0, 0xC0 | channel, random.between(0, 127));
        // A chord of two on every beat, let go on the next: each beat's tick
        // holds every track's four events.
        for (std::uint32_t beat = 0; track.EventCount + 5 < eventsPerTrack; ++beat) {
            // Computed from the beat number alone, with no random shift, which is what makes the
            // ticks equal in every track.
            const std::uint32_t time = beat * Division;
            const unsigned root = random.between(36, 80);
            if (beat > 0) {
                channelEvent(track, time, 0x90 | channel, root, 0);
                channelEvent(track, time, 0x90 | channel, root + 4, 0);
            }
            channelEvent(track, time, 0x90 | channel, root, random.between(40, 127));
            channelEvent(track, time, 0x90 | channel, root + 4, random.between(40, 127));
        }
        endOfTrack(track, track.Time + Division);
        tracks.push_back(std::move(track));
    }
    return assemble(1, Division, tracks);
}

GeneratedFile generateTimesGoBackFile(std::uint64_t eventsPerTrack)
{
    Random random{2026};
    constexpr unsigned TrackCount = 16;
    std::vector<TrackBytes> tracks;
    for (unsigned i = 0; i < TrackCount; ++i) {
        const unsigned channel = i % 16;
        TrackBytes track;
        // A step back is capped at the current time, so this stops at zero and does not wrap
        // itself; only the delta written from it does.
        std::uint32_t time = 0;
        while (track.EventCount + 3 < eventsPerTrack) {
            // Now and then a step back of up to two bars: the delta wraps.
            if (random.chance(1))
                time -= std::min<std::uint32_t>(time, random.between(1, 2 * Bar));
            time += random.between(0, 120);
            const unsigned note = random.between(36, 84);
            channelEvent(track, time, 0x90 | channel, note, random.between(40, 127));
            channelEvent(track, time + random.between(30, 240), 0x90 | channel, note, 0);
            // Continues from the release just written. Otherwise the next strike could often fall
            // before it, and deltas would wrap far more often than the occasional step back
            // intends.
            time = track.Time;
        }
        // Uses the time of the last event, not the largest time reached, so the final delta is
        // zero even after a step back.
        endOfTrack(track, track.Time);
        tracks.push_back(std::move(track));
    }
    return assemble(1, Division, tracks);
}
