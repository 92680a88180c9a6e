// The adjustments of a read file, before its merge: velocity normalisation
// (--max), and the settings file (--metadata FILE) with its speed and volumes.
// The library's adjust and so every face (the command line, the page, the
// Python module) apply them through here.
#pragma once

#include "base/error.h"
#include "codec/midi.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ChannelSettings {
    float volumeChange = 1.0f; // factor for this channel's note-on velocities
};

struct Settings {
    float volume = 1.0f; // factor for every note-on velocity
    float speed = 1.0f;  // factor for the ticks per quarter note
    std::array<ChannelSettings, 16> channels{};
    std::string speedText;             // the speed as written, trimmed, for the message refusing it
    std::vector<std::string> warnings; // one per line whose key is unknown or "=" missing, in line order
};

// Scales note-on velocities so the loudest becomes 127 (integer arithmetic).
void maxOutVolume(Midi& input);

// The settings of a key=value text; an unparsable value is an error. A
// byte-order mark at the very start is skipped; a line whose key is unknown
// gives "warning: settings line N: unknown key "KEY" ignored", and one without
// "=" that starts with a key (speed: 2) "warning: settings line N: "TEXT" has
// no "="; ignored". Other lines without "=" are comments.
Result<Settings> readSettings(std::string_view content);

// Scales the division and the note-on velocities, in float arithmetic; a
// speed that gives an impossible division is an error, and nothing changes.
[[nodiscard]] Status applySettings(Midi& input, const Settings& settings);
// The division after scaling by speed (speedText names it in the error): the
// ticks per quarter note, or with the top bit set the ticks per frame under
// the kept frame rate. A speed of exactly 1 leaves every division as it is.
Result<std::uint16_t> scaledDivision(std::uint16_t division, float speed, std::string_view speedText);
// A note-on velocity after scaling by the global and the channel factor.
std::uint8_t scaledVelocity(std::uint8_t velocity, float volume, float channelFactor);
