// The driver and the two adjustments it can apply to the merged file: velocity
// normalisation (--max) and the settings file (--metadata FILE).
#pragma once

#include "error.h"
#include "midi.h"

#include <array>
#include <string_view>

struct channelMetadata {
    float volumeChange = 1.0f; // factor for this channel's note-on velocities
};

struct midiChangeMetadata {
    float volume = 1.0f; // factor for every note-on velocity
    float speed = 1.0f;  // factor for the ticks per quarter note
    std::array<channelMetadata, 16> channels{};
};

// Scales note-on velocities so the loudest becomes 127 (integer arithmetic).
void maxOutVolume(Midi& input);

// The settings of a key=value text; an unparsable value is an error.
Result<midiChangeMetadata> parseMetadata(std::string_view content);
// As parseMetadata, but an unparsable value is a fatal stop.
midiChangeMetadata readMetadata(std::string_view content);

// Scales the ticks per quarter note and the note-on velocities, in float arithmetic.
void applyMetadata(Midi& input, const midiChangeMetadata& metdata);
// The ticks per quarter note after scaling by speed.
std::uint16_t scaledTicksPerQuarter(std::uint16_t ticksPerQuarter, float speed);
// A note-on velocity after scaling by the global and the channel factor.
std::uint8_t scaledVelocity(std::uint8_t velocity, float volume, float channelFactor);

// The whole program: arguments to exit status (fatal stops end the process).
int runMidi0(int argc, char** argv);
