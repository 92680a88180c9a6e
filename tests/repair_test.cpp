// The lenient reading of --repair: each repair on a small damaged file of its
// own, whose conversion must be that of the equivalent clean file, with its
// warning lines; the files it still refuses; the public probe files; and the
// command line's placement of the option and order of the warnings.
#include "support.h"

#include <midi0.h>
#include <midi0.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the library's conversion gave: the output, or the message.
struct Outcome {
    // Stays false until the whole conversion has gone through. Output and Repairs are filled on
    // success and Message on failure, so a test checks this before it compares the rest.
    bool Ok = false;
    Bytes Output;
    // The complete warning lines, prefix included, in the order the report gives them; the tests
    // compare them as an ordered list.
    std::vector<std::string> Repairs;
    std::string Message;
};

// Leaves the other options at their defaults, so two conversions compared in these tests differ in
// the repair flag and in nothing else.
midi0::Options optionsWith(bool repair)
{
    midi0::Options options;
    options.repair = repair;
    return options;
}

// Converts in memory in one call. A refusal is an ordinary result here, recorded with its message
// and not reported as a test failure, because many cases expect the normal reading to refuse.
Outcome converted(const Bytes& input, bool repair)
{
    Outcome outcome;
    midi0::Result<midi0::Converted> result = midi0::convert(input, optionsWith(repair));
    outcome.Ok = result.ok();
    if (result.ok()) {
        outcome.Output = result.value().output;
        outcome.Repairs = result.value().report.repairs;
    } else {
        outcome.Message = result.error().Message;
    }
    return outcome;
}

// The same through the library's reader, pieceSize bytes at a time: the
// lenient reading asks the stream for more as it goes.
Outcome streamed(const Bytes& input, std::size_t pieceSize)
{
    // Position of the next unread byte, captured by reference, so that successive calls of the
    // reader carry on where the last one stopped.
    std::size_t at = 0;
    const midi0::InputReader reader = [&](std::span<std::uint8_t> into) -> midi0::Result<std::size_t> {
        // The smallest of the room offered, the piece size and what is left. Ten bytes in pieces
        // of 3 come as 3, 3, 3 and 1, and then 0, which tells the library that the input has
        // ended.
        const std::size_t count = std::min({into.size(), pieceSize, input.size() - at});
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
        at += count;
        return count;
    };
    Outcome outcome;
    midi0::Result<midi0::Conversion> read = midi0::read(reader, 0, optionsWith(true));
    // The refusals under test come from reading, so this failure is passed back as an outcome. A
    // failure in the adjust or write steps below is a test failure instead.
    if (!read.ok()) {
        outcome.Message = read.error().Message;
        return outcome;
    }
    EXPECT_EQ(midi0::adjust(read.value(), optionsWith(true)), std::nullopt);
    midi0::Output output;
    // The output may arrive in several spans, so they are appended in order; the span's bytes are
    // copied because the view belongs to the caller. An empty status means success.
    output.write = [&outcome](std::span<const std::uint8_t> bytes) -> midi0::Status {
        outcome.Output.insert(outcome.Output.end(), bytes.begin(), bytes.end());
        return std::nullopt;
    };
    EXPECT_EQ(midi0::write(read.value(), output), std::nullopt);
    outcome.Ok = true;
    // The repair lines are in the conversion's own report, so they are taken from the object the
    // read returned, once adjusting and writing are done.
    outcome.Repairs = read.value().report.repairs;
    return outcome;
}

// Gives the lowest bytes of the value, highest first: 96 in 2 bytes is 00 60. Asking for 0 bytes
// gives nothing, and more than 4 would shift a 32-bit value by 32 or more, which is undefined.
Bytes bigEndian(std::uint32_t value, int bytes)
{
    Bytes out;
    // The shift has to be signed: for 2 bytes it runs 8, 0 and ends the loop at -8, whereas an
    // unsigned one would wrap round and go on.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
}

// RIFF sizes are stored lowest byte first, unlike the lengths of MIDI chunks, so the wrapper needs
// its own spelling: 70 becomes 46 00 00 00.
Bytes littleEndian32(std::uint32_t value)
{
    Bytes big = bigEndian(value, 4);
    return {big[3], big[2], big[1], big[0]};
}

// Copies the letters without a terminating zero, so that a chunk tag takes exactly its four bytes
// and the offsets that follow hold.
Bytes text(const std::string& letters)
{
    return Bytes(letters.begin(), letters.end());
}

// The header chunk with extra bytes after its six.
Bytes longHeader(std::uint16_t format, std::uint16_t tracks, std::uint16_t division, std::uint32_t extra)
{
    // The length field counts the extra bytes too: with 2 extra it says 8, and the first track
    // chunk then starts at byte 16 instead of 14. With 0 extra this is the ordinary header.
    return cat({text("MThd"), bigEndian(6 + extra, 4), bigEndian(format, 2), bigEndian(tracks, 2),
                bigEndian(division, 2), Bytes(extra, 0)});
}

// Wraps a MIDI file as the single data chunk of an RMID form. The data size leaves out the pad
// byte, but the outer RIFF size includes it.
Bytes riffWrapped(const Bytes& midi)
{
    // RIFF chunks are padded to an even size. The 57 bytes of Clean get one zero, so the RIFF size
    // is 4 + 8 + 57 + 1 = 70.
    const Bytes pad(midi.size() % 2, 0);
    const auto dataSize = static_cast<std::uint32_t>(midi.size());
    return cat({text("RIFF"), littleEndian32(4 + 8 + dataSize + static_cast<std::uint32_t>(pad.size())), text("RMID"),
                text("data"), littleEndian32(dataSize), midi, pad});
}

// Builds a chunk whose length is truthful, whatever its tag. An empty body still gives the 8 bytes
// of tag and length, which the offsets in the cases count on.
Bytes chunk(const std::string& tag, const Bytes& body)
{
    return cat({text(tag), bigEndian(static_cast<std::uint32_t>(body.size()), 4), body});
}

// Two tracks, at the bytes the cases' offsets count on: track 1's events
// begin at 22 (12 bytes), track 2's chunk at 34 and its events at 42.
const TrackModel First = {channelEvent(0, MidiOn, 0, 60, 100), channelEvent(96, MidiOff, 0, 60, 64),
                          endOfTrack(96)};
// Its events take 3, 4, 4 and 4 bytes, 15 in all, as the program change has one data byte. A file
// of both tracks is therefore 42 + 15 = 57 bytes long. Changing an event here or in the first
// track moves the byte numbers in the expected warnings.
const TrackModel Second = {channelEvent(0, ProgramChange, 1, 5), channelEvent(48, MidiOn, 1, 64, 90),
                           channelEvent(144, MidiOff, 1, 64, 0), endOfTrack(144)};

// Works on its own copy and removes the last event without looking at it, so the track must not be
// empty and must end in its end of track. It describes what remains when a damaged end of track is
// lost.
TrackModel withoutEnd(TrackModel track)
{
    track.pop_back();
    return track;
}

// The declared track count is given separately and is not checked against the chunks, so a case
// can declare more tracks than it holds or add chunks of another kind that do not count as tracks.
Bytes file(const std::vector<Bytes>& chunks, std::uint16_t declared)
{
    Bytes out = header(1, declared, 96);
    for (const Bytes& part : chunks)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Spells the tracks with the fixtures' encoder under the same format and division that file()
// writes, so that the conversions of a repaired file and of its equivalent can be compared byte
// for byte.
Bytes clean(const std::vector<TrackModel>& tracks)
{
    return encodeFile(MidiModel{1, 96, tracks});
}

// These constants are built at start-up in the order they are defined in this file, so the two
// track models have to stand above them.
const Bytes FirstChunk = trackChunk(encodeEvents(First));
const Bytes SecondChunk = trackChunk(encodeEvents(Second));
const Bytes Clean = clean({First, Second});

// Track 2 with data bytes above 127 in a program change, a note-on's
// velocity and a controller's value, each read as 127 (at 44, 48 and 52).
const TrackModel Loud = {channelEvent(0, ProgramChange, 1, 127), channelEvent(48, MidiOn, 1, 64, 127),
                         channelEvent(48, ControlChange, 1, 7, 127), channelEvent(144, MidiOff, 1, 64, 0),
                         endOfTrack(144)};

// Overwrites bytes in a copy. The size stays the same, so chunk lengths and later offsets still
// hold. The offsets are not checked and must lie inside the bytes.
Bytes withBytes(Bytes bytes, std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes)
{
    for (const auto& [at, value] : changes)
        bytes[at] = value;
    return bytes;
}

// Offsets count from the start of the track's events, not of the file. When those events begin at
// byte 42, a change at 6 lands on byte 48, the velocity of the note-on.
Bytes loudChunk(std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes)
{
    return trackChunk(withBytes(encodeEvents(Loud), changes));
}

// Track 1 with three system messages among its events (F8 at 27, F2 at 29,
// F1 at 33), their deltas summed into the note-off's.
const Bytes WithSystemMessages = {0x00, 0x90, 0x3C, 0x64, 0x0A, 0xF8, 0x14, 0xF2, 0x01, 0x02, 0x1E, 0xF1,
                                  0x05, 0x24, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};

// One damaged file with what repairing it must give. The music expected is stated as a clean file
// and not as output bytes, so a change in how the converter writes files does not disturb the
// table.
struct RepairCase {
    const char* Name;
    // Has to be damaged enough for the normal reading to refuse it, which the test checks first.
    // Damage that reading tolerates needs a second fault beside it, such as a stray byte in front.
    Bytes Damaged;
    std::vector<std::string> Repairs;
    Bytes Equivalent; // the clean file whose conversion the repair gives
};

// Bytes before the header (2), system messages in track 1 (at 24), a chunk
// of another kind (at 45), a data byte above 127 in track 2 (its events at
// 61), cut short in its end of track, and one track fewer than declared.
Bytes everyKind()
{
    // The 2 stray bytes and the 14-byte header put track 1's events at 24. Their 21 bytes end at
    // 45, where the empty chunk takes 8, so track 2's events begin at 53 + 8 = 61. The byte
    // changed at 6 is then byte 67 of the file.
    Bytes bytes =
        cat({{0x0D, 0x0A}, file({trackChunk(WithSystemMessages), chunk("XFIH", {}), loudChunk({{6, 0x81}})}, 3)});
    // Takes the last byte of the end of track while the declared length stays 19, so the file ends
    // 18 bytes into the track and that event is incomplete.
    bytes.pop_back();
    return bytes;
}

// The table is built when the test calls for it. Byte numbers in the warnings count from 0 at the
// start of the damaged file, stray bytes included.
std::vector<RepairCase> repairCases()
{
    const std::string w = "warning: repaired: ";
    const Bytes firstBody = encodeEvents(First);
    const Bytes secondBody = encodeEvents(Second);
    // The true length of track 1's events, 12 bytes. The cases with a wrong length declare 13 or
    // 11 over the same events, so that the next chunk lies one byte before or after its declared
    // place.
    const auto length = static_cast<std::uint32_t>(firstBody.size());
    // The byte numbers follow from the layout. The text event starts after the 8 bytes of two
    // notes, at 22 + 8 = 30, and claims 10 letters where 3 are left. In the missing data byte case
    // the note-on at 26 has one data byte before the 90 at 28, so the track ends there with just
    // its program change. A file cut by 2 bytes has 55, which is 55 - 42 = 13 bytes into track 2.
    return {
        {"a RIFF (RMID) wrapper", riffWrapped(Clean), {w + "the MIDI file inside a RIFF (RMID) wrapper is read"},
         Clean},
        {"a RIFF wrapper of a file with a stray byte",
         riffWrapped(cat({{0x0A}, Clean})),
         {w + "the MIDI file inside a RIFF (RMID) wrapper is read", w + "1 byte before the header skipped"},
         Clean},
        {"a RIFF wrapper with chunks before and after its data",
         cat({text("RIFF"), littleEndian32(4 + 13 + 1 + 8 + static_cast<std::uint32_t>(Clean.size()) + 12),
              text("RMID"), text("LIST"), littleEndian32(5), text("INFO!"), {0}, text("data"),
              littleEndian32(static_cast<std::uint32_t>(Clean.size())), Clean, text("LIST"), littleEndian32(4),
              text("abcd")}),
         {w + "the MIDI file inside a RIFF (RMID) wrapper is read"}, Clean},
        // Its data chunk ends 2 bytes into the last track's end of track.
        {"a RIFF data chunk shorter than the MIDI file in it",
         cat({text("RIFF"), littleEndian32(4 + 8 + static_cast<std::uint32_t>(Clean.size())), text("RMID"),
              text("data"), littleEndian32(static_cast<std::uint32_t>(Clean.size()) - 2), Clean}),
         {w + "the MIDI file inside a RIFF (RMID) wrapper is read",
          w + "the file ends 13 bytes into track 2's declared 15 bytes; its complete events are kept"},
         clean({First, withoutEnd(Second)})},
        {"a stray byte before the header", cat({{0x0A}, Clean}), {w + "1 byte before the header skipped"}, Clean},
        {"a MacBinary header", cat({Bytes(128, 0), Clean}), {w + "128 bytes before the header skipped"}, Clean},
        {"an HTTP header", cat({text("HTTP/1.1 200 OK\r\nContent-Type: audio/midi\r\n\r\n"), Clean}),
         {w + "45 bytes before the header skipped"}, Clean},
        {"a header of 8 bytes", cat({longHeader(1, 2, 96, 2), FirstChunk, SecondChunk}),
         {w + "the header is 8 bytes long; the 2 after the first 6 are skipped"}, Clean},
        {"a header of 7 bytes", cat({longHeader(1, 2, 96, 1), FirstChunk, SecondChunk}),
         {w + "the header is 7 bytes long; the 1 after the first 6 is skipped"}, Clean},
        {"a chunk of another kind", file({FirstChunk, chunk("XFIH", text("abcd")), SecondChunk}, 2),
         {w + "1 chunk of another kind skipped (\"XFIH\" at byte 34)"}, Clean},
        {"two chunks of another kind",
         file({chunk("Junk", text("not a track")), FirstChunk, chunk("XFIH", {}), SecondChunk}, 2),
         {w + "2 chunks of another kind skipped (the first \"Junk\" at byte 14)"}, Clean},
        {"a track declared one byte longer", file({trackChunk(length + 1, firstBody), SecondChunk}, 2),
         {w + "1 track chunk found off its declared place (track 2 at byte 34)"}, Clean},
        // The normal reading takes the end of track that runs past as it
        // is: here refused for the stray byte before the header.
        {"a track declared one byte shorter", cat({{0x0A}, file({trackChunk(length - 1, firstBody), SecondChunk}, 2)}),
         {w + "1 byte before the header skipped",
          w + "1 event running past its track's end dropped (in track 1 at byte 31)",
          w + "1 track chunk found off its declared place (track 2 at byte 35)"},
         clean({withoutEnd(First), Second})},
        {"two zero bytes after an end of track", file({trackChunk(cat({firstBody, {0, 0}})), SecondChunk}, 2),
         {w + "1 track holds bytes after its end of track, skipped (in track 1 at byte 34)"}, Clean},
        {"bytes after the end of track of both tracks",
         file({trackChunk(cat({firstBody, {0}})), trackChunk(cat({secondBody, {0, 0x2F}}))}, 2),
         {w + "2 tracks hold bytes after their end of track, skipped (the first in track 1 at byte 34)"}, Clean},
        {"a text event running past its track's end",
         file({trackChunk(cat({encodeEvents(withoutEnd(First)), {0x00, 0xFF, 0x01, 0x0A}, text("abc")})),
               SecondChunk},
              2),
         {w + "1 event running past its track's end dropped (in track 1 at byte 30)"},
         clean({withoutEnd(First), Second})},
        {"system common and real-time messages", file({trackChunk(WithSystemMessages), SecondChunk}, 2),
         {w + "3 system common or real-time messages dropped (the first in track 1 at byte 27)"}, Clean},
        {"a data byte above 127", file({FirstChunk, loudChunk({{6, 0x81}})}, 2),
         {w + "1 data byte above 127 read as 127 (in track 2 at byte 48)"}, clean({First, Loud})},
        {"data bytes above 127", file({FirstChunk, loudChunk({{2, 0xFF}, {6, 0x81}, {10, 0x80}})}, 2),
         {w + "3 data bytes above 127 read as 127 (the first in track 2 at byte 44)"}, clean({First, Loud})},
        {"a missing data byte before a status byte",
         file({trackChunk({0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x90, 0x3E, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF,
                           0x2F, 0x00}),
               SecondChunk},
              2),
         {w + "1 track ends before a data byte above 127 (in track 1 at byte 28)"},
         clean({{channelEvent(0, ProgramChange, 0, 5)}, Second})},
        {"the last track cut short", Bytes(Clean.begin(), Clean.end() - 2),
         {w + "the file ends 13 bytes into track 2's declared 15 bytes; its complete events are kept"},
         clean({First, withoutEnd(Second)})},
        {"the last track declared longer than the file", file({FirstChunk, trackChunk(0x01000000, secondBody)}, 2),
         {w + "the file ends 15 bytes into track 2's declared 16777216 bytes; its complete events are kept"}, Clean},
        {"fewer tracks than declared", file({FirstChunk, SecondChunk}, 3),
         {w + "the header declares 3 tracks; the file holds 2"}, Clean},
        {"a track chunk header cut short", cat({file({FirstChunk}, 2), text("MTr")}),
         {w + "the header declares 2 tracks; the file holds 1"}, clean({First})},
        {"every kind at once, in file order", everyKind(),
         {w + "2 bytes before the header skipped",
          w + "3 system common or real-time messages dropped (the first in track 1 at byte 29)",
          w + "1 chunk of another kind skipped (\"XFIH\" at byte 45)",
          w + "1 data byte above 127 read as 127 (in track 2 at byte 67)",
          w + "the file ends 18 bytes into track 2's declared 19 bytes; its complete events are kept",
          w + "the header declares 3 tracks; the file holds 2"},
         clean({First, withoutEnd(Loud)})},
    };
}

// Checks the damaged file three ways: the normal reading refuses it, the repaired conversion has
// the expected lines, and its bytes are those of the clean equivalent read normally. The stream is
// then held to the same lines and bytes.
TEST(Repair, EachRepairConvertsAsTheEquivalentCleanFileWithItsWarnings)
{
    for (const RepairCase& c : repairCases()) {
        SCOPED_TRACE(c.Name);
        // Without this a case could pass although the lenient reading was not needed for it, and
        // would then prove nothing about the repair.
        const Outcome normal = converted(c.Damaged, false);
        EXPECT_FALSE(normal.Ok) << "the normal reading takes it";
        const Outcome repaired = converted(c.Damaged, true);
        ASSERT_TRUE(repaired.Ok) << repaired.Message;
        EXPECT_EQ(repaired.Repairs, c.Repairs);
        const Outcome reference = converted(c.Equivalent, false);
        ASSERT_TRUE(reference.Ok) << reference.Message;
        EXPECT_EQ(repaired.Output, reference.Output);
        // Pieces of 1, 3 and 7 bytes split tags, lengths and events at many different places. 4096
        // is longer than these files, so there the size of a read is set by what the library asks
        // for.
        for (const std::size_t pieceSize : {1, 3, 7, 4096}) {
            SCOPED_TRACE("streamed in pieces of " + std::to_string(pieceSize));
            const Outcome fromStream = streamed(c.Damaged, pieceSize);
            ASSERT_TRUE(fromStream.Ok) << fromStream.Message;
            EXPECT_EQ(fromStream.Repairs, c.Repairs);
            EXPECT_EQ(fromStream.Output, reference.Output);
        }
    }
}

TEST(Repair, AHeaderDeclaredLongerThanItIsFindsTheFirstTrackAfterItsSixBytes)
{
    Bytes damaged = cat({longHeader(1, 2, 96, 0), FirstChunk, SecondChunk});
    // Byte 7 is the lowest byte of the header's length. A length of 22 puts the first track at 8 +
    // 22 = 30, in the middle of track 1's events, while its chunk really begins at 14, the place
    // the warning names.
    damaged[7] = 22; // declared 22, followed by the first track chunk at once
    const Outcome repaired = converted(damaged, true);
    ASSERT_TRUE(repaired.Ok) << repaired.Message;
    EXPECT_EQ(repaired.Repairs,
              std::vector<std::string>{"warning: repaired: 1 track chunk found off its declared place (track 1 at byte 14)"});
    EXPECT_EQ(repaired.Output, converted(Clean, false).Output);
}

TEST(Repair, RefusesWhatIsNoMidiFileWithTheNormalReadingsMessage)
{
    // An input the lenient reading must refuse too. The message names the first four bytes as one
    // hexadecimal number without leading zeros: \"not \" gives 6E6F7420, and a zero byte before
    // MThd gives 4D5468.
    struct Refusal {
        const char* Name;
        Bytes Input;
        std::string Message;
    };
    const Refusal refusals[] = {
        {"text", text("not a MIDI file at all"), "Invalid midi header 6E6F7420"},
        {"empty", {}, "EOF"},
        {"a header cut short", Bytes(Clean.begin(), Clean.begin() + 11), "unexpected EOF"},
        {"the header beyond the first 1,024 bytes", cat({Bytes(1024, 0), Clean}), "Invalid midi header 0"},
        {"a header length below 6", cat({{0}, text("MThd"), bigEndian(4, 4), bigEndian(0, 4), FirstChunk}),
         "Invalid midi header 4D5468"},
        {"format 3 after a stray byte", cat({{0}, header(3, 1, 96), FirstChunk}), "Invalid midi type"},
        {"running status with no status before it, after a stray byte",
         cat({{0}, header(0, 1, 96), trackChunk({0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         "Running event with no previous midi event"},
        {"running status with no status after a dropped system message",
         cat({header(0, 1, 96), trackChunk({0x00, 0xF8, 0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         "Running event with no previous midi event"},
        {"a header and no track chunk", cat({header(1, 2, 96), text("garbage!")}), "Invalid track header"},
        {"a RIFF file without a data chunk", cat({text("RIFF"), littleEndian32(16), text("RMIDLIST"), littleEndian32(4),
                                                  text("abcd")}),
         "Invalid midi header 52494646"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.Name);
        const Outcome repaired = converted(refusal.Input, true);
        EXPECT_FALSE(repaired.Ok);
        EXPECT_EQ(repaired.Message, refusal.Message);
        // A refusal must not depend on how the input arrives, so the same message is expected from
        // pieces of 5 bytes, which end inside tags and lengths.
        const Outcome fromStream = streamed(refusal.Input, 5);
        EXPECT_FALSE(fromStream.Ok);
        EXPECT_EQ(fromStream.Message, refusal.Message);
    }
}

// Each start leads the reader to a different point before the zeros take over: the search for a
// header, a huge header length, a huge chunk of another kind and a huge track. In the last, the
// zeros read as a zero delta and then a data byte with no status before it.
TEST(Repair, AnEndlessStreamBehindADamagedLengthStopsSoon)
{
    // An endless input, zeros after a start of its own: the reading asks
    // for no more than it can use, and refuses.
    const std::vector<std::pair<Bytes, std::string>> starts = {
        {{}, "Invalid midi header 0"},
        {cat({text("MThd"), bigEndian(0xFFFFFFF0, 4), bigEndian(0, 2), bigEndian(1, 2), bigEndian(96, 2)}),
         "Invalid midi header length 4294967280"},
        {cat({header(1, 2, 96), chunk("XFIH", {}), text("XFIH"), bigEndian(0xFFFFFFF0, 4)}), "Invalid track header"},
        {cat({header(0, 1, 96), bigEndian(TrackHeader, 4), bigEndian(0xFFFFFFFF, 4)}),
         "Running event with no previous midi event"},
    };
    for (const auto& [start, message] : starts) {
        // Counts the bytes handed out over the calls for one start. It also serves as the position
        // in the stream, and begins again at 0 for the next start.
        std::size_t given = 0;
        const midi0::InputReader endless = [&](std::span<std::uint8_t> into) -> midi0::Result<std::size_t> {
            // Fills the whole request, first from the prepared start and then with zeros. Since it
            // does not report 0 bytes for a request that has room, the library cannot learn of an
            // end and has to stop by its own limits.
            for (std::size_t at = 0; at < into.size(); ++at, ++given)
                into[at] = given < start.size() ? start[given] : 0;
            return into.size();
        };
        midi0::Result<midi0::Conversion> read = midi0::read(endless, 0, optionsWith(true));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().Message, message);
        // The bound is 67,108,864 bytes, far below the lengths of nearly 4 GiB declared in the
        // starts, so a reader that fetched a chunk by its declared length would exceed it.
        EXPECT_LE(given, std::size_t{1} << 26) << "read on far into the stream";
    }
}

// Runs over real files, where the repair must stay out of the way: the same output bytes and an
// empty list of repairs. Files that the normal reading refuses are passed over.
TEST(Repair, AFileTheNormalReadingTakesConvertsToTheSameBytes)
{
    // The normal outcomes of the probe files and examples are in cli_test.cpp;
    // here only that --repair changes nothing on the files that convert.
    int compared = 0;
    for (const fs::path& folder : {testDataPath("test-midi-files"), examplePath(""), testDataPath("corpus")}) {
        // Looks at the files directly in the folder, not in folders below it. The extension is
        // compared exactly, so a name ending in .MID or .kar is left out.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".mid")
                continue;
            const Bytes input = readFile(entry.path());
            const Outcome normal = converted(input, false);
            if (!normal.Ok)
                continue;
            const Outcome repaired = converted(input, true);
            ASSERT_TRUE(repaired.Ok) << entry.path();
            EXPECT_EQ(repaired.Output, normal.Output) << entry.path();
            EXPECT_TRUE(repaired.Repairs.empty()) << entry.path();
            ++compared;
        }
    }
    // Guards against a test that passes because it compared next to nothing, as it would if the
    // folders were empty or the normal reading began to refuse most files.
    EXPECT_GT(compared, 50);
}

// A probe file without the bytes [at, at + count) of its one track chunk,
// which runs to the end of the file, its length set to match: the clean file
// of the same music.
Bytes withoutTrackBytes(const Bytes& probe, std::size_t at, std::size_t count)
{
    // Needs the layout described above: the track's length at bytes 18 to 21 and its events from
    // 22. The removed bytes must lie among the events, so that the length field stays in place.
    Bytes bytes = probe;
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    // The new length is what follows byte 22. In the probe with the missing byte, 267 bytes less 3
    // leave 264, so the length becomes 242.
    const Bytes length = bigEndian(static_cast<std::uint32_t>(bytes.size() - 22), 4);
    std::copy(length.begin(), length.end(), bytes.begin() + 18);
    return bytes;
}

TEST(Repair, ThePublicProbeFilesOfDamage)
{
    const std::string w = "warning: repaired: ";
    // The range to remove starts one byte before the message the warning names, at its delta: a
    // message reported at byte 216 with one data byte is taken out as 3 bytes from 215.
    struct Probe {
        const char* Name;
        std::vector<std::string> Repairs;
        // The clean equivalent: the probe without the bytes [At, At + Count).
        std::size_t At = 0, Count = 0;
    };
    // Each illegal message sits after a zero delta, which goes with it.
    const Probe probes[] = {
        {"test-illegal-message-all.mid", {w + "13 system common or real-time messages dropped (the first in track 1 at byte 187)"}, 186, 30},
        {"test-illegal-message-f1-xx.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 216)"}, 215, 3},
        {"test-illegal-message-f2-xx-xx.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 221)"}, 220, 4},
        {"test-illegal-message-f3-xx.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 213)"}, 212, 3},
        {"test-illegal-message-f4.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 205)"}, 204, 2},
        {"test-illegal-message-f5.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 205)"}, 204, 2},
        {"test-illegal-message-f6.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 208)"}, 207, 2},
        {"test-illegal-message-f8.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 208)"}, 207, 2},
        {"test-illegal-message-f9.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 205)"}, 204, 2},
        {"test-illegal-message-fa.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 201)"}, 200, 2},
        {"test-illegal-message-fb.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 204)"}, 203, 2},
        {"test-illegal-message-fc.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 200)"}, 199, 2},
        {"test-illegal-message-fd.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 205)"}, 204, 2},
        {"test-illegal-message-fe.mid", {w + "1 system common or real-time message dropped (in track 1 at byte 210)"}, 209, 2},
        // Its end of track lacks its last byte: without the three there.
        {"test-corrupt-file-missing-byte.mid",
         {w + "the file ends 245 bytes into track 1's declared 246 bytes; its complete events are kept"}, 264, 3},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.Name);
        const Bytes input = readFile(testDataPath("test-midi-files") / probe.Name);
        const Outcome repaired = converted(input, true);
        ASSERT_TRUE(repaired.Ok) << repaired.Message;
        EXPECT_EQ(repaired.Repairs, probe.Repairs);
        // The range covers deltas, status bytes and data bytes together. For the probe with 13
        // messages that is 13 deltas, 13 status bytes and 4 data bytes, 30 in all. Because the
        // deltas are zero, removing them does not move the later events in time.
        const Bytes equivalent = withoutTrackBytes(input, probe.At, probe.Count);
        const Outcome reference = converted(equivalent, false);
        ASSERT_TRUE(reference.Ok) << reference.Message;
        EXPECT_EQ(repaired.Output, reference.Output);
    }
    // A track chunk after a chunk of another kind (35 bytes at 14).
    const Bytes nonMidi = readFile(testDataPath("test-midi-files") / "test-non-midi-track.mid");
    const Outcome repaired = converted(nonMidi, true);
    ASSERT_TRUE(repaired.Ok) << repaired.Message;
    EXPECT_EQ(repaired.Repairs, std::vector<std::string>{w + "1 chunk of another kind skipped (\"Junk\" at byte 14)"});
    Bytes equivalent = nonMidi;
    // Removes the whole chunk, its 8 bytes of tag and length and the 27 after them. The track
    // chunk moves up to byte 14 with its own length still right, so no length is rewritten here.
    equivalent.erase(equivalent.begin() + 14, equivalent.begin() + 14 + 35);
    EXPECT_EQ(repaired.Output, converted(equivalent, false).Output);
    // The normal reading takes these as they are.
    for (const char* name : {"test-corrupt-file-extra-byte.mid", "test-track-length.mid",
                             "test-running-status-metaevent.mid", "test-running-status-sysex.mid"}) {
        const Bytes input = readFile(testDataPath("test-midi-files") / name);
        EXPECT_TRUE(converted(input, false).Ok) << name;
        EXPECT_TRUE(converted(input, true).Repairs.empty()) << name;
    }
}

// Uses the C interface with two sources of warnings at once. The settings hold just an unknown
// key, which warns and changes no event, so the output must equal that of the clean file without
// settings.
TEST(Repair, TheCReportHoldsTheRepairLinesAfterTheSettingsWarnings)
{
    const Bytes damaged = cat({{0x0A}, Clean});
    const std::string settings = "tempo=2\n";
    // The empty braces zero the fields not set below. The options hold a plain pointer and a size
    // into the settings string, so that string has to outlive both calls.
    midi0_options options{};
    options.adjustment = MIDI0_SETTINGS;
    options.settings = settings.data();
    options.settings_size = settings.size();
    options.repair = 1;
    unsigned char* output = nullptr;
    size_t outputSize = 0;
    char* message = nullptr;
    midi0_report report{};
    ASSERT_EQ(midi0_convert_options(damaged.data(), damaged.size(), &options, &output, &outputSize, &message, &report),
              0)
        << message;
    EXPECT_EQ(Bytes(output, output + outputSize), converted(Clean, false).Output);
    // Checked with an assertion that ends the test, because building a std::string from a null
    // pointer is undefined.
    ASSERT_NE(report.warnings, nullptr);
    // The lines come as one string with a newline after each, the settings' warning before the
    // repair's.
    EXPECT_EQ(std::string(report.warnings), "warning: settings line 1: unknown key \"tempo\" ignored\n"
                                            "warning: repaired: 1 byte before the header skipped\n");
    // The output and the warnings were handed over to the caller, and are released before the
    // second call is given the same variables.
    midi0_free(output);
    midi0_free(report.warnings);
    // The same input without the repair must fail with 1. The message shows the stray 0A followed
    // by 4D 54 68, printed without a leading zero as A4D5468.
    options.repair = 0;
    EXPECT_EQ(midi0_convert_options(damaged.data(), damaged.size(), &options, &output, &outputSize, &message, &report),
              1);
    EXPECT_EQ(std::string(message), "Invalid midi header A4D5468");
    midi0_free(message);
}

// googletest makes a new fixture object for each test, so no output file of an earlier test can be
// mistaken for a new one. The two inputs hold the same music and differ in one stray byte in
// front.
struct RepairCliTest : testing::Test {
    ScratchDir Dir;
    void SetUp() override
    {
        writeFile(Dir / "damaged.mid", cat({{0x0A}, Clean}));
        writeFile(Dir / "good.mid", Clean);
    }
};

const std::string StrayByte = "warning: repaired: 1 byte before the header skipped";
const std::string MisplacedRepair = "warning: --repair must come right after the two file names; ignored";
const std::string MisplacedKeep = "warning: --keep must come right after the two file names; ignored";

TEST_F(RepairCliTest, RepairComesRightAfterTheFileNamesBeforeOrAfterTheKeepList)
{
    // One order of options after the two file names. Repairs says whether the option is in force,
    // which shows in whether the damaged file converts at all.
    struct Placement {
        std::vector<std::string> Options;
        bool Repairs;
        std::vector<std::string> Warnings; // for the good file
    };
    // The option counts right after the file names, with at most a keep list before it. After
    // --max it is ignored with a warning. A repeated one is warned about too, but the first stays
    // in force.
    const Placement placements[] = {
        {{"--repair"}, true, {}},
        {{"--repair", "--keep", "karaoke", "--max"}, true, {}},
        {{"--keep", "karaoke", "--repair", "--max"}, true, {}},
        {{"--max", "--repair"}, false, {MisplacedRepair}},
        {{"--keep", "all", "--max", "--repair"}, false, {MisplacedRepair}},
        {{"--repair", "--repair"}, true, {MisplacedRepair}},
        {{"--repair", "--keep", "karaoke", "--repair"}, true, {MisplacedRepair}},
        {{"--metadata", "--repair"}, false, {}}, // the settings file's name
    };
    for (const Placement& placement : placements) {
        SCOPED_TRACE(::testing::PrintToString(placement.Options));
        std::vector<std::string> args = {"good.mid", "out.mid"};
        args.insert(args.end(), placement.Options.begin(), placement.Options.end());
        // After --metadata the next word is taken as the name of the settings file, so a file
        // called --repair has to exist for this run. The option is then not in force, and no
        // warning is expected.
        if (placement.Options.back() == "--repair" && placement.Options.front() == "--metadata")
            writeFile(Dir / "--repair", std::string("volume=1\n"));
        const RunResult good = runMidi0(args, Dir.Path);
        EXPECT_EQ(good.ExitStatus, 0) << good.Stderr;
        EXPECT_TRUE(isLogLines(good.Stderr, placement.Warnings)) << good.Stderr;
        // Read before the second run, which writes to the same name.
        const Bytes goodOutput = readFile(Dir / "out.mid");
        args[0] = "damaged.mid";
        const RunResult damaged = runMidi0(args, Dir.Path);
        if (placement.Repairs) {
            EXPECT_EQ(damaged.ExitStatus, 0) << damaged.Stderr;
            std::vector<std::string> warnings = placement.Warnings;
            // The damaged file gives the same warnings about the options as the good one, and
            // after them the line for its own repair.
            warnings.push_back(StrayByte);
            EXPECT_TRUE(isLogLines(damaged.Stderr, warnings)) << damaged.Stderr;
            EXPECT_EQ(readFile(Dir / "out.mid"), goodOutput);
        } else {
            // Where the option was not in force, the stray byte makes the normal reading refuse
            // the file, so the run fails with that reading's message.
            EXPECT_EQ(damaged.ExitStatus, 1);
            EXPECT_TRUE(isLogLine(damaged.Stderr, "Invalid midi header A4D5468")) << damaged.Stderr;
        }
    }
}

// An option word standing where a file name belongs must stop the run with a message that says
// which place it took, and how to name a real file like that. Neither run may leave an output
// file.
TEST_F(RepairCliTest, RepairInAFilesPlaceIsRefused)
{
    const RunResult input = runMidi0({"--repair", "out.mid"}, Dir.Path);
    EXPECT_EQ(input.ExitStatus, 1);
    EXPECT_TRUE(isLogLine(input.Stderr, "option \"--repair\" in place of the input file; options come after the two "
                                        "file names (a file of that name: ./--repair)"))
        << input.Stderr;
    const RunResult output = runMidi0({"damaged.mid", "--repair", "out.mid"}, Dir.Path);
    EXPECT_EQ(output.ExitStatus, 1);
    EXPECT_TRUE(isLogLine(output.Stderr, "option \"--repair\" in place of the output file; options come after the "
                                         "two file names (a file of that name: ./--repair)"))
        << output.Stderr;
    EXPECT_FALSE(fs::exists(Dir / "out.mid"));
}

// One run that draws warnings from the settings, two misplaced options, the repair and the dropped
// lyric, to pin down their order.
TEST_F(RepairCliTest, TheRepairLinesComeAfterTheMisplacedOptionsAndBeforeTheWords)
{
    // A karaoke file with a stray byte before its header and a lyric.
    const MidiModel song{0, 96, {{metaEvent(0, MetaLyric, text("la")), channelEvent(0, MidiOn, 0, 60, 100),
                                  channelEvent(96, MidiOff, 0, 60, 0), endOfTrack(96)}}};
    writeFile(Dir / "song.kar", cat({{0x0A}, encodeFile(song)}));
    writeFile(Dir / "tune.txt", std::string("tempo=2\n"));
    // The first --repair is in its place and takes effect. The --keep after the settings file
    // comes too late and is ignored, so the lyric is dropped and counted as 1 in the last warning.
    const RunResult run = runMidi0({"song.kar", "out.mid", "--repair", "--metadata", "tune.txt", "--keep", "lyrics",
                                    "--repair"},
                                   Dir.Path);
    EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
    EXPECT_TRUE(isLogLines(run.Stderr, {"warning: settings line 1: unknown key \"tempo\" ignored", MisplacedKeep,
                                        MisplacedRepair, StrayByte,
                                        "warning: the words are dropped (lyric or text events: 1); --keep karaoke "
                                        "keeps them"}))
        << run.Stderr;
}

// /dev/zero has no end, so the run can finish only if the search for a header gives up after a
// limited number of bytes. The failure comes before an output file is left behind.
TEST_F(RepairCliTest, AnEndlessInputFailsAtOnce)
{
    const RunResult run = runMidi0({"/dev/zero", "out.mid", "--repair"}, Dir.Path);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_TRUE(isLogLine(run.Stderr, "Invalid midi header 0")) << run.Stderr;
    EXPECT_FALSE(fs::exists(Dir / "out.mid"));
}

} // namespace
