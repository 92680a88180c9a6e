// What --keep keeps, at the level of the core: the list's items, the kinds
// each one lets through the merge, how they are written, and where the end of
// track goes.
#include "adjust/adjust.h"
#include "merge/merge.h"
#include "support.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

// The tail an unknown-item message must carry after the quoted name. The message of
// missingKeepList below repeats the same names in the same order, so a new item has to go into
// both texts.
const std::string Choices = "; choose from lyrics, text, karaoke, markers, signatures, names, sysex, end, all";

// Names the set flags in the order of KeepItems, not in the order the list gave them, so
// "sysex,karaoke,end" comes back as "lyrics text sysex end". Shorthands have no name of their own
// here: karaoke shows up as the two flags it sets.
std::string flags(const KeepList& keep)
{
    std::string out;
    // Flag points to a member of KeepList, so an item added to KeepItems is looked at here without
    // a change to the loop.
    for (const KeepItem& item : KeepItems)
        if (keep.*item.Flag)
            out += out.empty() ? item.Name : std::string(" ") + item.Name;
    return out;
}

TEST(ParseKeepList, SetsTheItemsOfTheList)
{
    // Left is the list as given, right the flags it must set. Repeats are harmless, and items
    // named beside all add nothing to it.
    const std::pair<const char*, const char*> cases[] = {
        {"lyrics", "lyrics"},
        {"text", "text"},
        {"karaoke", "lyrics text"},
        {"markers", "markers"},
        {"signatures", "signatures"},
        {"names", "names"},
        {"sysex", "sysex"},
        {"end", "end"},
        {"all", "lyrics text markers signatures names sysex end"},
        {"lyrics,lyrics", "lyrics"},
        {"sysex,karaoke,end", "lyrics text sysex end"},
        {"end,all,names", "lyrics text markers signatures names sysex end"},
    };
    for (const auto& [list, expected] : cases) {
        // The ASSERT on the result has to come before value(). The error's message is only fetched
        // when that ASSERT fails, which is the one case where there is an error to read.
        Result<KeepList> keep = parseKeepList(list);
        ASSERT_TRUE(keep.ok()) << list << ": " << keep.error().Message;
        EXPECT_EQ(flags(keep.value()), expected) << list;
    }
}

TEST(ParseKeepList, NamesTheFirstUnknownItemEscaped)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"bogus", R"("bogus")"},
        {"", R"("")"},
        {"lyrics,,", R"("")"},
        {"lyrics,", R"("")"},
        {",lyrics", R"("")"},
        {"lyrics,bogus,worse", R"("bogus")"},
        {"Lyrics", R"("Lyrics")"},
        {"lyrics sysex", R"("lyrics sysex")"},
        {"lyrics, sysex", R"(" sysex")"},
        {"ly\x1b[31mrics", R"("ly\x1b[31mrics")"},
        {"a\"b\\c\td\n", R"("a\"b\\c\td\n")"},
        {"ly\0rics"s, R"("ly\x00rics")"},
        {"\xC2\x9B\xFF", R"("\u009b\xff")"},
    };
    for (const auto& [list, quoted] : cases) {
        Result<KeepList> keep = parseKeepList(list);
        ASSERT_FALSE(keep.ok()) << quoted;
        // Comparing the whole message also shows that the parse stops at the first bad item: for
        // "lyrics,bogus,worse" nothing about worse may follow.
        EXPECT_EQ(keep.error().Message, "unknown --keep item " + quoted + Choices);
    }
    // Having no list at all is another error than an empty list, which is refused above as the
    // unknown item "".
    EXPECT_EQ(missingKeepList().Message,
              "--keep needs a list: lyrics, text, karaoke, markers, signatures, names, sysex, end, all");
}

// Status and type (or, for sysex and escape, just the status) of a class-15 event.
using Kind = std::pair<unsigned, unsigned>;
// The 0 is a filler, as these events have no type byte. It can't clash with a meta event of type
// 0, whose first number is 0xFF.
constexpr Kind SysExKind = {0xF0, 0};
constexpr Kind EscapeKind = {0xF7, 0};

// Expects an event whose EventType is MetaOrSysEx. For sysex and escape the Channel is the low
// half of the status byte, so 7 gives 0xF7, which is EscapeKind. For a meta event the type is held
// in FirstParam.
Kind kindOf(const OwnedEvent& event)
{
    if (event.Channel != MetaChannel)
        return {0xF0u | event.Channel, 0};
    return {0xFF, event.FirstParam};
}

// The payload starts after the 0xF0 status, which the event's Channel stands for, and includes the
// closing 0xF7. The length byte isn't part of it either: the encoder puts that in.
const Bytes GsReset = {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};

// Every kind of event in three tracks, with ties at equal times within and
// across tracks, and the last end of track well after the last note.
const MidiModel EveryKind = {1, 480, {
    {
        metaEvent(0, MetaSequenceNumber, {0, 1}),
        metaEvent(0, MetaCopyright, {'(', 'c', ')'}),
        metaEvent(0, MetaTrack, {'S', 'o', 'n', 'g'}),
        metaEvent(0, MetaTime, {4, 2, 24, 8}),
        metaEvent(0, MetaKey, {0xFD, 0}),
        metaEvent(0, MetaTempo, {0x07, 0xA1, 0x20}),
        metaEvent(0, MetaText, {'@', 'K', 'M', 'I', 'D', 'I'}),
        sysExEvent(0, SysExChannel, GsReset),
        metaEvent(0, 0x54, {0x60, 0, 0, 0, 0}), // SMPTE offset
        metaEvent(240, MetaMarker, {'V', '1'}),
        metaEvent(240, MetaCue, {'g', 'o'}),
        metaEvent(240, MetaSeqInfo, {0x43, 0x7B, 0x01}),
        metaEvent(480, MetaLyric, {'l', 'a'}),
        metaEvent(480, MetaTempo, {0x07, 0xA1, 0x21}),
        endOfTrack(1920),
    },
    {
        metaEvent(0, MetaTrack, {'P', 'i', 'a', 'n', 'o'}),
        metaEvent(0, MetaInstrument, {'G', 'P'}),
        metaEvent(0, 0x20, {0}), // channel prefix
        channelEvent(0, ProgramChange, 0, 1),
        channelEvent(0, MidiOn, 0, 60, 80),
        // A note-on on either side of a lyric: after it the status comes again.
        channelEvent(240, MidiOn, 0, 62, 90),
        metaEvent(240, MetaLyric, {'T', 'w', 'i', 'n'}),
        channelEvent(240, MidiOn, 0, 64, 100),
        sysExEvent(480, EscapeChannel, {0xF3, 0x01}),
        metaEvent(480, MetaText, {'/', 'k', 'l', 'e'}),
        channelEvent(480, MidiOff, 0, 60, 0),
        channelEvent(480, MidiOff, 0, 62, 0),
        channelEvent(960, MidiOff, 0, 64, 0),
        endOfTrack(960),
    },
    {
        sysExEvent(240, SysExChannel, {0x7E, 0x7F, 0x09, 0x01, 0xF7}),
        channelEvent(240, MidiOn, 9, 36, 70),
        channelEvent(240, ControlChange, 9, 7, 127),
        metaEvent(480, MetaKey, {0x00, 0x01}),
        metaEvent(480, MetaMarker, {'C'}),
        channelEvent(480, PitchWheel, 9, 0, 0x40),
        channelEvent(720, ChannelAfterTouch, 9, 10),
        channelEvent(900, MidiOff, 9, 36, 0),
        endOfTrack(1000),
    },
}};

// One --keep list and what the merge of EveryKind must give for it.
struct KeepCase {
    const char* List;
    std::set<Kind> Kinds; // of the kept class-15 events other than tempo
    // In ticks. Without end it is 960, the time of the last note-off; with end it is 1920, the
    // latest end of track in the input.
    std::uint32_t EndTime;
};

// Sequence number, SMPTE offset, sequencer info and channel prefix are in the input but in no row,
// so not even all may let them through. The end item adds no kind; it only moves EndTime.
const KeepCase KeepCases[] = {
    {"", {}, 960}, // no --keep: what the conversion always kept
    {"lyrics", {{0xFF, MetaLyric}}, 960},
    {"text", {{0xFF, MetaText}}, 960},
    {"karaoke", {{0xFF, MetaLyric}, {0xFF, MetaText}}, 960},
    {"markers", {{0xFF, MetaMarker}, {0xFF, MetaCue}}, 960},
    {"signatures", {{0xFF, MetaTime}, {0xFF, MetaKey}}, 960},
    {"names", {{0xFF, MetaCopyright}, {0xFF, MetaTrack}, {0xFF, MetaInstrument}}, 960},
    {"sysex", {SysExKind, EscapeKind}, 960},
    {"end", {}, 1920},
    {"all",
     {{0xFF, MetaLyric}, {0xFF, MetaText}, {0xFF, MetaMarker}, {0xFF, MetaCue}, {0xFF, MetaTime}, {0xFF, MetaKey},
      {0xFF, MetaCopyright}, {0xFF, MetaTrack}, {0xFF, MetaInstrument}, SysExKind, EscapeKind},
     1920},
    {"markers,sysex,end,markers", {{0xFF, MetaMarker}, {0xFF, MetaCue}, SysExKind, EscapeKind}, 1920},
};

// Checks each list in several ways: the set of kinds and the counts catch a wrong filter,
// referenceMerge catches a wrong order, and the encoded file catches wrong bytes.
TEST(Keep, EachItemKeepsExactlyItsKindsInMergeOrder)
{
    for (const KeepCase& c : KeepCases) {
        SCOPED_TRACE(std::string("--keep ") + c.List);
        const KeepList keep = keepListOf(c.List);
        const Midi merged = mergedFrom(EveryKind, keep);
        const TrackModel events = mergedEvents(merged);

        std::set<Kind> kinds;
        size_t channelEvents = 0;
        size_t tempos = 0;
        // The last event is the end of track, checked by itself below. Writing i + 1 < size()
        // instead of i < size() - 1 keeps an empty track from wrapping the unsigned size around.
        for (size_t i = 0; i + 1 < events.size(); ++i) {
            const OwnedEvent& event = events[i];
            if (event.EventType != MetaOrSysEx)
                ++channelEvents;
            else if (kindOf(event) == Kind{0xFF, MetaTempo})
                ++tempos;
            else
                kinds.insert(kindOf(event));
        }
        EXPECT_EQ(kinds, c.Kinds);
        // Channel events and tempos pass whatever the list says: seven channel events from the
        // second track and five from the third, and the two tempos of the first.
        EXPECT_EQ(channelEvents, 12u);
        EXPECT_EQ(tempos, 2u);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), endOfTrack(c.EndTime));
        EXPECT_EQ(events, referenceMerge(EveryKind.Tracks, keep));

        // Written as the writer writes each kind, the status again after each
        // class-15 event: the fixtures' own encoder spells it the same way.
        EXPECT_TRUE(writeToBytes(merged) == encodeFile(referenceConversion(EveryKind, keep)));

        // The kept count leaves out the end of track that the merge adds, hence the - 1. The input
        // count does include the ends of track: 15 + 14 + 9 events make 38, the same for each
        // list.
        EXPECT_EQ(keptEventCount(merged.Facts, keep), events.size() - 1);
        EXPECT_EQ(inputEventCount(merged.Facts), 38u);
    }
}

TEST(Keep, KeptEventsAreWrittenAsMetaOrSysExWithTheStatusAgainAfterThem)
{
    // At time 0 both tracks have events, and the first track's go first. The sysex sits between
    // two note-ons of one channel, which would otherwise share a status byte.
    const MidiModel input = {1, 96, {
        {metaEvent(0, MetaTempo, {0x07, 0xA1, 0x20}), metaEvent(0, MetaLyric, {'l', 'a'}), endOfTrack(100)},
        {channelEvent(0, MidiOn, 0, 60, 64), sysExEvent(0, SysExChannel, {1, 2}), channelEvent(0, MidiOn, 0, 62, 64),
         sysExEvent(5, EscapeChannel, {}), channelEvent(10, MidiOff, 0, 60, 0), channelEvent(10, MidiOff, 0, 62, 0),
         endOfTrack(10)},
    }};
    // A format 0 file with one track. The second note-off can leave out its 0x80 because no sysex
    // or meta event comes between the two. The last delta is the end at 100 less the note-offs at
    // 10, so 90 ticks or 0x5A.
    const Bytes expected = cat({header(0, 1, 96), trackChunk({
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tempo
        0x00, 0xFF, 0x05, 0x02, 'l', 'a',         // lyric: FF, type, length, payload
        0x00, 0x90, 0x3C, 0x40,                   //
        0x00, 0xF0, 0x02, 0x01, 0x02,             // sysex: status, length byte, payload
        0x00, 0x90, 0x3E, 0x40,                   // the status again
        0x05, 0xF7, 0x00,                         // an empty escape
        0x05, 0x80, 0x3C, 0x00,                   //
        0x00, 0x3E, 0x00,                         // running status
        0x5A, 0xFF, 0x2F, 0x00,                   // the end at the input's last end of track
    })});
    EXPECT_EQ(writeToBytes(mergedFrom(input, keepListOf("lyrics,sysex,end"))), expected);
}

// The end item never cuts the track short: an input end earlier than the last kept event gives way
// to that event.
TEST(Keep, TheEndGoesAtTheLatestOfTheLastKeptEventAndTheInputsEnds)
{
    const OwnedEvent note = channelEvent(960, MidiOn, 0, 60, 1);
    struct Case {
        const char* Name;
        MidiModel Input;
        std::uint32_t EndTime;
    };
    // A dropped event doesn't count: the text at 2000 leaves the end at 960. In the last case the
    // end at 5000 is followed by an event at 20, so the latest end can't be found by looking at
    // each track's last event.
    const Case cases[] = {
        {"trailing silence", {1, 96, {{note, endOfTrack(960)}, {endOfTrack(1920)}}}, 1920},
        {"an end before the last note", {1, 96, {{endOfTrack(500)}, {note}}}, 960},
        {"no end of track in the input", {1, 96, {{note}}}, 960},
        {"only a dropped event after the note", {1, 96, {{note, metaEvent(2000, MetaText, {'x'})}}}, 960},
        {"an end and nothing kept", {1, 96, {{metaEvent(100, MetaText, {'x'}), endOfTrack(300)}}}, 300},
        {"an end in a track that goes back in time",
         {1, 96, {{note}, {channelEvent(10, MidiOn, 0, 61, 1), endOfTrack(5000), channelEvent(20, MidiOff, 0, 61, 0)}}},
         5000},
    };
    for (const Case& c : cases) {
        const TrackModel events = mergedEvents(mergedFrom(c.Input, keepListOf("end")));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), endOfTrack(c.EndTime)) << c.Name;
        EXPECT_EQ(events, referenceMerge(c.Input.Tracks, keepListOf("end"))) << c.Name;
        // Without end, the end of track follows the last kept event.
        const TrackModel plain = mergedEvents(mergedFrom(c.Input, {}));
        // With only the end of track left there is no event before it and the time must be 0, so
        // the input whose end is at 300 gives 300 with end and 0 without.
        EXPECT_EQ(plain.back().AbsoluteTime, plain.size() > 1 ? plain[plain.size() - 2].AbsoluteTime : 0) << c.Name;
    }
}

// The expected output of EveryKind kept whole, with each note-on's velocity changed by scale.
template <class Scale>
MidiModel withNoteOnsScaled(std::uint16_t division, Scale scale)
{
    // The reference knows nothing of the adjustments, so the expected changes are made here by
    // hand on its single merged track.
    MidiModel expected = referenceConversion(EveryKind, keepListOf("all"));
    expected.Division = division;
    // Note-offs, other channel events and kept events are left alone, so an adjustment that
    // touched one of them would show as a difference.
    for (OwnedEvent& event : expected.Tracks[0])
        if (event.EventType == MidiOn)
            event.SecondParam = static_cast<std::uint8_t>(scale(event.SecondParam));
    return expected;
}

TEST(Keep, TheAdjustmentsChangeNoteOnsOnlyAndKeptEventsStayAsTheyWere)
{
    Midi loudest = mergedFrom(EveryKind, keepListOf("all"));
    // Integer division rounds down: with 100 raised to 127, a velocity of 80 becomes 10160 / 100 =
    // 101 and one of 70 becomes 88.
    maxOutVolume(loudest);
    // The loudest note-on has 100.
    EXPECT_EQ(decodeWritten(loudest), withNoteOnsScaled(480, [](int v) { return v * 127 / 100; }));

    Midi settled = mergedFrom(EveryKind, keepListOf("all"));
    Settings settings;
    // The velocities 80, 90, 100 and 70 are even, so halving them leaves nothing to round.
    settings.volume = 0.5f;
    // Speed is applied to the division alone: 480 ticks per quarter note become 960, while the
    // event times and the tempo events keep their values.
    settings.speed = 2.0f;
    ASSERT_EQ(applySettings(settled, settings), std::nullopt);
    EXPECT_EQ(decodeWritten(settled), withNoteOnsScaled(960, [](int v) { return v / 2; }));
}

} // namespace
