/*
 * Feeds hand-built MIDI bytes and a few sample files to the reader, and checks the events,
 * offsets, totals or error text that come back. readFromBytes fills a Midi, whose tracks are
 * ranges of byte offsets, while decodeFile fills a MidiModel with the events themselves; both
 * return an empty string on success and the message otherwise. ReadMidi and readMidiEvent work on
 * a ByteSource instead, which lets the same bytes arrive in pieces. Where a test indexes into
 * tracks or events it first asserts their count, so a wrong count ends the test before an access
 * past the end.
 */
#include "merge/merge.h"
#include "codec/parse.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

// The header declares one track and 96 ticks per quarter. A bad byte in events is therefore the
// first thing in the file the reader can object to.
Bytes fileWithTrack(const Bytes& events, std::uint16_t format = 0)
{
    return cat({header(format, 1, 96), trackChunk(events)});
}

// Reads bytes that must parse; returns the events of the one track.
TrackModel readOneTrack(const Bytes& events)
{
    // Only the EXPECT_ macros work here, because the ASSERT_ ones return void and this function
    // returns a value. Control goes on after a failed read.
    MidiModel model;
    EXPECT_EQ(decodeFile(fileWithTrack(events), model), "");
    EXPECT_EQ(model.Tracks.size(), 1u);
    // After a failed read there may be no track to take. The empty one returned instead fails the
    // caller's size assertion.
    return model.Tracks.empty() ? TrackModel{} : std::move(model.Tracks[0]);
}

// One row of the error table: File is the entire input, Message the exact text expected, and Name
// only labels a failure.
struct ReadErrorCase {
    const char* Name;
    Bytes File;
    const char* Message;
};

TEST(ReadMidi, ReportsEveryViolationWithItsMessage)
{
    const Bytes endOfTrack = {0x00, 0xFF, 0x2F, 0x00};
    // The three messages for short input differ by where it stops. Nothing left at the start of a
    // field gives "EOF"; part of a fixed-size field gives "unexpected EOF", as with 2 of the 4 tag
    // bytes; part of a payload gives "Could not read data", as with 2 of 5 declared bytes. Status
    // F8 as the last byte gives "EOF", while F1 and FE with a byte after them are refused as
    // invalid, so the byte after the status is fetched before the status is judged.
    const ReadErrorCase cases[] = {
        {"empty input", {}, "EOF"},
        {"input ends inside the tag", {'M', 'T'}, "unexpected EOF"},
        {"tag is not MThd", {0x00, 0x00, 0x01, 0x2C, 0, 0, 0, 6}, "Invalid midi header 12C"},
        {"tag read whole", {'M', 'T', '0', 'd'}, "Invalid midi header 4D543064"},
        {"header length 7", cat({{'M', 'T', 'h', 'd', 0, 0, 0, 7}, {0, 0, 0, 1, 0, 96, 0}}),
         "Invalid midi header length 7"},
        {"header length printed unsigned", {'M', 'T', 'h', 'd', 0xFF, 0xFF, 0xFF, 0xFF},
         "Invalid midi header length 4294967295"},
        {"format 3", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 3}, "Invalid midi type"},
        {"input ends before the track count", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "EOF"},
        {"input ends inside the division", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0}, "unexpected EOF"},
        {"more tracks declared than present", cat({header(1, 2, 96), trackChunk(endOfTrack)}), "EOF"},
        {"a chunk other than MTrk", cat({header(0, 1, 96), {'M', 'T', 'r', 'x', 0, 0, 0, 0}}),
         "Invalid track header"},
        {"running status first in a track", fileWithTrack({0x00, 0x40, 0x40}),
         "Running event with no previous midi event"},
        {"running status after a meta, no channel event before", fileWithTrack({0x00, 0xFF, 0x01, 0x00, 0x00, 0x40, 0x40}),
         "Running event with no previous midi event"},
        {"running status after a sysex, no channel event before", fileWithTrack({0x00, 0xF0, 0x01, 0xF7, 0x00, 0x40, 0x40}),
         "Running event with no previous midi event"},
        {"status F1", fileWithTrack({0x00, 0xF1, 0x00}), "Invalid metadata chunk"},
        {"status FE", fileWithTrack({0x00, 0xFE, 0x00}), "Invalid metadata chunk"},
        {"status F8 at the very end", fileWithTrack({0x00, 0xF8}), "EOF"},
        {"first data byte with bit 7", fileWithTrack({0x00, 0x90, 0x80, 0x40}), "Data had high bit set"},
        {"second data byte with bit 7", fileWithTrack({0x00, 0x90, 0x40, 0xCC}), "Data had high bit set"},
        {"payload cut short", fileWithTrack({0x00, 0xFF, 0x01, 0x05, 'a', 'b'}), "Could not read data"},
        {"input ends where the payload begins", fileWithTrack({0x00, 0xFF, 0x01, 0x05}), "EOF"},
        {"sysex payload cut short", fileWithTrack({0x00, 0xF0, 0x03, 0x01}), "Could not read data"},
        {"sysex length of two bytes cut short", fileWithTrack(cat({{0x00, 0xF0, 0x81, 0x05}, Bytes(132, 1)})),
         "Could not read data"},
        {"input ends after a continuation byte of a sysex length", fileWithTrack({0x00, 0xF0, 0x81}), "EOF"},
        {"input ends after a continuation byte of a delta", fileWithTrack({0x81}), "EOF"},
        {"input ends after a status byte", fileWithTrack({0x00, 0x90}), "EOF"},
        {"input ends after a continuation byte of a meta length", fileWithTrack({0x00, 0xFF, 0x01, 0x81}), "EOF"},
        {"input ends before the second data byte", fileWithTrack({0x00, 0x90, 0x40}), "EOF"},
    };
    for (const ReadErrorCase& c : cases) {
        // A fresh Midi for each row, so nothing left by one failed read reaches the next.
        Midi midi;
        EXPECT_EQ(readFromBytes(c.File, midi), c.Message) << c.Name;
    }
}

TEST(ReadMidi, DeclaredPayloadBeyondTheFileFailsWithoutAllocatingIt)
{
    // A 4 GiB text meta in a file of a few bytes: the buffer grows only with
    // the bytes that arrive, so this ends quickly with the read error.
    Midi midi;
    // The length bytes give 4 bits and then four groups of 7, all ones: 4294967295. The single 'x'
    // matters, since with no payload byte at all the message would be "EOF".
    EXPECT_EQ(readFromBytes(fileWithTrack({0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'x'}), midi),
              "Could not read data");
}

TEST(ReadMidi, ReadsTheHeaderFields)
{
    Midi midi;
    // Format 2 with no tracks, and a division word with bit 15 set, carried unchanged.
    ASSERT_EQ(readFromBytes(header(2, 0, 0xE250), midi), "");
    EXPECT_EQ(midi.Type, 2);
    // The word must stay unsigned: 0xE250 is 57936, and a signed 16-bit reading would give -7600.
    EXPECT_EQ(midi.TicksPerQuarter, 0xE250);
    EXPECT_TRUE(midi.Tracks.empty());
}

TEST(ReadMidi, ReadsAllDeclaredTracksWhateverTheFormatAndIgnoresTrailingBytes)
{
    const Bytes note = {0x00, 0x90, 0x3C, 0x40};
    // The declared count of 3 decides how many chunks are read, even under format 0. Reading has
    // to stop there, because "junk" taken as a fourth chunk tag would be refused.
    const Bytes file = cat({header(0, 3, 480), trackChunk(note), trackChunk({}), trackChunk(note),
                            {'j', 'u', 'n', 'k'}});
    MidiModel model;
    ASSERT_EQ(decodeFile(file, model), "");
    ASSERT_EQ(model.Tracks.size(), 3u);
    EXPECT_EQ(model.Tracks[0].size(), 1u);
    // A chunk of length 0 still takes its place in the list, so later tracks keep their index.
    EXPECT_TRUE(model.Tracks[1].empty());
    EXPECT_EQ(model.Tracks[2].size(), 1u);
}

TEST(ReadMidi, ResolvesRunningStatusAndSumsDeltas)
{
    const TrackModel track = readOneTrack({
        0x00, 0x91, 0x3C, 0x40, // note on, channel 1
        0x10, 0x3E, 0x41,       // running status: another note on
        0x81, 0x00, 0xC1, 0x05, // delta 128, program change: one data byte
        0x00, 0x06,             // running status program change
    });
    ASSERT_EQ(track.size(), 4u);
    const OwnedEvent& second = track[1];
    EXPECT_EQ(second.EventType, MidiOn);
    EXPECT_EQ(second.Channel, 1);
    EXPECT_EQ(second.FirstParam, 0x3E);
    EXPECT_EQ(second.SecondParam, 0x41);
    EXPECT_EQ(second.AbsoluteTime, 16u);
    // Times are totals from the start of the track: 16, then 16 + 128 = 144. The delta bytes 0x81
    // 0x00 stand for 1 * 128 + 0.
    EXPECT_EQ(track[2].AbsoluteTime, 144u);
    // An event with one data byte leaves the second parameter 0. Had it taken another byte, the
    // next event would lose its delta and the lone 0x06 would be read as one, with nothing after
    // it.
    EXPECT_EQ(track[2].SecondParam, 0);
    EXPECT_EQ(track[3].EventType, ProgramChange);
    EXPECT_EQ(track[3].FirstParam, 6);
}

TEST(ReadMidi, AbsoluteTimeWrapsAt32Bits)
{
    const TrackModel track = readOneTrack({0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x40, // 2^32 - 1
                                      0x02, 0x3C, 0x00});
    ASSERT_EQ(track.size(), 2u);
    EXPECT_EQ(track[0].AbsoluteTime, 0xFFFFFFFFu);
    // 2^32 - 1 plus a delta of 2 is 2^32 + 1, which leaves 1 in 32 bits. The wrap is accepted as a
    // valid read, not reported as an error.
    EXPECT_EQ(track[1].AbsoluteTime, 1u);
}

TEST(ReadMidi, ReadsMetaSysExAndEscapeEvents)
{
    Bytes long133(133, 0x11);
    const TrackModel track = readOneTrack(cat({
        {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, // tempo
        {0x00, 0xF0, 0x05, 1, 2, 3, 4, 5},          // sysex, one-byte length
        {0x00, 0xF7, 0x00},                         // escape, no payload
        {0x00, 0xF0, 0x81, 0x05}, long133,          // a length of two bytes: 133
        {0x00, 0xFF, 0x85, 0x00},                   // meta type 133, no payload
        {0x00, 0xFF, 0x2F, 0x00},                   // end of track
        {0x00, 0xF7, 0x82, 0x2C}, Bytes(300, 0x22), // escape of 300: its first parameter stops at 255
    }));
    ASSERT_EQ(track.size(), 7u);
    const OwnedEvent& tempo = track[0];
    EXPECT_EQ(tempo.EventType, MetaOrSysEx);
    // The channel is the low half of the status byte: 15 for FF, 0 for F0 and 7 for F7. It is what
    // tells the three kinds apart, as they share one event type.
    EXPECT_EQ(tempo.Channel, 15);
    EXPECT_EQ(tempo.FirstParam, MetaTempo);
    EXPECT_EQ(tempo.Payload, (Bytes{0x07, 0xA1, 0x20}));
    EXPECT_EQ(track[1].Channel, 0);
    // For a sysex or an escape the first parameter is the payload length; for a meta it is the
    // meta type.
    EXPECT_EQ(track[1].FirstParam, 5);
    EXPECT_EQ(track[1].Payload.size(), 5u);
    EXPECT_EQ(track[2].Channel, 7);
    EXPECT_TRUE(track[2].Payload.empty());
    EXPECT_EQ(track[3].FirstParam, 133);
    EXPECT_EQ(track[3].Payload.size(), 133u);
    // The same number as in the event before, but here it is the type byte 0x85, taken whole with
    // bit 7 set. The 0x00 after it is the length.
    EXPECT_EQ(track[4].FirstParam, 133);
    EXPECT_EQ(track[5].FirstParam, MetaEnd);
    EXPECT_EQ(track[5].Channel, 15);
    EXPECT_EQ(track[6].Channel, 7);
    EXPECT_EQ(track[6].FirstParam, 255);
    // Only the parameter is capped. The length 0x82 0x2C is 2 * 128 + 44 = 300, and the payload
    // keeps all 300 bytes.
    EXPECT_EQ(track[6].Payload, Bytes(300, 0x22));
}

TEST(ReadMidi, RunningStatusContinuesTheLatestChannelEventAcrossMetaAndSysEx)
{
    const TrackModel track = readOneTrack({
        0x00, 0xB2, 0x07, 0x64,      // controller, channel 2
        0x00, 0xFF, 0x01, 0x01, 'a', // text meta
        0x00, 0x0A, 0x40,            // running status: another controller, not a meta
        0x00, 0xF0, 0x03, 1, 2, 0xF7, // sysex of 3
        0x05, 0x0B, 0x20,            // running status: a controller again
        0x00, 0xF7, 0x00,            // escape
        0x00, 0x0C, 0x10,            // and once more
    });
    ASSERT_EQ(track.size(), 7u);
    // Comparing the whole event shows that both the type and channel 2 still come from the 0xB2
    // byte, although a meta with status 0xFF stands between.
    EXPECT_EQ(track[2], channelEvent(0, ControlChange, 2, 0x0A, 0x40));
    EXPECT_EQ(track[3].Channel, SysExChannel);
    // The closing 0xF7 belongs to the payload, because the declared length of 3 counts it.
    EXPECT_EQ(track[3].Payload, (Bytes{1, 2, 0xF7}));
    EXPECT_EQ(track[4], channelEvent(5, ControlChange, 2, 0x0B, 0x20));
    EXPECT_EQ(track[6], channelEvent(5, ControlChange, 2, 0x0C, 0x10));
}

TEST(ReadTrack, TheChunkLengthCountsBytesAndNeverRealigns)
{
    // End of track does not stop the loop; an event running past the declared
    // length is read whole, and the next chunk starts right after it.
    const Bytes first = {0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 0x3C, 0x40};
    // The declared length is 6, but the events take 8 bytes. After end of track 4 bytes are used,
    // fewer than 6, so the loop goes on; the note-on brings the count to 8 and ends it. Jumping
    // back to byte 6 would take 0x3C 0x40 'M' 'T' for the next chunk tag.
    const Bytes file = cat({header(1, 2, 96), trackChunk(6, first), trackChunk({0x00, 0x80, 0x3C, 0x00})});
    MidiModel model;
    ASSERT_EQ(decodeFile(file, model), "");
    ASSERT_EQ(model.Tracks.size(), 2u);
    EXPECT_EQ(model.Tracks[0].size(), 2u);
    EXPECT_EQ(model.Tracks[1].size(), 1u);
}

TEST(ReadTrack, ALongDeltaIsAccepted)
{
    // Each 0x80 adds seven zero bits, so the value stays 0 until the final 0x05. The length of a
    // delta is not limited to the five bytes that 32 bits need.
    Bytes delta(10000, 0x80);
    delta.push_back(0x05);
    const TrackModel track = readOneTrack(cat({delta, {0x90, 0x3C, 0x40}}));
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].AbsoluteTime, 5u);
}

TEST(ReadTrack, ATrackIsTheViewOfItsEventBytes)
{
    // The second event runs two bytes past the declared length: the view ends
    // where it ends, and the next chunk starts there.
    const Bytes first = {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x02, 'h', 'i'};
    const Bytes second = {0x00, 0x80, 0x3C, 0x00};
    const Bytes file = cat({header(1, 2, 96), trackChunk(8, first), trackChunk(second)});
    Midi midi;
    ASSERT_EQ(readFromBytes(file, midi), "");
    ASSERT_EQ(midi.Tracks.size(), 2u);
    // The file header takes 14 bytes and a chunk's tag and length 8, so the view starts at 22,
    // ends at 32 instead of the declared 30, and the second starts at 40.
    EXPECT_EQ(midi.Tracks[0].Begin, 14u + 8u);
    EXPECT_EQ(midi.Tracks[0].End, 14u + 8u + first.size());
    EXPECT_EQ(midi.Tracks[1].Begin, midi.Tracks[0].End + 8);
    const std::span<const std::uint8_t> bytes = eventBytes(midi, midi.Tracks[1]);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), second);
}

TEST(ReadMidi, GathersTheFactsTheConversionNeeds)
{
    const Bytes file = encodeFile({1, 96, {
        {metaEvent(0, MetaTempo, {7, 0xA1, 0x20}), metaEvent(0, MetaText, {'a'}), metaEvent(5, MetaText),
         sysExEvent(5, SysExChannel, {1, 2}), sysExEvent(6, EscapeChannel, {3}), endOfTrack(700)},
        {channelEvent(0, MidiOn, 0, 60, 90), channelEvent(10, MidiOn, 1, 60, 100),
         channelEvent(20, MidiOff, 1, 60, 120), endOfTrack(20)},
        // 2^32 - 1, then 1 tick later: a time that goes back.
        {channelEvent(0xFFFFFFFF, AfterTouch, 2, 60, 127), channelEvent(0, ControlChange, 2, 7, 1), endOfTrack(5)},
        {channelEvent(3, MidiOn, 4, 60, 110), channelEvent(3, MidiOn, 4, 60, 90)},
    }});
    Midi midi;
    ASSERT_EQ(readFromBytes(file, midi), "");
    const FileFacts& facts = midi.Facts;
    // Counts run over all tracks together: 0 + 3 + 2 + 2 channel events.
    EXPECT_EQ(facts.Counts.Channel, 7u);
    EXPECT_EQ(facts.Counts.Meta[MetaTempo], 1u);
    EXPECT_EQ(facts.Counts.Meta[MetaText], 2u);
    EXPECT_EQ(facts.Counts.Meta[MetaEnd], 3u);
    // Sysex and escape events are counted by payload length, metas by type.
    EXPECT_EQ(facts.Counts.SysEx[2], 1u);
    EXPECT_EQ(facts.Counts.Escape[1], 1u);
    // 7 channel events, 1 + 2 + 3 metas, one sysex and one escape make 15.
    EXPECT_EQ(inputEventCount(facts), 15u);
    // Note-ons only: the note-off of 120 and the aftertouch of 127 do not count.
    EXPECT_EQ(facts.LoudestNoteOn, 110);
    // The largest of 700, 20 and 5, not the last one read. The channel event at 2^32 - 1 is later
    // but is no end of track.
    EXPECT_EQ(facts.LatestEndOfTrack, 700u);
    // Holds track indexes counted from 0, so 2 is the third track.
    EXPECT_EQ(facts.TimesGoBack, std::vector<std::uint16_t>{2});
}

TEST(ReadMidi, ReadingInSmallPiecesGivesWhatReadingFromMemoryGives)
{
    const Bytes whole = readFile(examplePath("npm-midifile-ts__song.mid"));
    // The cuts make the failing side get compared as well. At 23 bytes, one byte is left after the
    // 14 of the header and the 8 that open the first chunk.
    const Bytes cuts[] = {whole, Bytes(whole.begin(), whole.begin() + 200),
                          Bytes(whole.begin(), whole.begin() + 23)};
    for (const Bytes& file : cuts) {
        ByteSource memory = memorySource(file);
        Result<Midi> fromMemory = ReadMidi(memory);
        // With pieces of 1, 3 and 7 bytes the boundaries fall inside the fields of 2 and 4 bytes,
        // so values have to be joined across pieces.
        for (std::size_t piece : {1, 3, 7, 64}) {
            SCOPED_TRACE(std::to_string(file.size()) + " bytes in pieces of " + std::to_string(piece));
            ByteSource pieces = sourceInPieces(file, piece);
            Result<Midi> fromPieces = ReadMidi(pieces);
            // The branch below looks only at fromMemory before it takes the value or the error of
            // both, so both must have ended the same way.
            ASSERT_EQ(fromPieces.ok(), fromMemory.ok());
            if (fromMemory.ok())
                EXPECT_EQ(decodeInput(fromPieces.value()), decodeInput(fromMemory.value()));
            else
                EXPECT_EQ(fromPieces.error().Message, fromMemory.error().Message);
        }
    }
}

TEST(ReadMidiEvent, DecodesOneEventAfterTheOnesBefore)
{
    const Bytes bytes = {0x83, 0x60, 0x91, 0x3C, 0x40, // delta 480, note on
                         0x10, 0x3E, 0x41,             // running status
                         0x00, 0xFF, 0x01, 0x02, 'h', 'i',
                         0x05, 0x40, 0x42}; // running status again: the note-on's, across the meta
    ByteSource source = sourceInPieces(bytes, 2);
    // Carries the time so far and the latest channel status from call to call, so one track's
    // events need the same object throughout, in order.
    RunningState running;
    Result<ReadEvent> first = readMidiEvent(source, running);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(owned(first.value().Event), channelEvent(480, MidiOn, 1, 0x3C, 0x40));
    // The count includes the delta: 2 bytes of it (3 * 128 + 96 = 480), then status and two data
    // bytes.
    EXPECT_EQ(first.value().ByteCount, 5u);
    Result<ReadEvent> second = readMidiEvent(source, running);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(owned(second.value().Event), channelEvent(496, MidiOn, 1, 0x3E, 0x41));
    Result<ReadEvent> third = readMidiEvent(source, running);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(owned(third.value().Event), metaEvent(496, MetaText, {'h', 'i'}));
    Result<ReadEvent> fourth = readMidiEvent(source, running);
    ASSERT_TRUE(fourth.ok());
    EXPECT_EQ(owned(fourth.value().Event), channelEvent(501, MidiOn, 1, 0x40, 0x42));
    EXPECT_EQ(fourth.value().ByteCount, 3u);
    // The position counts bytes consumed by events, 5 + 3 + 6 + 3 = 17, whatever the piece size.
    EXPECT_EQ(source.Pos, bytes.size());
    // A used-up source is reported as an error, not as an empty event, so a caller has to know
    // from elsewhere, such as the chunk length, when to stop.
    Result<ReadEvent> none = readMidiEvent(source, running);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message, "EOF");
}

TEST(ReadMidi, ReadsRealFilesFromThePublicTestCollection)
{
    struct Case {
        const char* File;
        size_t Tracks;
    };
    // The first three files have two tracks each whatever their format, so the count must come
    // from the header's track field.
    for (const Case c : {Case{"test-2-tracks-type-0.mid", 2}, Case{"test-2-tracks-type-1.mid", 2},
                         Case{"test-2-tracks-type-2.mid", 2}, Case{"test-vlq-4-byte.mid", 1}}) {
        Midi midi;
        ASSERT_EQ(readFromBytes(readFile(testDataPath("test-midi-files/") / c.File), midi), "") << c.File;
        EXPECT_EQ(midi.Tracks.size(), c.Tracks) << c.File;
    }
}

} // namespace
