#include "adjust/adjust.h"
#include "support.h"
#include "base/text.h"

#include <midi0.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// The defaults are what an empty text must give, so a row names just the leading fields it cares
// about: {0.5f} means volume 0.5, speed 1 and channel 0 still at 1.
struct Expected {
    float Volume = 1.0f;
    float Speed = 1.0f;
    int Channel = 0; // the one channel whose factor is checked
    float ChannelFactor = 1.0f;
};

struct MetadataCase {
    const char* Name;
    std::string Content;
    Expected Want;
};

TEST(ReadMetadata, ReadsSettingsLineByLine)
{
    const MetadataCase cases[] = {
        {"empty file", "", {}},
        {"the example", "volume = 0.8\nspeed=1.25\nchannelVolume9 = 0.5\n", {0.8f, 1.25f, 9, 0.5f}},
        {"CR LF endings", "volume=0.5\r\nspeed=2\r\n", {0.5f, 2.0f}},
        {"no final newline", "speed=3", {1.0f, 3.0f}},
        {"a byte-order mark at the very start is skipped", "\xEF\xBB\xBFvolume=0.5\nspeed=2", {0.5f, 2.0f}},
        {"a byte-order mark elsewhere is part of the key", "volume=0.5\n\xEF\xBB\xBFspeed=2", {0.5f}},
        {"only one byte-order mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBFvolume=0.5\n", {}},
        {"later key wins", "speed=3\nspeed=2\n", {1.0f, 2.0f}},
        {"invalid value replaced before parsing", "volume=loud\nvolume=0.5\n", {0.5f}},
        {"invalid value under an unknown key", "tempo=fast\nVolume=oops\n", {}},
        {"keys match with case", "Volume=0.5\nSPEED=2\n", {}},
        {"channel 16 does not exist", "channelVolume16=0.5\n", {}},
        {"channels count from 0", "channelVolume0=0.25\n", {1.0f, 1.0f, 0, 0.25f}},
        {"leading zeros are another key", "channelVolume09=0.25\n", {1.0f, 1.0f, 9, 1.0f}},
        {"lines without = are ignored", "# settings\nspeed 3\nspeed=1.5\n", {1.0f, 1.5f}},
        {"a comment sign before = makes another key", "#volume=0.1\n", {}},
        {"empty key", "=5\n", {}},
        {"Unicode white space around key and value",
         "\xE3\x80\x80volume\xC2\xA0=\t\xE2\x80\x83 0.5\xC2\x85\n", {0.5f}},
        {"too small becomes 0", "volume=1e-50\n", {0.0f}},
        {"subnormal", "volume=1e-45\n", {1e-45f}},
        {"decimal forms", "volume=.5\nspeed=+2.\nchannelVolume1=-1.5e-1\n", {0.5f, 2.0f, 1, -0.15f}},
        {"rounded to the nearest float", "speed=0.7000000000000001\n", {1.0f, 0.7f}},
    };
    for (const MetadataCase& c : cases) {
        Result<Settings> read = readSettings(c.Content);
        ASSERT_TRUE(read.ok()) << c.Name << ": " << read.error().Message;
        const Settings& m = read.value();
        EXPECT_EQ(m.volume, c.Want.Volume) << c.Name;
        EXPECT_EQ(m.speed, c.Want.Speed) << c.Name;
        EXPECT_EQ(m.channels[c.Want.Channel].volumeChange, c.Want.ChannelFactor) << c.Name;
        for (int ch = 0; ch < 16; ++ch) {
            if (ch != c.Want.Channel) {
                EXPECT_EQ(m.channels[ch].volumeChange, 1.0f) << c.Name << " channel " << ch;
            }
        }
    }
}

TEST(ReadMetadata, ReportsTheFirstInvalidValueInReadingOrder)
{
    struct Case {
        const char* Name;
        std::string Content;
        const char* Message;
    };
    const Case cases[] = {
        {"empty value", "volume=\n", R"(parseFloat: parsing "": invalid syntax)"},
        {"everything after the first =", "volume=1=2\n", R"(parseFloat: parsing "1=2": invalid syntax)"},
        {"out of range", "volume=1e39\n", R"(parseFloat: parsing "1e39": value out of range)"},
        {"negative out of range", "speed=-4e38\n", R"(parseFloat: parsing "-4e38": value out of range)"},
        {"speed before channel 3", "channelVolume3=x\nspeed=y\n", R"(parseFloat: parsing "y": invalid syntax)"},
        {"volume before speed", "speed=y\nvolume=z\n", R"(parseFloat: parsing "z": invalid syntax)"},
        {"channel 2 before channel 10", "channelVolume10=b\nchannelVolume2=a\n",
         R"(parseFloat: parsing "a": invalid syntax)"},
        {"hexadecimal", "volume=0x1p3\n", R"(parseFloat: parsing "0x1p3": invalid syntax)"},
        {"infinity", "volume=inf\n", R"(parseFloat: parsing "inf": invalid syntax)"},
        {"not a number", "volume=NaN\n", R"(parseFloat: parsing "NaN": invalid syntax)"},
        {"underscores", "volume=1_000\n", R"(parseFloat: parsing "1_000": invalid syntax)"},
        {"a lone point", "volume=.\n", R"(parseFloat: parsing ".": invalid syntax)"},
        {"exponent without digits", "volume=1e\n", R"(parseFloat: parsing "1e": invalid syntax)"},
        {"a byte-order mark is not white space", "volume=\xEF\xBB\xBF" "1\n",
         "parseFloat: parsing \"\xEF\xBB\xBF" "1\": invalid syntax"},
        {"terminal controls are escaped", "volume=\x1b[31m\t\"\\\xC2\x9B\xFF\n",
         R"(parseFloat: parsing "\x1b[31m\t\"\\\u009b\xff": invalid syntax)"},
    };
    for (const Case& c : cases) {
        Result<Settings> read = readSettings(c.Content);
        ASSERT_FALSE(read.ok()) << c.Name;
        EXPECT_EQ(read.error().Message, c.Message) << c.Name;
    }
}

TEST(ReadMetadata, WarnsAboutEachUnknownKeyInLineOrder)
{
    struct Case {
        const char* Name;
        std::string Content;
        std::vector<std::string> Warnings;
    };
    const Case cases[] = {
        {"all 18 keys are known",
         "volume=1\nspeed=1\nchannelVolume0=1\nchannelVolume9=1\nchannelVolume15=1\n", {}},
        {"lines without = are comments", "# comment\n\n# speed 2\nloud\n", {}},
        {"unless they start with a key", "# comment\nspeed 2\n  volume:0.5\t\nchannelVolume10 1\nVolume 2\n",
         {R"(warning: settings line 2: "speed 2" has no "="; ignored)",
          R"(warning: settings line 3: "volume:0.5" has no "="; ignored)",
          R"(warning: settings line 4: "channelVolume10 1" has no "="; ignored)"}},
        {"line numbers count from 1, every line counted",
         "Volume=2\n# comment\n\nchannelVolume16 = 1\r\nspeed=2\nchannelVolume09=1\n",
         {R"(warning: settings line 1: unknown key "Volume" ignored)",
          R"(warning: settings line 4: unknown key "channelVolume16" ignored)",
          R"(warning: settings line 6: unknown key "channelVolume09" ignored)"}},
        {"every occurrence warns", "tempo=1\ntempo=2\n",
         {R"(warning: settings line 1: unknown key "tempo" ignored)",
          R"(warning: settings line 2: unknown key "tempo" ignored)"}},
        {"trimmed, empty, escaped", " \t=1\n\x1b[2J \"\\\xFF=2\n",
         {R"(warning: settings line 1: unknown key "" ignored)",
          R"(warning: settings line 2: unknown key "\x1b[2J \"\\\xff" ignored)"}},
        {"a leading byte-order mark is no part of line 1", "\xEF\xBB\xBFvolume=1\nx=1",
         {R"(warning: settings line 2: unknown key "x" ignored)"}},
        {"a byte-order mark later is part of its key", "volume=1\n\xEF\xBB\xBFspeed=2\n",
         {"warning: settings line 2: unknown key \"\xEF\xBB\xBFspeed\" ignored"}},
        {"an unknown key's bad value is not checked", "#volume=loud\n",
         {R"(warning: settings line 1: unknown key "#volume" ignored)"}},
    };
    for (const Case& c : cases) {
        Result<Settings> read = readSettings(c.Content);
        ASSERT_TRUE(read.ok()) << c.Name << ": " << read.error().Message;
        EXPECT_EQ(read.value().warnings, c.Warnings) << c.Name;
    }
}

TEST(ReadMetadata, KeepsTheSpeedAsWrittenForItsMessage)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"speed =\t 200 \r\n", "200"},
        {"speed=3\nspeed= 1e2\n", "1e2"},
        {"\xEF\xBB\xBFspeed=+2.50\n", "+2.50"},
    };
    for (const auto& [content, text] : cases) {
        Result<Settings> read = readSettings(content);
        ASSERT_TRUE(read.ok()) << content;
        EXPECT_EQ(read.value().speedText, text) << content;
    }
}

// The library gives the command line's warnings and refusals.
TEST(LibrarySettings, ReportsWarningsAndRefusesImpossibleSpeeds)
{
    // One track holding just an end-of-track event is enough here. The division 192 comes back in
    // the refusal below, so the two must change together.
    const Bytes file = cat({header(0, 1, 192), trackChunk({0x00, 0xFF, 0x2F, 0x00})});
    midi0::Options options;
    options.adjustment = midi0::Adjustment::Settings;
    options.settings = "Speed=2\nvolume=1\nfoo = 1\n";
    midi0::Result<midi0::Converted> converted = midi0::convert(file, options);
    ASSERT_TRUE(converted.ok()) << converted.error().Message;
    EXPECT_EQ(converted.value().report.warnings,
              (std::vector<std::string>{R"(warning: settings line 1: unknown key "Speed" ignored)",
                                        R"(warning: settings line 3: unknown key "foo" ignored)"}));

    // 200 is a well-formed number, so parsing accepts it; it is refused in combination with the
    // file's division. The message quotes the speed without the spaces around it.
    options.settings = "foo=1\nspeed = 200\n";
    converted = midi0::convert(file, options);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().Message, R"(speed "200" scales 192 ticks per quarter note outside 1 to 32767)");
}

TEST(TrimSpace, DecodesUtf8AndLeavesInvalidSequences)
{
    struct Case {
        std::string In;
        std::string Out;
    };
    // Trimming has to decode whole sequences: U+200B (E2 80 8B) shares its first two bytes with
    // U+2028 (E2 80 A8), yet it must stay while the other goes. C0 A0 would decode to U+0020 if
    // overlong forms were accepted. White space inside the text, as in "x y", is kept.
    const Case cases[] = {
        {" \t\v\f\r\nx y\n", "x y"},
        {"\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "x"}, // U+1680, U+2028, U+202F, U+205F
        {"\xC2x\xC2", "\xC2x\xC2"},           // truncated sequences are not white space
        {"\xC0\xA0x", "\xC0\xA0x"},           // an overlong space is not white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // U+200B zero width space has no White_Space property
        {"  ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimSpace(c.In), c.Out) << c.In;
}

} // namespace
