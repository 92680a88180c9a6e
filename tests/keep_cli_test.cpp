// --keep end to end: the built program on real files and on small fixtures.
#include "compare.h"
#include "merge/merge.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Ends each expected error text in the list test below, so both the spelling and the order of the
// choices are checked there.
const std::string KeepChoices = "lyrics, text, karaoke, markers, signatures, names, sysex, end, all";

// A decoding error is recorded with EXPECT, which does not stop the test: the caller still gets
// whatever the model holds by then.
MidiModel decodedFile(const fs::path& path)
{
    MidiModel model;
    EXPECT_EQ(decodeFile(readFile(path), model), "") << path;
    return model;
}

// Copies the matches in their original order, which the callers need because they compare whole
// sequences with ==.
TrackModel eventsWhere(const TrackModel& events, const std::function<bool(const OwnedEvent&)>& wanted)
{
    TrackModel chosen;
    std::copy_if(events.begin(), events.end(), std::back_inserter(chosen), wanted);
    return chosen;
}

// Meta and SysEx events share one EventType, so Channel has to be tested as well before FirstParam
// can be read as a meta type.
bool isTextOrLyric(const OwnedEvent& event)
{
    return event.EventType == MetaOrSysEx && event.Channel == MetaChannel &&
           (event.FirstParam == MetaText || event.FirstParam == MetaLyric);
}

// The other half of the split on Channel: whatever shares the type but is not meta. For these
// events Channel holds the low four bits of the status byte, as the SysEx test uses it.
bool isSysExOrEscape(const OwnedEvent& event)
{
    return event.EventType == MetaOrSysEx && event.Channel != MetaChannel;
}

// Each test gets a fresh fixture. Dir must stay declared before Out, because members are
// initialized in declaration order and Out is built from Dir.
struct KeepCliTest : testing::Test {
    ScratchDir Dir;
    fs::path Out = Dir / "out.mid";

    // Runs the program with the options after the two file names and returns the decoded result.
    // Every call writes the same Out, so a test that needs the raw bytes must read them before
    // converting again. Stderr must be empty, so runs that should warn or fail call runMidi0
    // directly.
    MidiModel convert(const fs::path& in, std::vector<std::string> options)
    {
        std::vector<std::string> args = {in.string(), Out.string()};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult run = runMidi0(args, Dir.Path);
        EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
        EXPECT_EQ(run.Stderr, "");
        return decodedFile(Out);
    }
};

TEST_F(KeepCliTest, KaraokeKeepsEveryTextEventOfAKarFileAtItsTime)
{
    const fs::path kar = examplePath("mma__twinkle-kar.kar.mid");
    const MidiModel input = decodedFile(kar);
    const MidiModel output = convert(kar, {"--keep", "karaoke"});
    // ASSERT rather than EXPECT, because Tracks[0] is indexed further down.
    ASSERT_EQ(output.Tracks.size(), 1u);
    // The whole file is the reference conversion, words in merge order among the notes.
    EXPECT_EQ(output, referenceConversion(input, keepListOf("karaoke")));
    // Builds the expected words independently of the reference conversion: collected track by
    // track, then sorted by time.
    TrackModel inputWords;
    for (const TrackModel& track : input.Tracks) {
        const TrackModel words = eventsWhere(track, isTextOrLyric);
        inputWords.insert(inputWords.end(), words.begin(), words.end());
    }
    // The sort must be stable: for words at the same time, those of the earlier track stay first,
    // and words within one track keep their order.
    std::stable_sort(inputWords.begin(), inputWords.end(),
                     [](const OwnedEvent& a, const OwnedEvent& b) { return a.AbsoluteTime < b.AbsoluteTime; });
    const TrackModel outputWords = eventsWhere(output.Tracks[0], isTextOrLyric);
    // The fixed count keeps the next comparison from passing on two empty lists.
    EXPECT_EQ(outputWords.size(), 90u);
    EXPECT_EQ(outputWords, inputWords);
    // Without --keep they are all gone, as always.
    EXPECT_TRUE(eventsWhere(convert(kar, {}).Tracks[0], isTextOrLyric).empty());
}

TEST_F(KeepCliTest, SysexKeepsAGsOrXgSetupByteForByte)
{
    for (const char* name : {"test-sysex-gs-40-1x-4x-scale-tuning.mid", "test-sysex-gs-40-1x-15-drum-part-change.mid",
                             "test-xg-doggy-40-00-30.mid", "test-all-gs-sounds.mid"}) {
        const fs::path in = testDataPath("test-midi-files/" + std::string(name));
        const MidiModel input = decodedFile(in);
        const MidiModel output = convert(in, {"--keep", "sysex"});
        ASSERT_EQ(output.Tracks.size(), 1u) << name;
        EXPECT_EQ(output, referenceConversion(input, keepListOf("sysex"))) << name;
        const TrackModel setup = eventsWhere(output.Tracks[0], isSysExOrEscape);
        // Without this check, a conversion that dropped every message would skip the loop below
        // and its byte comparisons.
        EXPECT_FALSE(setup.empty()) << name;
        // Each message as the file holds it: status, its length, its payload.
        const Bytes written = readFile(Out);
        for (const OwnedEvent& message : setup) {
            // The status byte is rebuilt from Channel: 0 gives F0, 7 gives F7. The payload is what
            // follows the length.
            const Bytes spelled = cat({{static_cast<std::uint8_t>(0xF0 | message.Channel)},
                                       varInt(message.Payload.size()), message.Payload});
            // The search accepts a match anywhere in the file, so it proves the encoding alone;
            // order and time are covered by the comparison with the reference.
            EXPECT_NE(std::search(written.begin(), written.end(), spelled.begin(), spelled.end()), written.end())
                << name;
        }
    }
}

TEST_F(KeepCliTest, ALongSysExTakesALengthOfTwoBytesInAndOut)
{
    // A GS setup of 137 bytes: its length is 81 09. Read as one byte, the
    // rest of the track was misread and the tempo change came out elsewhere.
    Bytes gs(137, 0x10);
    // The closing F7 counts as part of the payload: 136 bytes of 10 plus this one make 137, and
    // 137 = 1 * 128 + 9 is written 81 09.
    gs.back() = 0xF7;
    // The delta 87 40 is 7 * 128 + 64 = 960.
    const Bytes in = cat({header(0, 1, 480),
                          trackChunk(cat({{0x00, 0xF0, 0x81, 0x09}, gs,       // the setup
                                          {0x00, 0x90, 0x3C, 0x40},          // a note
                                          {0x87, 0x40, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, // tempo at 960
                                          {0x00, 0xFF, 0x2F, 0x00}}))});
    writeFile(Dir / "in.mid", in);
    // The same track without the setup. The SysEx stands at time 0 with the note right after it at
    // delta 0, so dropping it changes no delta.
    const Bytes tail = {0x00, 0x90, 0x3C, 0x40, 0x87, 0x40, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00};
    convert(Dir / "in.mid", {});
    EXPECT_EQ(readFile(Out), cat({header(0, 1, 480), trackChunk(tail)}));
    convert(Dir / "in.mid", {"--keep", "sysex"});
    EXPECT_EQ(readFile(Out), in); // the writer's own form, byte for byte
}

TEST_F(KeepCliTest, EndKeepsTheTrailingSilence)
{
    // A bar of silence after the last note, up to the track's own end at 960.
    const fs::path in = Dir / "loop.mid";
    // The two tracks end at different times: 87 40 is 960 in the first, while 60 and then 83 60
    // give 96 + 480 = 576 in the second.
    writeFile(in, cat({header(1, 2, 96),
                       trackChunk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tempo
                                   0x87, 0x40, 0xFF, 0x2F, 0x00}),           // end at 960
                       trackChunk({0x00, 0x90, 0x3C, 0x40,                    // note on
                                   0x60, 0x80, 0x3C, 0x00,                    // note off at 96
                                   0x83, 0x60, 0xFF, 0x2F, 0x00})}));        // end at 576
    // Held by value: the model returned by convert is gone after this statement, and a reference
    // into it would dangle.
    const TrackModel plain = convert(in, {}).Tracks.at(0);
    // Without "end" the track closes at its last remaining event, the note off at 96.
    EXPECT_EQ(plain.back(), endOfTrack(96));
    const TrackModel kept = convert(in, {"--keep", "end"}).Tracks.at(0);
    // The later of the two input ends, 960 rather than 576, although the notes are in the other
    // track.
    EXPECT_EQ(kept.back(), endOfTrack(960));
    // Both input tracks bring an end marker, and the merged track may hold just one.
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), isEndOfTrack), 1);
    // Apart from the final marker, keeping the end must change nothing.
    EXPECT_EQ(TrackModel(kept.begin(), kept.end() - 1), TrackModel(plain.begin(), plain.end() - 1));
}

TEST_F(KeepCliTest, TheAdjustmentFollowsTheListAndChangesNoteOnsOnly)
{
    const fs::path kar = examplePath("mma__twinkle-kar.kar.mid");
    writeFile(Dir / "tune.txt", std::string("speed=2\nvolume=0.5\n"));
    struct Case {
        std::vector<std::string> Adjustment;
    };
    // Both kinds of adjustment go through the same comparison of three runs: adjustment alone,
    // both options, and --keep alone.
    for (const Case& c : {Case{{"--max"}}, Case{{"--metadata", (Dir / "tune.txt").string()}}}) {
        const MidiModel adjustedOnly = convert(kar, c.Adjustment);
        std::vector<std::string> withKeep = {"--keep", "karaoke"};
        withKeep.insert(withKeep.end(), c.Adjustment.begin(), c.Adjustment.end());
        const MidiModel both = convert(kar, withKeep);
        const MidiModel keptOnly = convert(kar, {"--keep", "karaoke"});
        // Division lies outside the tracks, so the event comparisons below would not notice a
        // difference in it.
        EXPECT_EQ(both.Division, adjustedOnly.Division) << c.Adjustment[0];
        // The notes are those of the adjustment alone, the words those of --keep alone.
        const auto notWords = [](const OwnedEvent& event) { return !isTextOrLyric(event) && !isEndOfTrack(event); };
        // End markers are left out because a word after the last note can move the end of the
        // track.
        EXPECT_EQ(eventsWhere(both.Tracks.at(0), notWords), eventsWhere(adjustedOnly.Tracks.at(0), notWords))
            << c.Adjustment[0];
        // Comparing whole events also shows that the adjustment leaves the time of each word
        // alone.
        EXPECT_EQ(eventsWhere(both.Tracks.at(0), isTextOrLyric), eventsWhere(keptOnly.Tracks.at(0), isTextOrLyric))
            << c.Adjustment[0];
    }
}

TEST_F(KeepCliTest, AMissingOrUnknownListStopsBeforeTheInputIsOpened)
{
    struct Case {
        std::vector<std::string> Options;
        std::string Message;
    };
    // The first bad item is the one reported: "text,Lyrics,x" names Lyrics, not x, and shows that
    // case matters. An empty item is an error too, whether between commas or as the whole list. In
    // the last case the escape byte 1B must come out as the four characters \x1b, so that it
    // cannot act on a terminal.
    const Case cases[] = {
        {{"--keep"}, "--keep needs a list: " + KeepChoices},
        {{"--keep", "bogus"}, "unknown --keep item \"bogus\"; choose from " + KeepChoices},
        {{"--keep", "lyrics,,text"}, "unknown --keep item \"\"; choose from " + KeepChoices},
        {{"--keep", ""}, "unknown --keep item \"\"; choose from " + KeepChoices},
        {{"--keep", "text,Lyrics,x", "--max"}, "unknown --keep item \"Lyrics\"; choose from " + KeepChoices},
        {{"--keep", "end,\x1b[31m"}, "unknown --keep item \"\\x1b[31m\"; choose from " + KeepChoices},
    };
    // Existing content at the output path, which must survive each failed run unchanged.
    writeFile(Out, Bytes{'o', 'l', 'd'});
    for (const Case& c : cases) {
        // The input does not exist: the list is checked first.
        std::vector<std::string> args = {"missing.mid", Out.string()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const RunResult run = runMidi0(args, Dir.Path);
        EXPECT_EQ(run.ExitStatus, 1);
        EXPECT_EQ(run.Stdout, "");
        // The message is what proves the order of the checks, since it complains about the list
        // and not about the absent input.
        EXPECT_TRUE(isLogLine(run.Stderr, c.Message)) << run.Stderr;
        EXPECT_EQ(readFile(Out), (Bytes{'o', 'l', 'd'}));
    }
}

TEST_F(KeepCliTest, AKeepElsewhereIsIgnoredWithOneWarning)
{
    const fs::path in = examplePath("mma__twinkle-kar.kar.mid");
    const std::string misplaced = "warning: --keep must come right after the two file names; ignored";
    struct Case {
        std::vector<std::string> Options;
        std::vector<std::string> Warnings;
        std::vector<std::string> SameAs; // the options whose output it gives
    };
    // Two misplaced --keep still give one warning, and a trailing one without a list is no error
    // here. With "--keep text --keep lyrics" the first stays in force, so the output is that of
    // text alone. In the last case the unknown option is reported before the misplaced one, and
    // the result is a plain conversion.
    const Case cases[] = {
        {{"--max", "--keep", "karaoke"}, {misplaced}, {"--max"}},
        {{"--max", "--keep", "karaoke", "--keep"}, {misplaced}, {"--max"}},
        // In the adjustment's place it draws this warning instead of the unknown-option one.
        {{"--keep", "text", "--keep", "lyrics"}, {misplaced}, {"--keep", "text"}},
        {{"--bogus", "--keep"}, {"warning: unknown option \"--bogus\" ignored (options: --max, --metadata FILE)", misplaced},
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {in.string(), Out.string()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const RunResult run = runMidi0(args, Dir.Path);
        EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
        EXPECT_TRUE(isLogLines(run.Stderr, c.Warnings)) << run.Stderr;
        const Bytes got = readFile(Out);
        // A path of its own, so that the comparison run does not write over Out.
        const fs::path expected = Dir / "expected.mid";
        std::vector<std::string> plainArgs = {in.string(), expected.string()};
        plainArgs.insert(plainArgs.end(), c.SameAs.begin(), c.SameAs.end());
        // ASSERT, because expected.mid is reused by every case: after a failed run the comparison
        // could read the file left by the case before.
        ASSERT_EQ(runMidi0(plainArgs, Dir.Path).ExitStatus, 0);
        EXPECT_EQ(got, readFile(expected)) << c.Options[0];
    }
}

} // namespace
