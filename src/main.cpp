#include "main.h"

#include "bytesink.h"
#include "bytesource.h"
#include "cleanup.h"
#include "fatal.h"
#include "parse.h"
#include "text.h"
#include "write.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

namespace {

template <class T>
T valueOrFatal(Result<T> result)
{
    if (!result.ok())
        fatalStop(result.error().Message);
    return std::move(result.value());
}

std::map<std::string, std::string, std::less<>> settingsMap(std::string_view content)
{
    std::map<std::string, std::string, std::less<>> settings;
    while (!content.empty()) {
        const size_t newline = content.find('\n');
        const std::string_view line = content.substr(0, newline);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        // Later lines replace earlier ones; every value is kept as text until
        // the map is complete, so only the last value of a key is ever parsed.
        settings[std::string(trimSpace(line.substr(0, equals)))] =
            std::string(trimSpace(line.substr(equals + 1)));
    }
    return settings;
}

// Parses the value of key, when present, into target.
Status parseSetting(const std::map<std::string, std::string, std::less<>>& settings,
                    std::string_view key, float& target)
{
    const auto found = settings.find(key);
    if (found == settings.end())
        return std::nullopt;
    Result<float> value = parseFloat(found->second);
    if (!value.ok())
        return value.error();
    target = value.value();
    return std::nullopt;
}

// Truncation toward zero that is defined for every float: NaN gives 0 and
// values beyond the int32 range saturate at its ends.
std::int32_t truncateToInt32(float value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void applyAdjustment(Midi& merged, int argc, char** argv)
{
    if (argc < 4)
        return;
    const std::string_view option = argv[3];
    if (option == "--max") {
        maxOutVolume(merged);
    } else if (option == "--metadata" && argc >= 5) {
        const std::string content = valueOrFatal(readWholeFile(argv[4]));
        applyMetadata(merged, readMetadata(content));
    }
}

} // namespace

void maxOutVolume(Midi& input)
{
    // Every note-on is kept, so the loudest of the input is the loudest kept.
    const std::int32_t maxVolume = input.Facts.LoudestNoteOn;
    if (maxVolume == 0)
        return;
    for (auto& channel : input.Velocities)
        for (std::int32_t velocity = 0; velocity <= maxVolume; ++velocity)
            channel[velocity] = static_cast<std::uint8_t>(velocity * 127 / maxVolume);
}

Result<midiChangeMetadata> parseMetadata(std::string_view content)
{
    const auto settings = settingsMap(content);
    midiChangeMetadata metadata;
    if (Status failed = parseSetting(settings, "volume", metadata.volume))
        return *failed;
    if (Status failed = parseSetting(settings, "speed", metadata.speed))
        return *failed;
    for (int channel = 0; channel < 16; ++channel) {
        const std::string key = "channelVolume" + std::to_string(channel);
        if (Status failed = parseSetting(settings, key, metadata.channels[channel].volumeChange))
            return *failed;
    }
    return metadata;
}

midiChangeMetadata readMetadata(std::string_view content)
{
    return valueOrFatal(parseMetadata(content));
}

std::uint16_t scaledTicksPerQuarter(std::uint16_t ticksPerQuarter, float speed)
{
    const float product = static_cast<float>(ticksPerQuarter) * speed;
    // The low 16 bits of the two's-complement value: speed -1 turns 480 into 65056.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(truncateToInt32(product)));
}

std::uint8_t scaledVelocity(std::uint8_t velocity, float volume, float channelFactor)
{
    // Two float products, each rounded to float: 100 x 0.7 x 0.7 gives 49, not 48.
    float newVolume = static_cast<float>(velocity) * volume;
    newVolume = newVolume * channelFactor;
    if (std::isnan(newVolume) || newVolume <= 0.0f)
        return 0;
    if (newVolume > 127.0f)
        return 127;
    return static_cast<std::uint8_t>(newVolume);
}

void applyMetadata(Midi& input, const midiChangeMetadata& metdata)
{
    input.TicksPerQuarter = scaledTicksPerQuarter(input.TicksPerQuarter, metdata.speed);
    for (std::size_t channel = 0; channel < input.Velocities.size(); ++channel)
        for (std::size_t velocity = 0; velocity < input.Velocities[channel].size(); ++velocity)
            input.Velocities[channel][velocity] =
                scaledVelocity(static_cast<std::uint8_t>(velocity), metdata.volume,
                               metdata.channels[channel].volumeChange);
}

int runMidi0(int argc, char** argv)
{
    if (argc < 3)
        fatalStop(std::string("Usage: ") + (argc > 0 && argv[0] ? argv[0] : "") +
                  " input.mid output.mid\n");

    ByteSource input = valueOrFatal(openInput(argv[1]));
    Midi merged = cleanupMidi(valueOrFatal(ReadMidi(input)));
    applyAdjustment(merged, argc, argv);

    // Opened only now, after everything that can fail on the input side, so a
    // failed run leaves an existing output as it was and the same path can be
    // converted in place.
    ByteSink output = valueOrFatal(openOutput(argv[2]));
    if (Status failed = WriteMidi(output, merged))
        fatalStop(failed->Message);

    std::printf("Processed file %s and saved it to %s\n", argv[1], argv[2]);
    return 0;
}
