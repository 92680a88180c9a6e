#include "adjust/adjust.h"

#include "base/text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace {

using SettingsMap = std::map<std::string, std::string, std::less<>>;

// Windows editors start UTF-8 text with one; it is no part of the first key.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

std::string channelKey(int channel)
{
    return "channelVolume" + std::to_string(channel);
}

bool isSettingsKey(std::string_view key)
{
    if (key == "volume" || key == "speed")
        return true;
    for (int channel = 0; channel < 16; ++channel)
        if (key == channelKey(channel))
            return true;
    return false;
}

// "speed: 2" or "volume 0.5" is a setting mistyped; "# volume is loud" is a
// comment. channelVolume is the start of every channel's key.
bool startsWithSettingsKey(std::string_view text)
{
    for (const std::string_view key : {"volume", "speed", "channelVolume"})
        if (text.starts_with(key))
            return true;
    return false;
}

SettingsMap settingsMap(std::string_view content, std::vector<std::string>& warnings)
{
    if (content.starts_with(ByteOrderMark))
        content.remove_prefix(ByteOrderMark.size());
    SettingsMap settings;
    for (size_t lineNumber = 1; !content.empty(); ++lineNumber) {
        const size_t newline = content.find('\n');
        const std::string_view line = content.substr(0, newline);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            if (const std::string_view text = trimSpace(line); startsWithSettingsKey(text))
                warnings.push_back("warning: settings line " + std::to_string(lineNumber) + ": " + quoteText(text) +
                                   " has no \"=\"; ignored");
            continue;
        }
        const std::string_view key = trimSpace(line.substr(0, equals));
        if (!isSettingsKey(key))
            warnings.push_back("warning: settings line " + std::to_string(lineNumber) + ": unknown key " +
                               quoteText(key) + " ignored");
        // Later lines replace earlier ones; every value is kept as text until
        // the map is complete, so only the last value of a key is ever parsed.
        settings[std::string(key)] = std::string(trimSpace(line.substr(equals + 1)));
    }
    return settings;
}

// Parses the value of key, when present, into target.
Status parseSetting(const SettingsMap& settings, std::string_view key, float& target)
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

Result<Settings> readSettings(std::string_view content)
{
    Settings read;
    const SettingsMap settings = settingsMap(content, read.warnings);
    if (Status failed = parseSetting(settings, "volume", read.volume))
        return *failed;
    if (Status failed = parseSetting(settings, "speed", read.speed))
        return *failed;
    if (const auto speed = settings.find("speed"); speed != settings.end())
        read.speedText = speed->second;
    for (int channel = 0; channel < 16; ++channel) {
        if (Status failed = parseSetting(settings, channelKey(channel), read.channels[channel].volumeChange))
            return *failed;
    }
    return read;
}

Result<std::uint16_t> scaledDivision(std::uint16_t division, float speed, std::string_view speedText)
{
    if (speed == 1.0f)
        return division;
    // With the top bit set the high byte is a frame rate (SMPTE timing), which
    // a speed cannot change; only the ticks per frame scale.
    const bool frames = (division & 0x8000) != 0;
    const std::uint16_t ticks = frames ? division & 0x00FF : division;
    const std::int32_t most = frames ? 0xFF : 0x7FFF;
    const std::int32_t scaled = truncateToInt32(static_cast<float>(ticks) * speed);
    if (scaled < 1 || scaled > most)
        return Error{"speed " + quoteText(speedText) + " scales " + std::to_string(ticks) +
                     (frames ? " ticks per frame outside 1 to 255" : " ticks per quarter note outside 1 to 32767")};
    return static_cast<std::uint16_t>((frames ? division & 0xFF00 : 0) | scaled);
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

Status applySettings(Midi& input, const Settings& settings)
{
    Result<std::uint16_t> division = scaledDivision(input.TicksPerQuarter, settings.speed, settings.speedText);
    if (!division.ok())
        return division.error();
    input.TicksPerQuarter = division.value();
    for (std::size_t channel = 0; channel < input.Velocities.size(); ++channel)
        for (std::size_t velocity = 0; velocity < input.Velocities[channel].size(); ++velocity)
            input.Velocities[channel][velocity] =
                scaledVelocity(static_cast<std::uint8_t>(velocity), settings.volume,
                               settings.channels[channel].volumeChange);
    return std::nullopt;
}
