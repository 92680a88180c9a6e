// The whole conversion on arbitrary bytes: read (from memory, and through a
// reader in tiny pieces, which must agree); on success check the events and
// the facts gathered, write the Midi and read it back, merge it with kept
// kinds chosen by the input's last byte (checked against the reference merge,
// a plain stable sort), apply --max or a settings record chosen by the bytes
// before, write the result and check that it reads back to the merged events
// with only the note-on velocities changed. An input the reader refuses goes
// through the lenient reading of --repair, which must give the same from
// memory and in pieces: a refusal, or a clean file that reads back.
//
// The choice comes from the end of the input because the reader never looks
// past the last declared track, so seeds that are real files stay valid.
#include "adjust/adjust.h"
#include "base/text.h"
#include "check.h"
#include "codec/bytesink.h"
#include "codec/bytesource.h"
#include "codec/parse.h"
#include "codec/repair.h"
#include "codec/write.h"
#include "compare.h"
#include "merge/merge.h"
#include "threads/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::uint32_t bigEndian32(const std::uint8_t* data)
{
    return std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 |
           data[3];
}

std::string formatted(const char* format, unsigned value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void checkReadError(const std::string& message, const std::uint8_t* data, size_t size)
{
    static const std::string_view fixed[] = {
        "EOF", "unexpected EOF", "Invalid midi type", "Invalid track header",
        "Running event with no previous midi event", "Invalid metadata chunk",
        "Could not read data", "Data had high bit set"};
    if (std::find(std::begin(fixed), std::end(fixed), message) != std::end(fixed))
        return;
    FUZZ_CHECK(size >= 4);
    if (message.rfind("Invalid midi header length ", 0) == 0) {
        FUZZ_CHECK(size >= 8);
        FUZZ_CHECK(message == formatted("Invalid midi header length %u", bigEndian32(data + 4)));
        return;
    }
    FUZZ_CHECK(message == formatted("Invalid midi header %X", bigEndian32(data)));
}

bool isTruncationError(const std::string& message)
{
    return message == "EOF" || message == "unexpected EOF" || message == "Could not read data";
}

// The same bytes through a reader, in pieces of a few bytes, give the same
// result: every field and payload gets cut at some piece boundary.
void checkPieceSource(const std::uint8_t* data, size_t size, const Result<Midi>& fromMemory)
{
    ByteSource source = sourceInPieces({data, size}, 1 + (size > 0 ? data[size / 2] % 13 : 0));
    const Result<Midi> fromPieces = ReadMidi(source);
    FUZZ_CHECK(fromPieces.ok() == fromMemory.ok());
    if (fromPieces.ok())
        FUZZ_CHECK(decodeInput(fromPieces.value()) == decodeInput(fromMemory.value()));
    else
        FUZZ_CHECK(fromPieces.error().Message == fromMemory.error().Message);
}

// What the reader promises about every event it decodes, and the facts it
// gathers, counted again from the events.
void checkReadInvariants(const Midi& midi, const MidiModel& model)
{
    FUZZ_CHECK(midi.Type <= MultipleTracksAsync);
    EventCounts counts;
    std::uint8_t loudest = 0;
    std::uint32_t latestEnd = 0;
    std::vector<std::uint16_t> timesGoBack;
    for (size_t trackIndex = 0; trackIndex < model.Tracks.size(); ++trackIndex) {
        std::uint32_t previousTime = 0;
        bool goesBack = false;
        for (const OwnedEvent& event : model.Tracks[trackIndex]) {
            goesBack |= event.AbsoluteTime < previousTime;
            previousTime = event.AbsoluteTime;
            FUZZ_CHECK(event.EventType >= MidiOff && event.EventType <= MetaOrSysEx);
            FUZZ_CHECK(event.Channel <= 15);
            if (event.EventType == MetaOrSysEx) {
                FUZZ_CHECK(event.SecondParam == 0);
                if (event.Channel == MetaChannel) {
                    ++counts.Meta[event.FirstParam];
                    if (event.FirstParam == MetaEnd)
                        latestEnd = std::max(latestEnd, event.AbsoluteTime);
                } else {
                    FUZZ_CHECK(event.Channel == SysExChannel || event.Channel == EscapeChannel);
                    FUZZ_CHECK(event.FirstParam == sysExFirstParam(static_cast<std::uint32_t>(event.Payload.size())));
                    ++(event.Channel == SysExChannel ? counts.SysEx : counts.Escape)[event.FirstParam];
                }
            } else {
                ++counts.Channel;
                FUZZ_CHECK(event.FirstParam < 0x80 && event.SecondParam < 0x80);
                FUZZ_CHECK(event.Payload.empty());
                if (bytesForEvent(event.EventType) == 1)
                    FUZZ_CHECK(event.SecondParam == 0);
                if (event.EventType == MidiOn)
                    loudest = std::max(loudest, event.SecondParam);
            }
        }
        if (goesBack)
            timesGoBack.push_back(static_cast<std::uint16_t>(trackIndex));
    }
    FUZZ_CHECK(counts.Channel == midi.Facts.Counts.Channel);
    FUZZ_CHECK(counts.Meta == midi.Facts.Counts.Meta);
    FUZZ_CHECK(counts.SysEx == midi.Facts.Counts.SysEx);
    FUZZ_CHECK(counts.Escape == midi.Facts.Counts.Escape);
    FUZZ_CHECK(loudest == midi.Facts.LoudestNoteOn);
    FUZZ_CHECK(latestEnd == midi.Facts.LatestEndOfTrack);
    FUZZ_CHECK(timesGoBack == midi.Facts.TimesGoBack);
}

std::vector<std::uint8_t> written(const Midi& midi)
{
    ByteSink sink;
    FUZZ_CHECK(!WriteMidiOnThreads(sink, midi));
    return std::move(sink.Buffer);
}

// The written bytes read back to exactly the expected events, consuming
// every byte; writing what was read back gives the same bytes again.
void checkRoundTrip(const Midi& midi, const MidiModel& expected)
{
    const std::vector<std::uint8_t> bytes = written(midi);
    Midi reread;
    FUZZ_CHECK(readFromBytes(bytes, reread).empty());
    FUZZ_CHECK(bytesRead(reread) == bytes.size());
    FUZZ_CHECK(decodeInput(reread) == expected);
    FUZZ_CHECK(written(reread) == bytes);
}

// Nothing after the last declared track is read, and every byte before it is
// needed: the consumed prefix reads the same, one byte less fails.
void checkConsumedPrefix(const MidiModel& model, const std::uint8_t* data, size_t consumed)
{
    Midi same;
    FUZZ_CHECK(readFromBytes({data, consumed}, same).empty());
    FUZZ_CHECK(decodeInput(same) == model);
    Midi truncated;
    FUZZ_CHECK(isTruncationError(readFromBytes({data, consumed - 1}, truncated)));
}

// Kept kinds from the bits of a control byte.
KeepList keepListOf(std::uint8_t bits)
{
    KeepList keep;
    for (const KeepItem& item : KeepItems) {
        keep.*item.Flag = bits & 1;
        bits >>= 1;
    }
    return keep;
}

void checkMerged(const Midi& merged, const TrackModel& expected, const KeepList& keep, std::uint16_t division)
{
    FUZZ_CHECK(merged.Type == SingleTrack);
    FUZZ_CHECK(merged.TicksPerQuarter == division);
    FUZZ_CHECK(mergedEvents(merged) == expected);
    FUZZ_CHECK(keptEventCount(merged.Facts, keep) == expected.size() - 1);
}

// Factors a settings record may hold, and some it never can (infinities and
// not-a-number), because applySettings must be sound for every float.
constexpr float FactorTable[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 0.7f, 1.5f, 0.3f, 0.333f, 127.0f, 128.0f,
    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(), 1e-7f, 1e7f,
    3e9f, -3e9f, 65536.0f, 65537.0f, std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(), 1e20f, -1e20f, std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1.0000001f,
    0.99999994f, 255.0f, -0.5f, 1e38f};

// Reads the input's control bytes from its end, the last byte first.
struct Controls {
    const std::uint8_t* Data;
    size_t Left;

    std::uint8_t next()
    {
        if (Left == 0)
            return 2; // FactorTable[2] is 1
        return Data[--Left];
    }
    float factor()
    {
        const std::uint8_t choice = next();
        if (choice < 0xE0)
            return FactorTable[choice % std::size(FactorTable)];
        // Any float at all, from four raw bytes.
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits = bits << 8 | next();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

std::string settingsText(const Settings& settings)
{
    char line[64];
    std::string text;
    std::snprintf(line, sizeof line, "volume = %.9g\n", static_cast<double>(settings.volume));
    text += line;
    std::snprintf(line, sizeof line, "speed=%.9g\r\n", static_cast<double>(settings.speed));
    text += line;
    for (int channel = 0; channel < 16; ++channel) {
        std::snprintf(line, sizeof line, "channelVolume%d=%.9g\n", channel,
                      static_cast<double>(settings.channels[channel].volumeChange));
        text += line;
    }
    return text;
}

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Finite factors survive the trip through a settings file unchanged: nine
// significant digits identify every float, and the parser rounds to nearest.
void checkSettingsText(const Settings& settings)
{
    bool finite = std::isfinite(settings.volume) && std::isfinite(settings.speed);
    for (const ChannelSettings& channel : settings.channels)
        finite = finite && std::isfinite(channel.volumeChange);
    Result<Settings> parsed = readSettings(settingsText(settings));
    FUZZ_CHECK(parsed.ok() == finite);
    if (!finite)
        return;
    FUZZ_CHECK(sameBits(parsed.value().volume, settings.volume));
    FUZZ_CHECK(sameBits(parsed.value().speed, settings.speed));
    for (int channel = 0; channel < 16; ++channel)
        FUZZ_CHECK(sameBits(parsed.value().channels[channel].volumeChange,
                            settings.channels[channel].volumeChange));
}

std::uint8_t expectedVelocity(std::uint8_t velocity, float volume, float channelFactor)
{
    const float product = static_cast<float>(velocity) * volume * channelFactor;
    if (!(product > 0.0f))
        return 0;
    return product > 127.0f ? 127 : static_cast<std::uint8_t>(product);
}

// The merged events as written after the adjustment: only note-on
// velocities change, and they stay data bytes.
MidiModel adjusted(TrackModel events, std::uint16_t division, std::uint8_t loudest, int mode,
                   const Settings& settings)
{
    for (OwnedEvent& event : events) {
        if (event.EventType != MidiOn)
            continue;
        const std::uint8_t velocity = event.SecondParam;
        if (mode == 1 && loudest > 0)
            event.SecondParam = static_cast<std::uint8_t>(velocity * 127 / loudest);
        if (mode == 2)
            event.SecondParam =
                expectedVelocity(velocity, settings.volume, settings.channels[event.Channel].volumeChange);
        FUZZ_CHECK(event.SecondParam <= 127);
    }
    return {SingleTrack, division, {std::move(events)}};
}

// The work cut into pieces of a few events, on a few threads, chosen by the
// input's first byte: every boundary of the threaded conversion (time
// ranges, or a crew's batches and shares) falls somewhere.
Work threadedWork(const std::uint8_t* data, size_t size)
{
    const unsigned choice = size > 0 ? data[0] : 0;
    Work work;
    work.Threads = 2 + choice % 4;
    work.MinBytes = 0;
    work.JobEvents = 1 + (choice >> 2) % 7;
    work.BatchEvents = 1 + (choice >> 5) % 4;
    work.CheckpointEvents = 1 + choice % 3;
    // Half the inputs as many tracks playing at once: batches by a crew.
    work.ManyTracks = (choice >> 7) & 1;
    return work;
}

// The conversion on threads gives the one-thread conversion's bytes: read,
// adjusted the same way, merged with keep and written.
void checkThreaded(const std::uint8_t* data, size_t size, const KeepList& keep, int mode,
                   const Settings& settings, const Midi& oneThread)
{
    const Work work = threadedWork(data, size);
    ByteSource source = memorySource({data, size});
    Result<Midi> read = ReadMidiOnThreads(source, work);
    FUZZ_CHECK(read.ok());
    if (mode == 1)
        maxOutVolume(read.value());
    if (mode == 2)
        FUZZ_CHECK(!applySettings(read.value(), settings));
    const Midi merged = planMerge(std::move(read.value()), keep);
    ByteSink sink;
    FUZZ_CHECK(!WriteMidiOnThreads(sink, merged, work));
    FUZZ_CHECK(sink.Buffer == written(oneThread));
}

// The lenient reading of --repair on an input the normal reading refused,
// from the source that reading left, as the library does: from memory and
// in pieces alike, a refusal, or a clean file that the normal reading takes
// whole, no longer than the input's bytes can make it, with a line for each
// kind of repair.
void checkRepair(const std::uint8_t* data, size_t size)
{
    ByteSource source = memorySource({data, size});
    FUZZ_CHECK(!ReadMidi(source).ok());
    const Result<Repaired> repaired = repairMidi(source);
    ByteSource pieces = sourceInPieces({data, size}, 1 + (size > 0 ? data[size / 3] % 7 : 0));
    FUZZ_CHECK(!ReadMidi(pieces).ok());
    const Result<Repaired> fromPieces = repairMidi(pieces);
    FUZZ_CHECK(repaired.ok() == fromPieces.ok());
    if (!repaired.ok()) {
        FUZZ_CHECK(fromPieces.error().Message == repaired.error().Message);
        return;
    }
    const Repaired& clean = repaired.value();
    const std::span<const std::uint8_t> bytes(clean.Bytes.Data, clean.Bytes.Size);
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), fromPieces.value().Bytes.Data,
                          fromPieces.value().Bytes.Data + fromPieces.value().Bytes.Size));
    FUZZ_CHECK(clean.Lines == fromPieces.value().Lines);
    FUZZ_CHECK(!clean.Lines.empty());
    for (const std::string& line : clean.Lines)
        FUZZ_CHECK(line.rfind("warning: repaired: ", 0) == 0);
    Midi read;
    FUZZ_CHECK(readFromBytes(bytes, read).empty());
    FUZZ_CHECK(bytesRead(read) == bytes.size());
    // Each event kept takes two input bytes at least, and at most three
    // written (a status that running status left out).
    FUZZ_CHECK(bytes.size() <= 14 + 8 * read.Tracks.size() + 3 * size);
    const MidiModel model = decodeInput(read);
    checkReadInvariants(read, model);
    checkRoundTrip(read, model);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    ByteSource source = memorySource({data, size});
    Result<Midi> read = ReadMidi(source);
    checkPieceSource(data, size, read);
    if (!read.ok()) {
        checkReadError(read.error().Message, data, size);
        // Checked side by side, the first fault in file order all the same.
        ByteSource again = memorySource({data, size});
        const Result<Midi> threaded = ReadMidiOnThreads(again, threadedWork(data, size));
        FUZZ_CHECK(!threaded.ok() && threaded.error().Message == read.error().Message);
        checkRepair(data, size);
        return 0;
    }
    Midi& original = read.value();
    const MidiModel input = decodeInput(original);
    checkReadInvariants(original, input);
    checkConsumedPrefix(input, data, bytesRead(original));
    checkRoundTrip(original, input);

    Controls controls{data, size};
    const KeepList keep = keepListOf(controls.next());
    const TrackModel expected = referenceMerge(input.Tracks, keep);
    const std::uint16_t division = original.TicksPerQuarter;
    const std::uint8_t loudest = original.Facts.LoudestNoteOn;
    Midi merged = planMerge(std::move(original), keep);
    checkMerged(merged, expected, keep, division);
    checkRoundTrip(merged, {SingleTrack, division, {expected}});

    int mode = controls.next() % 3;
    Settings settings;
    if (mode == 0) {
        checkThreaded(data, size, keep, mode, settings, merged);
        return 0; // nothing adjusted: the round trip above was the whole check
    }
    if (mode == 1) {
        maxOutVolume(merged);
    } else if (mode == 2) {
        settings.volume = controls.factor();
        settings.speed = controls.factor();
        for (ChannelSettings& channel : settings.channels)
            channel.volumeChange = controls.factor();
        checkSettingsText(settings);
        const Result<std::uint16_t> scaled = scaledDivision(division, settings.speed, "");
        const Status applied = applySettings(merged, settings);
        FUZZ_CHECK(applied.has_value() != scaled.ok());
        // A refused speed changes nothing at all.
        if (applied)
            mode = 0;
        else
            checkThreaded(data, size, keep, mode, settings, merged);
        FUZZ_CHECK(merged.TicksPerQuarter == (scaled.ok() ? scaled.value() : division));
    }
    if (mode == 1)
        checkThreaded(data, size, keep, mode, settings, merged);
    checkRoundTrip(merged, adjusted(expected, merged.TicksPerQuarter, loudest, mode, settings));
    return 0;
}
