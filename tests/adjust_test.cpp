/*
 * Checks in-place loudness and speed changes to a merged Midi, and the rule that a refused change
 * leaves it as it was. The velocity tests build a one-track Midi, adjust it, then compare second
 * data bytes taken from its written form, so they judge the output rather than the structure in
 * memory. The division cases call the scaling function directly, with a float parsed from the same
 * text that the refusal must quote. Expected values are exact: they depend on float rounding, on
 * truncation and on the order of the multiplications.
 */
#include "merge/merge.h"
#include "adjust/adjust.h"
#include "support.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A format-0 file of one track with these events, read and merged.
Midi notesMidi(const TrackModel& events)
{
    // The division of 480 set here is what the settings tests below expect to find in
    // TicksPerQuarter and in the refusal message.
    return mergedFrom({0, 480, {events}});
}

// The second data byte of each channel event as written.
std::vector<int> velocities(const Midi& midi)
{
    std::vector<int> out;
    // Going through the written bytes brings in meta events such as the end of track, so those are
    // skipped; what remains keeps its written order, which the expected lists rely on.
    for (const TrackModel& track : decodeWritten(midi).Tracks)
        for (const OwnedEvent& event : track)
            if (event.EventType != MetaOrSysEx)
                out.push_back(event.SecondParam);
    return out;
}

// The factor is 127 over the loudest note-on: with a peak of 100, 40 becomes 50.8 and is cut to
// 50. A peak of 0, or no note-on at all, must leave the events as they are.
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
        // At 90 this is louder than the note-ons in the {0, 50} case, so it also shows that
        // note-offs don't count towards the peak: if they did, 50 would become 70 instead of 127.
        events.push_back(channelEvent(0, MidiOff, 2, 60, 90)); // never touched
        Midi midi = notesMidi(events);
        maxOutVolume(midi);
        EXPECT_EQ(velocities(midi), c.Expected) << c.Name;
    }
}

TEST(ScaledDivision, ScalesInFloatArithmeticAndRefusesImpossibleDivisions)
{
    struct Case {
        std::uint16_t Division;
        const char* Speed; // as the settings file gives it
        std::uint16_t Expected;
        const char* Message = ""; // the refusal, or "" for Expected
    };
    // In the frame cases only the low byte scales: 0xE728 holds 0x28, or 40, so 6.375 gives 255
    // and 0xE7FF, while 6.4 gives 256 and is refused. The range has to be checked on the float,
    // before narrowing, because 480 times 3.4e38 overflows to infinity and converting that to an
    // integer is undefined.
    const Case cases[] = {
        {480, "1.5", 720},
        {100, "0.3", 30},  // the float product is slightly above 30
        {96, "0.333", 31}, // 31.968 truncated
        {480, "0.7", 336}, // the float product rounds up to 336
        {480, "2", 960},
        // A speed of exactly 1 keeps every division, even those no speed could make.
        {0, "1", 0},
        {0, "1.00000001", 0}, // rounds to the float 1
        {0xE700, "1.0", 0xE700},
        {0xFFFF, "1", 0xFFFF},
        // Ticks per quarter note: 1 to 32767.
        {1, "32767", 32767},
        {2, "0.5", 1},
        {1, "32768", 0, R"(speed "32768" scales 1 ticks per quarter note outside 1 to 32767)"},
        {2, "0.4", 0, R"(speed "0.4" scales 2 ticks per quarter note outside 1 to 32767)"},
        {192, "200", 0, R"(speed "200" scales 192 ticks per quarter note outside 1 to 32767)"},
        {480, "0.001", 0, R"(speed "0.001" scales 480 ticks per quarter note outside 1 to 32767)"},
        {480, "-1", 0, R"(speed "-1" scales 480 ticks per quarter note outside 1 to 32767)"},
        {480, "-0", 0, R"(speed "-0" scales 480 ticks per quarter note outside 1 to 32767)"},
        {480, "3.4e38", 0, R"(speed "3.4e38" scales 480 ticks per quarter note outside 1 to 32767)"},
        {0, "2", 0, R"(speed "2" scales 0 ticks per quarter note outside 1 to 32767)"},
        // Frames (top bit set): the frame rate byte stays, the ticks per frame scale, 1 to 255.
        {0xE728, "2", 0xE750},
        {0xE728, "6.375", 0xE7FF},
        {0xE728, "0.025", 0xE701},
        {0xE250, "3", 0xE2F0},
        {0xE728, "6.4", 0, R"(speed "6.4" scales 40 ticks per frame outside 1 to 255)"},
        {0xE728, "0.02", 0, R"(speed "0.02" scales 40 ticks per frame outside 1 to 255)"},
        {0xE728, "-2", 0, R"(speed "-2" scales 40 ticks per frame outside 1 to 255)"},
        {0x8000, "2", 0, R"(speed "2" scales 0 ticks per frame outside 1 to 255)"},
    };
    for (const Case& c : cases) {
        // "1.00000001" turns into exactly 1 here, while the original text is still passed on, so
        // that a refusal shows "-0" or "3.4e38" as it was typed.
        const Result<float> speed = parseFloat(c.Speed);
        ASSERT_TRUE(speed.ok()) << c.Speed;
        const Result<std::uint16_t> scaled = scaledDivision(c.Division, speed.value(), c.Speed);
        // An empty message marks a case that must succeed; the ASSERT in either branch comes
        // before error() or value() is read from the result.
        if (*c.Message) {
            ASSERT_FALSE(scaled.ok()) << c.Division << " x " << c.Speed << " gave " << scaled.value();
            EXPECT_EQ(scaled.error().Message, c.Message);
        } else {
            ASSERT_TRUE(scaled.ok()) << c.Division << " x " << c.Speed << ": " << scaled.error().Message;
            EXPECT_EQ(scaled.value(), c.Expected) << c.Division << " x " << c.Speed;
        }
    }
    // Not a number, which no settings file gives, is refused as well.
    EXPECT_FALSE(scaledDivision(480, std::nanf(""), "nan").ok());
}

// The volume of 0.5 would turn 100 into 50, so a velocity still at 100 shows that the speed is
// refused before any event is changed. The speed fails because 480 times 100 is 48000, above
// 32767.
TEST(ApplyMetadata, ARefusedSpeedChangesNothing)
{
    Midi midi = notesMidi({channelEvent(0, MidiOn, 9, 60, 100)});
    Settings settings;
    settings.volume = 0.5f;
    settings.speed = 100.0f;
    settings.speedText = "100";
    const Status failed = applySettings(midi, settings);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->Message, R"(speed "100" scales 480 ticks per quarter note outside 1 to 32767)");
    EXPECT_EQ(midi.TicksPerQuarter, 480);
    EXPECT_EQ(velocities(midi), std::vector<int>{100});
}

// The product stays a float until the end: 101 at 0.5 and then 2 gives 50.5 and 101, where
// truncating in between would give 100. Order counts too: 100 times 0.7f rounds to 70 and then to
// 49, but multiplying the two factors first would end just below 49 and truncate to 48.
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
    // Times a velocity of 100 this overflows to infinity, which a channel factor of 0 then turns
    // into NaN; the result must still be a valid data byte, so NaN gives 0 and infinity 127.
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
        Settings settings;
        settings.volume = c.Volume;
        // The index has to match channel 9 of the event above, or the factor would have no effect
        // on it.
        settings.channels[9].volumeChange = c.ChannelFactor;
        ASSERT_EQ(applySettings(midi, settings), std::nullopt) << c.Name;
        EXPECT_EQ(velocities(midi), std::vector<int>{c.Expected}) << c.Name;
    }
}

// With volume 0.5, the note-on on channel 9 gets its factor of 2 and returns to 101, while the one
// on channel 3 has no factor of its own and drops to 50. The other three share channel 3 and the
// value 101, so a change to the wrong event type would show as 50.
TEST(ApplyMetadata, ChangesOnlyNoteOnsAndUsesEachEventsChannel)
{
    Midi midi = notesMidi({
        channelEvent(0, MidiOn, 9, 60, 101),
        channelEvent(0, MidiOn, 3, 60, 101),
        channelEvent(0, MidiOff, 3, 60, 101),
        channelEvent(0, ControlChange, 3, 7, 101),
        channelEvent(0, AfterTouch, 3, 60, 101),
    });
    Settings settings;
    settings.volume = 0.5f;
    settings.channels[9].volumeChange = 2.0f;
    ASSERT_EQ(applySettings(midi, settings), std::nullopt);
    EXPECT_EQ(velocities(midi), (std::vector<int>{101, 50, 101, 101, 101}));
    // The speed was left at its default, which must not alter the division.
    EXPECT_EQ(midi.TicksPerQuarter, 480);
}

} // namespace
