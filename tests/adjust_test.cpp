#include "cleanup.h"
#include "main.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A format-0 file of one track with these events, read and merged.
Midi notesMidi(const TrackModel& events)
{
    Midi midi;
    EXPECT_EQ(readFromBytes(encodeFile({0, 480, {events}}), midi), "");
    return cleanupMidi(std::move(midi));
}

// The second data byte of each channel event as written.
std::vector<int> velocities(const Midi& midi)
{
    std::vector<int> out;
    for (const TrackModel& track : decodeWritten(midi).Tracks)
        for (const OwnedEvent& event : track)
            if (event.EventType != Metadata)
                out.push_back(event.SecondParam);
    return out;
}

TEST(MaxOutVolume, ScalesNoteOnVelocitiesSoTheLoudestIs127)
{
    struct Case {
        const char* Name;
        std::vector<int> NoteOn; // velocities of note-on events, followed by one note-off of 90
        std::vector<int> Expected;
    };
    const Case cases[] = {
        {"proportional, truncating", {40, 80, 100}, {50, 101, 127, 90}},
        {"already 127", {127, 3, 64}, {127, 3, 64, 90}},
        {"velocity 0 stays 0", {0, 50}, {0, 127, 90}},
        {"all zero", {0, 0}, {0, 0, 90}},
        {"no note-on at all", {}, {90}},
    };
    for (const Case& c : cases) {
        TrackModel events;
        for (int v : c.NoteOn)
            events.push_back(channelEvent(0, MidiOn, 2, 60, static_cast<unsigned>(v)));
        events.push_back(channelEvent(0, MidiOff, 2, 60, 90)); // never touched
        Midi midi = notesMidi(events);
        maxOutVolume(midi);
        EXPECT_EQ(velocities(midi), c.Expected) << c.Name;
    }
}

TEST(ApplyMetadata, ScalesTheTicksPerQuarterInFloatArithmetic)
{
    struct Case {
        std::uint16_t Ticks;
        float Speed;
        std::uint16_t Expected;
    };
    const float huge = std::numeric_limits<float>::max();
    const Case cases[] = {
        {480, 1.0f, 480},
        {480, 1.5f, 720},
        {100, 0.3f, 30},   // the float product is slightly above 30
        {96, 0.333f, 31},  // 31.968 truncated
        {480, 0.7f, 336},  // the float product rounds up to 336
        {480, 2.0f, 960},
        {480, -1.0f, 65056}, // low 16 bits of -480
        {40000, 2.0f, 14464}, // 80000 keeps its low 16 bits
        {0, huge, 0},
        // Beyond the 32-bit range the product saturates before its low 16 bits are kept.
        {480, huge, 0xFFFF},
        {480, -huge, 0x0000},
        {480, 1e30f, 0xFFFF},
    };
    for (const Case& c : cases) {
        Midi midi = notesMidi({});
        midi.TicksPerQuarter = c.Ticks;
        midiChangeMetadata settings;
        settings.speed = c.Speed;
        applyMetadata(midi, settings);
        EXPECT_EQ(midi.TicksPerQuarter, c.Expected) << c.Ticks << " x " << c.Speed;
    }
}

TEST(ApplyMetadata, ScalesNoteOnVelocitiesByVolumeThenChannelFactor)
{
    struct Case {
        const char* Name;
        float Volume;
        float ChannelFactor;
        int Velocity;
        int Expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float huge = std::numeric_limits<float>::max();
    const Case cases[] = {
        {"defaults", 1.0f, 1.0f, 77, 77},
        {"halved, truncating", 0.5f, 1.0f, 101, 50},
        {"0.7", 0.7f, 1.0f, 10, 7},
        {"doubled, clamped", 2.0f, 1.0f, 100, 127},
        {"doubled", 2.0f, 1.0f, 50, 100},
        {"volume first, then channel", 0.7f, 0.7f, 100, 49},
        {"channel factor undoes volume", 0.5f, 2.0f, 101, 101},
        {"velocity 0 stays 0", 3.5f, 1.5f, 0, 0},
        {"negative factor floors at 0", -1.0f, 1.0f, 100, 0},
        {"overflow to infinity is clamped", huge, huge, 100, 127},
        {"infinity times 0 is not a number: 0", huge, 0.0f, 100, 0},
        {"minus infinity", -huge, huge, 100, 0},
        {"infinite factor", inf, 1.0f, 1, 127},
        {"NaN factor", std::nanf(""), 1.0f, 100, 0},
    };
    for (const Case& c : cases) {
        Midi midi = notesMidi({channelEvent(0, MidiOn, 9, 60, static_cast<unsigned>(c.Velocity))});
        midiChangeMetadata settings;
        settings.volume = c.Volume;
        settings.channels[9].volumeChange = c.ChannelFactor;
        applyMetadata(midi, settings);
        EXPECT_EQ(velocities(midi), std::vector<int>{c.Expected}) << c.Name;
    }
}

TEST(ApplyMetadata, ChangesOnlyNoteOnsAndUsesEachEventsChannel)
{
    Midi midi = notesMidi({
        channelEvent(0, MidiOn, 9, 60, 101),
        channelEvent(0, MidiOn, 3, 60, 101),
        channelEvent(0, MidiOff, 3, 60, 101),
        channelEvent(0, ControlChange, 3, 7, 101),
        channelEvent(0, AfterTouch, 3, 60, 101),
    });
    midiChangeMetadata settings;
    settings.volume = 0.5f;
    settings.channels[9].volumeChange = 2.0f;
    applyMetadata(midi, settings);
    EXPECT_EQ(velocities(midi), (std::vector<int>{101, 50, 101, 101, 101}));
    EXPECT_EQ(midi.TicksPerQuarter, 480);
}

} // namespace
