// The whole conversion on arbitrary bytes: read (from memory, and from a file
// in tiny blocks, which must agree); on success check the Midi,
// write it and read it back, merge it (checked against a plain stable sort),
// apply --max or a settings record chosen by the input's last bytes, write the
// result to memory and check that it reads back to exactly what was written.
//
// The choice comes from the end of the input because the reader never looks
// past the last declared track, so seeds that are real files stay valid.
#include "bytesink.h"
#include "bytesource.h"
#include "check.h"
#include "cleanup.h"
#include "main.h"
#include "parse.h"
#include "text.h"
#include "write.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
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

// The same bytes from a file descriptor, read in blocks of a few bytes, give
// the same result: every field and payload gets cut at some block boundary.
void checkFileSource(const std::uint8_t* data, size_t size, const Result<Midi>& fromMemory)
{
    static const int fd = memfd_create("pipeline_fuzz", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    ByteSource source;
    source.Fd = fd;
    source.Path = "input";
    source.Capacity = 1 + (size > 0 ? data[size / 2] % 13 : 0);
    source.Buffer.reset(new std::uint8_t[source.Capacity]);
    const Result<Midi> fromFile = ReadMidi(source);
    FUZZ_CHECK(fromFile.ok() == fromMemory.ok());
    if (fromFile.ok())
        FUZZ_CHECK(sameMidi(fromFile.value(), fromMemory.value()));
    else
        FUZZ_CHECK(fromFile.error().Message == fromMemory.error().Message);
}

// What the reader promises about every event it builds.
void checkReadInvariants(const Midi& midi)
{
    FUZZ_CHECK(midi.Type <= MultipleTracksAsync);
    for (const Track& track : midi.Tracks) {
        for (const MidiEvent& event : track.Events) {
            const size_t payload = payloadBytes(track, event).size();
            FUZZ_CHECK(event.EventType >= MidiOff && event.EventType <= Metadata);
            FUZZ_CHECK(event.Channel <= 15);
            FUZZ_CHECK(event.Metadata == NoPayload || payload > 0);
            if (event.EventType == Metadata) {
                FUZZ_CHECK(event.Channel == SysExChannel || event.Channel == EscapeChannel ||
                           event.Channel == MetaChannel);
                FUZZ_CHECK(event.SecondParam == 0);
                if (event.Channel != MetaChannel)
                    FUZZ_CHECK(event.FirstParam == payload);
            } else {
                FUZZ_CHECK(event.FirstParam < 0x80 && event.SecondParam < 0x80);
                FUZZ_CHECK(payload == 0);
                if (bytesForEvent(event.EventType) == 1)
                    FUZZ_CHECK(event.SecondParam == 0);
            }
        }
    }
}

std::vector<std::uint8_t> written(const Midi& midi)
{
    ByteSink sink;
    FUZZ_CHECK(!WriteMidi(sink, midi));
    return std::move(sink.Buffer);
}

// The written bytes read back to exactly the Midi that was written, consuming
// every byte; writing what was read back gives the same bytes again.
void checkRoundTrip(const Midi& midi)
{
    const std::vector<std::uint8_t> bytes = written(midi);
    ByteSource source = memorySource(bytes);
    Result<Midi> reread = ReadMidi(source);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(source.Pos == bytes.size());
    FUZZ_CHECK(sameMidi(midi, reread.value()));
    FUZZ_CHECK(written(reread.value()) == bytes);
}

// Nothing after the last declared track is read, and every byte before it is
// needed: the consumed prefix reads the same, one byte less fails.
void checkConsumedPrefix(const Midi& midi, const std::uint8_t* data, size_t consumed)
{
    ByteSource whole = memorySource({data, consumed});
    Result<Midi> same = ReadMidi(whole);
    FUZZ_CHECK(same.ok());
    FUZZ_CHECK(sameMidi(midi, same.value()));
    ByteSource cut = memorySource({data, consumed - 1});
    Result<Midi> truncated = ReadMidi(cut);
    FUZZ_CHECK(!truncated.ok());
    FUZZ_CHECK(isTruncationError(truncated.error().Message));
}

// The merge as plainly as it can be said: the kept events of all tracks in
// track order, stably sorted by time, then one end of track.
std::vector<OwnedEvent> referenceMerge(const Midi& midi)
{
    std::vector<OwnedEvent> kept;
    for (const Track& track : midi.Tracks)
        for (const MidiEvent& event : track.Events)
            if (event.EventType != Metadata || event.FirstParam == MetaTempo)
                kept.push_back(ownedEvent(track, event));
    std::stable_sort(kept.begin(), kept.end(), [](const OwnedEvent& a, const OwnedEvent& b) {
        return a.Event.AbsoluteTime < b.Event.AbsoluteTime;
    });
    const std::uint32_t endTime = kept.empty() ? 0 : kept.back().Event.AbsoluteTime;
    kept.push_back({MidiEvent{endTime, Metadata, MetaChannel, MetaEnd, 0, NoPayload}, {}});
    return kept;
}

void checkMerged(const Midi& merged, const std::vector<OwnedEvent>& expected, std::uint16_t division)
{
    FUZZ_CHECK(merged.Type == SingleTrack);
    FUZZ_CHECK(merged.TicksPerQuarter == division);
    FUZZ_CHECK(merged.Tracks.size() == 1);
    const Track& track = merged.Tracks[0];
    FUZZ_CHECK(track.Events.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        FUZZ_CHECK(sameEvent(ownedEvent(track, track.Events[i]), expected[i]));
}

// Factors a settings record may hold, and some it never can (infinities and
// not-a-number), because applyMetadata must be sound for every float.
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

std::string settingsText(const midiChangeMetadata& settings)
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
void checkSettingsText(const midiChangeMetadata& settings)
{
    bool finite = std::isfinite(settings.volume) && std::isfinite(settings.speed);
    for (const channelMetadata& channel : settings.channels)
        finite = finite && std::isfinite(channel.volumeChange);
    Result<midiChangeMetadata> parsed = parseMetadata(settingsText(settings));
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

// Only note-on velocities change, and they stay data bytes.
void checkAdjusted(const Midi& before, const Midi& after, int mode, const midiChangeMetadata& settings)
{
    FUZZ_CHECK(before.Tracks.size() == after.Tracks.size());
    int maxVolume = 0;
    for (const MidiEvent& event : before.Tracks[0].Events)
        if (event.EventType == MidiOn)
            maxVolume = std::max<int>(maxVolume, event.SecondParam);
    const Track& a = before.Tracks[0];
    const Track& b = after.Tracks[0];
    FUZZ_CHECK(a.Events.size() == b.Events.size());
    for (size_t i = 0; i < a.Events.size(); ++i) {
        OwnedEvent was = ownedEvent(a, a.Events[i]);
        const OwnedEvent is = ownedEvent(b, b.Events[i]);
        if (was.Event.EventType == MidiOn) {
            FUZZ_CHECK(is.Event.SecondParam <= 127);
            const std::uint8_t velocity = was.Event.SecondParam;
            if (mode == 1 && maxVolume > 0)
                was.Event.SecondParam = static_cast<std::uint8_t>(velocity * 127 / maxVolume);
            if (mode == 2)
                was.Event.SecondParam = expectedVelocity(
                    velocity, settings.volume, settings.channels[was.Event.Channel].volumeChange);
        }
        FUZZ_CHECK(sameEvent(was, is));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    ByteSource source = memorySource({data, size});
    Result<Midi> read = ReadMidi(source);
    checkFileSource(data, size, read);
    if (!read.ok()) {
        checkReadError(read.error().Message, data, size);
        return 0;
    }
    Midi& original = read.value();
    checkReadInvariants(original);
    checkConsumedPrefix(original, data, source.Pos);
    checkRoundTrip(original);

    const std::vector<OwnedEvent> expected = referenceMerge(original);
    const std::uint16_t division = original.TicksPerQuarter;
    Midi merged = cleanupMidi(std::move(original));
    checkMerged(merged, expected, division);
    checkRoundTrip(merged);

    Controls controls{data, size};
    int mode = controls.next() % 3;
    midiChangeMetadata settings;
    Midi before = merged;
    if (mode == 1) {
        maxOutVolume(merged);
    } else if (mode == 2) {
        settings.volume = controls.factor();
        settings.speed = controls.factor();
        for (channelMetadata& channel : settings.channels)
            channel.volumeChange = controls.factor();
        checkSettingsText(settings);
        const Result<std::uint16_t> scaled = scaledDivision(division, settings.speed, "");
        const Status applied = applyMetadata(merged, settings);
        FUZZ_CHECK(applied.has_value() != scaled.ok());
        // A refused speed changes nothing at all.
        if (applied)
            mode = 0;
        FUZZ_CHECK(merged.TicksPerQuarter == (scaled.ok() ? scaled.value() : division));
    }
    checkAdjusted(before, merged, mode, settings);
    checkRoundTrip(merged);
    return 0;
}
