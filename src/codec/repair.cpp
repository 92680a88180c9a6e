#include "codec/repair.h"

#include "base/text.h"
#include "codec/parse.h"
#include "codec/write.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr std::size_t HeaderBytes = 14; // "MThd", 6, format, tracks, division
// How far in the header's tag is looked for, and a RIFF file's data chunk:
// a MacBinary or HTTP header is far shorter, and an endless stream of
// anything else stops there.
constexpr std::size_t HeaderSearchBytes = 1024;
constexpr std::size_t RiffSearchBytes = 1 << 16;
// How far from its expected place a track chunk's tag is taken.
constexpr std::size_t NearBytes = 3;

constexpr std::uint32_t RiffTag = 0x52494646; // "RIFF"
constexpr std::uint32_t RmidTag = 0x524D4944; // "RMID"
constexpr std::uint32_t DataTag = 0x64617461; // "data"

// at + bytes, or SIZE_MAX where that is beyond any input (a damaged length).
std::size_t plus(std::size_t at, std::uint64_t bytes)
{
    return bytes >= SIZE_MAX - at ? SIZE_MAX : at + static_cast<std::size_t>(bytes);
}

// The input from its first byte: the source's bytes with its Pos kept at 0,
// so that fillTo counts from there.
struct Input {
    ByteSource& Source;
    std::size_t Limit = SIZE_MAX; // the end of a RIFF file's data chunk
    Status Failed;                // the first failing read: the bytes end there
    std::size_t SkipFrom = 0;     // where the bytes the reading skips begin (see reachSkipping)
};

// Asks for the bytes from the start up to want; gives how many are there,
// fewer only at the input's end (or its limit).
std::size_t reach(Input& input, std::size_t want)
{
    want = std::min(want, input.Limit);
    ByteSource& source = input.Source;
    if (source.Bytes.Size < want && !input.Failed) {
        source.Pos = 0;
        Result<std::size_t> there = fillTo(source, want);
        if (!there.ok())
            input.Failed = there.error();
    }
    return std::min(source.Bytes.Size, want);
}

// Whether the count bytes from at are there.
bool has(Input& input, std::size_t at, std::size_t count)
{
    const std::size_t end = plus(at, count);
    return end != SIZE_MAX && reach(input, end) == end;
}

// Asks for the bytes up to want where the reading skips them rather than
// reads them as events (to a chunk's declared end, from SkipFrom): no
// further than SkipAheadBytes on, so that an endless stream behind a damaged
// length stops soon. Bytes already there are not limited.
constexpr std::size_t SkipAheadBytes = 1 << 24;

std::size_t reachSkipping(Input& input, std::size_t want)
{
    const std::size_t there = std::min(input.Source.Bytes.Size, input.Limit);
    return want <= there ? want : reach(input, std::min(want, plus(input.SkipFrom, SkipAheadBytes)));
}

bool hasSkipping(Input& input, std::size_t at, std::size_t count)
{
    const std::size_t end = plus(at, count);
    return end != SIZE_MAX && reachSkipping(input, end) == end;
}

// The bytes from the start; they move when more are read.
const std::uint8_t* bytesOf(const Input& input)
{
    return input.Source.Bytes.Data;
}

std::uint32_t bigEndian32At(const Input& input, std::size_t at)
{
    return bigEndian32(bytesOf(input) + at);
}

std::uint16_t bigEndian16At(const Input& input, std::size_t at)
{
    const std::uint8_t* const bytes = bytesOf(input) + at;
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t littleEndian32At(const Input& input, std::size_t at)
{
    const std::uint8_t* const bytes = bytesOf(input) + at;
    return (std::uint32_t{bytes[3]} << 24) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[1]} << 8) |
           bytes[0];
}

// A chunk tag of another kind: four printable ASCII characters.
bool isChunkTag(const std::uint8_t* tag)
{
    return std::all_of(tag, tag + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// How many repairs of one kind, and where the first was.
struct Tally {
    std::uint64_t Count = 0;
    std::size_t Track = 0; // from 1
    std::size_t At = 0;    // the byte's offset in the input
};

void note(Tally& tally, std::size_t track, std::size_t at)
{
    if (tally.Count++ == 0) {
        tally.Track = track;
        tally.At = at;
    }
}

void add(Tally& into, const Tally& more)
{
    if (more.Count == 0)
        return;
    if (into.Count == 0) {
        into.Track = more.Track;
        into.At = more.At;
    }
    into.Count += more.Count;
}

// F1 to F6 and F8 to FE: messages of a MIDI cable, no events of a file.
bool isSystemMessage(std::uint8_t status)
{
    return (status >= 0xF1 && status <= 0xF6) || (status >= 0xF8 && status <= 0xFE);
}

std::size_t systemDataBytes(std::uint8_t status)
{
    return status == 0xF2 ? 2 : status == 0xF1 || status == 0xF3 ? 1 : 0;
}

bool isEndOfTrack(const MidiEvent& event)
{
    return event.EventType == MetaOrSysEx && event.Channel == MetaChannel && event.FirstParam == MetaEnd;
}

// Appends event, encoded after before (nullptr for a track's first).
void encodeAfter(std::vector<std::uint8_t>& out, const MidiEvent& event, const MidiEvent* before)
{
    const std::size_t size = out.size();
    out.resize(size + MaxEventHeadBytes + event.Payload.size());
    const std::uint8_t* const end = writeEvent(out.data() + size, event, before);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// One reading of a track chunk's events.
struct TrackRead {
    std::vector<std::uint8_t> Events; // those kept, encoded
    Tally HighData, System, Overrun;
    std::size_t EventsEnd = 0; // where the last event kept ends
    std::size_t AfterEnd = 0;  // where its end of track ends (0: it has none)
    bool CutShort = false;     // the input ends before its declared end
    std::size_t HighDataAt = 0; // read with data bytes above 127 refused: the first, where it stopped (0: none)
    Status Refused;
};

// The first data byte above 127 of the channel event at at, which fails to
// decode for it: the decoding with 127 in their place tells where the event
// ends, in its data bytes. Where that decoding finds the second data byte
// missing, the first is the last byte there.
std::size_t firstHighDataByte(const std::uint8_t* data, std::size_t at, const std::uint8_t* end, RunningState running)
{
    const std::uint8_t* next = data + at;
    MidiEvent event;
    if (decodeEvent<true>(next, end, running, event) != EventFault::None)
        return static_cast<std::size_t>(end - 1 - data);
    for (const std::uint8_t* byte = next - bytesForEvent(event.EventType); byte < next; ++byte)
        if (*byte & 0x80u)
            return static_cast<std::size_t>(byte - data);
    return at;
}

// Reads the events of the track chunk whose events span [begin,
// declaredEnd), as far as the input reaches: to its first end of track, or
// the first event that does not fit, or a data byte above 127 unless
// HighDataAs127 reads it as 127. System messages are dropped, their delta
// times kept.
template <bool HighDataAs127>
TrackRead readEvents(Input& input, std::size_t begin, std::size_t declaredEnd, std::size_t track)
{
    TrackRead read;
    read.EventsEnd = begin;
    const std::size_t stop = std::min(declaredEnd, input.Limit);
    RunningState running;
    MidiEvent before;
    bool kept = false;
    std::size_t at = begin;
    for (;;) {
        if (at >= stop) {
            read.CutShort = stop < declaredEnd;
            return read;
        }
        MidiEvent event;
        const std::uint8_t* next = nullptr;
        std::size_t systemAt = 0; // a system message's status byte, when one is dropped
        std::uint32_t systemDelta = 0;
        // The decoding of the event at at, as far as the bytes there reach.
        const auto decode = [&](const std::uint8_t* data, const std::uint8_t* end) {
            const std::uint8_t* status = data + at;
            if (!decodeVarInt(status, end, systemDelta) || status == end)
                return EventFault::EndOfInput;
            if (isSystemMessage(*status)) {
                const std::size_t length = 1 + systemDataBytes(*status);
                if (static_cast<std::size_t>(end - status) < length)
                    return EventFault::EndOfInput;
                systemAt = static_cast<std::size_t>(status - data);
                next = status + length;
                return EventFault::None;
            }
            next = data + at;
            return decodeEvent<HighDataAs127>(next, end, running, event);
        };
        EventFault fault;
        for (;;) {
            const std::size_t size = input.Source.Bytes.Size;
            fault = decode(bytesOf(input), bytesOf(input) + std::min(stop, size));
            if (!isCutShort(fault) || size >= stop || reach(input, plus(size, 1)) <= size)
                break;
        }
        const std::size_t size = input.Source.Bytes.Size;
        const std::uint8_t* const data = bytesOf(input);
        const std::uint8_t* const end = data + std::min(stop, size);
        if (fault == EventFault::None && systemAt > 0) {
            note(read.System, track, systemAt);
            running.Time += systemDelta;
            at = static_cast<std::size_t>(next - data);
            continue;
        }
        if (fault == EventFault::None) {
            if constexpr (HighDataAs127) {
                if (event.EventType != MetaOrSysEx)
                    for (const std::uint8_t* byte = next - bytesForEvent(event.EventType); byte < next; ++byte)
                        if (*byte & 0x80u)
                            note(read.HighData, track, static_cast<std::size_t>(byte - data));
            }
            encodeAfter(read.Events, event, kept ? &before : nullptr);
            before = event;
            before.Payload = {};
            kept = true;
            at = static_cast<std::size_t>(next - data);
            read.EventsEnd = at;
            if (isEndOfTrack(event)) {
                read.AfterEnd = at;
                return read;
            }
            continue;
        }
        if (isCutShort(fault)) {
            if (size >= stop && stop == declaredEnd)
                note(read.Overrun, track, at);
            else
                read.CutShort = true;
        } else if (fault == EventFault::DataHighBit) {
            read.HighDataAt = firstHighDataByte(data, at, end, running);
        } else {
            read.Refused = faultError(fault);
        }
        return read;
    }
}

// Where the next track chunk's header is: at the declared end of the chunk
// before, else where its events ended, else within NearBytes of either (the
// nearer first); never before floor.
std::optional<std::size_t> trackChunkNear(Input& input, std::size_t declared, std::size_t ended, std::size_t floor)
{
    const auto isTrackChunk = [&](std::size_t at) {
        return at >= floor && hasSkipping(input, at, ChunkHeaderBytes) && bigEndian32At(input, at) == TrackHeader;
    };
    for (std::size_t distance = 0; distance <= NearBytes; ++distance) {
        for (const std::size_t from : {declared, ended}) {
            if (distance > 0 && from >= distance && isTrackChunk(from - distance))
                return from - distance;
            if (isTrackChunk(plus(from, distance)))
                return plus(from, distance);
        }
    }
    return std::nullopt;
}

// What the reading repaired, for the lines.
struct Repairs {
    bool Riff = false;
    std::size_t Base = 0;         // where the MIDI file starts in the input
    std::size_t BeforeHeader = 0; // bytes skipped before "MThd"
    std::size_t HeaderAt = 0;
    std::uint32_t HeaderLength = 6;
    bool LongHeaderSkipped = false;
    Tally Alien;
    std::string AlienTag; // the first's
    Tally OffPlace, AfterEnd, Overrun, System, HighData, EndsBeforeHighData;
    bool CutShort = false;
    std::size_t CutTrack = 0, CutInto = 0, CutAt = 0;
    std::uint32_t CutDeclared = 0;
    std::uint16_t Declared = 0, Found = 0;
};

std::string counted(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "(in track 2 at byte 1234)", or for more than one "(the first in ...)".
std::string where(const Tally& tally)
{
    return std::string(tally.Count == 1 ? "(in" : "(the first in") + " track " + std::to_string(tally.Track) +
           " at byte " + std::to_string(tally.At) + ")";
}

std::vector<std::string> linesOf(const Repairs& repairs)
{
    std::vector<std::pair<std::size_t, std::string>> lines; // each with where its first repair is
    if (repairs.Riff)
        lines.emplace_back(0, "the MIDI file inside a RIFF (RMID) wrapper is read");
    if (repairs.BeforeHeader > 0)
        lines.emplace_back(repairs.Base,
                           counted(repairs.BeforeHeader, "byte", "bytes") + " before the header skipped");
    if (repairs.LongHeaderSkipped) {
        const std::uint32_t extra = repairs.HeaderLength - 6;
        lines.emplace_back(repairs.HeaderAt + HeaderBytes,
                           "the header is " + std::to_string(repairs.HeaderLength) + " bytes long; the " +
                               std::to_string(extra) + (extra == 1 ? " after the first 6 is" : " after the first 6 are") +
                               " skipped");
    }
    const auto tallied = [&lines](const Tally& tally, const char* one, const char* many) {
        if (tally.Count > 0)
            lines.emplace_back(tally.At, counted(tally.Count, one, many) + " " + where(tally));
    };
    if (const Tally& alien = repairs.Alien; alien.Count > 0)
        lines.emplace_back(alien.At, counted(alien.Count, "chunk", "chunks") + " of another kind skipped (" +
                                         (alien.Count == 1 ? "" : "the first ") + quoteText(repairs.AlienTag) +
                                         " at byte " + std::to_string(alien.At) + ")");
    if (const Tally& off = repairs.OffPlace; off.Count > 0)
        lines.emplace_back(off.At, off.Count == 1 ? "1 track chunk found off its declared place (track " +
                                                        std::to_string(off.Track) + " at byte " +
                                                        std::to_string(off.At) + ")"
                                                  : std::to_string(off.Count) +
                                                        " track chunks found off their declared place (the first, "
                                                        "track " +
                                                        std::to_string(off.Track) + ", at byte " +
                                                        std::to_string(off.At) + ")");
    tallied(repairs.AfterEnd, "track holds bytes after its end of track, skipped",
            "tracks hold bytes after their end of track, skipped");
    tallied(repairs.Overrun, "event running past its track's end dropped",
            "events running past their track's end dropped");
    tallied(repairs.System, "system common or real-time message dropped",
            "system common or real-time messages dropped");
    tallied(repairs.HighData, "data byte above 127 read as 127", "data bytes above 127 read as 127");
    tallied(repairs.EndsBeforeHighData, "track ends before a data byte above 127",
            "tracks end before a data byte above 127");
    if (repairs.CutShort)
        lines.emplace_back(repairs.CutAt, "the file ends " + counted(repairs.CutInto, "byte", "bytes") +
                                              " into track " + std::to_string(repairs.CutTrack) + "'s declared " +
                                              counted(repairs.CutDeclared, "byte", "bytes") +
                                              "; its complete events are kept");
    if (repairs.Found < repairs.Declared)
        lines.emplace_back(SIZE_MAX, "the header declares " + counted(repairs.Declared, "track", "tracks") +
                                         "; the file holds " + std::to_string(repairs.Found));
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> texts;
    for (auto& line : lines)
        texts.push_back("warning: repaired: " + std::move(line.second));
    return texts;
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The refusal of what is not a MIDI file at all: the normal reading's
// message stands, unless the input failed to read.
Error notMidi(const Input& input)
{
    return input.Failed ? *input.Failed : Error{};
}

} // namespace

Result<Repaired> repairMidi(ByteSource& source)
{
    Input input{source, SIZE_MAX, std::nullopt};
    Repairs repairs;
    if (has(input, 0, 12) && bigEndian32At(input, 0) == RiffTag && bigEndian32At(input, 8) == RmidTag) {
        // The RIFF chunks after the form type: tag, length (little-endian),
        // data padded to an even length.
        std::size_t at = 12;
        while (at < RiffSearchBytes && has(input, at, ChunkHeaderBytes) && bigEndian32At(input, at) != DataTag) {
            const std::uint32_t length = littleEndian32At(input, at + 4);
            at = plus(at + ChunkHeaderBytes, std::uint64_t{length} + (length & 1));
        }
        if (at >= RiffSearchBytes || !has(input, at, ChunkHeaderBytes))
            return notMidi(input);
        repairs.Riff = true;
        repairs.Base = at + ChunkHeaderBytes;
        input.Limit = plus(repairs.Base, littleEndian32At(input, at + 4));
    }
    const std::size_t base = repairs.Base;
    std::optional<std::size_t> header;
    const std::size_t searched = reach(input, plus(base, HeaderSearchBytes + 3));
    for (std::size_t at = base; at < base + HeaderSearchBytes && plus(at, 4) <= searched; ++at)
        if (bigEndian32At(input, at) == MidiHeader) {
            header = at;
            break;
        }
    if (!header || !has(input, *header, HeaderBytes))
        return notMidi(input);
    const std::size_t headerAt = *header;
    repairs.BeforeHeader = headerAt - base;
    repairs.HeaderAt = headerAt;
    repairs.HeaderLength = bigEndian32At(input, headerAt + 4);
    if (repairs.HeaderLength < 6)
        return notMidi(input);
    const std::uint16_t format = bigEndian16At(input, headerAt + 8);
    if (format > MultipleTracksAsync)
        return Error{"Invalid midi type"};
    repairs.Declared = bigEndian16At(input, headerAt + 10);
    const std::uint16_t division = bigEndian16At(input, headerAt + 12);

    std::vector<std::uint8_t> out;
    appendBigEndian(out, MidiHeader, 4);
    appendBigEndian(out, 6, 4);
    appendBigEndian(out, format, 2);
    appendBigEndian(out, 0, 2); // the tracks found, once known
    appendBigEndian(out, division, 2);

    // The chunk before the next one: where it ends as declared, where its
    // events ended, and where its data starts (the header's, first).
    std::size_t declaredEnd = plus(headerAt + ChunkHeaderBytes, repairs.HeaderLength);
    std::size_t eventsEnd = headerAt + HeaderBytes;
    std::size_t floor = headerAt + HeaderBytes;
    input.SkipFrom = floor;
    bool afterHeader = true;
    // The track before, whose bytes after its end of track are skipped if
    // the next chunk is found beyond them.
    std::size_t lastTrack = 0, lastAfterEnd = 0, lastBegin = 0, lastDeclaredEnd = 0;
    std::uint32_t lastLength = 0;
    const auto leaveTrack = [&](std::size_t nextAt) {
        if (lastAfterEnd > 0 && std::min(nextAt, lastDeclaredEnd) > lastAfterEnd)
            note(repairs.AfterEnd, lastTrack, lastAfterEnd);
        lastAfterEnd = 0;
    };
    while (repairs.Found < repairs.Declared) {
        const std::optional<std::size_t> chunk = trackChunkNear(input, declaredEnd, eventsEnd, floor);
        if (!chunk && hasSkipping(input, declaredEnd, ChunkHeaderBytes) &&
            isChunkTag(bytesOf(input) + declaredEnd)) {
            // A chunk of another kind, skipped by its length.
            leaveTrack(declaredEnd);
            repairs.LongHeaderSkipped |= afterHeader && repairs.HeaderLength > 6;
            afterHeader = false;
            if (repairs.Alien.Count == 0)
                repairs.AlienTag.assign(reinterpret_cast<const char*>(bytesOf(input) + declaredEnd), 4);
            note(repairs.Alien, repairs.Found + 1, declaredEnd);
            floor = input.SkipFrom = declaredEnd + ChunkHeaderBytes;
            declaredEnd = eventsEnd = plus(floor, bigEndian32At(input, declaredEnd + 4));
            continue;
        }
        if (!chunk)
            break;
        const std::size_t at = *chunk;
        leaveTrack(at);
        const std::size_t track = ++repairs.Found;
        if (at != declaredEnd)
            note(repairs.OffPlace, track, at);
        else
            repairs.LongHeaderSkipped |= afterHeader && repairs.HeaderLength > 6;
        afterHeader = false;
        const std::uint32_t length = bigEndian32At(input, at + 4);
        const std::size_t begin = at + ChunkHeaderBytes;
        const std::size_t end = plus(begin, length);
        TrackRead read = readEvents<true>(input, begin, end, track);
        if (read.Refused)
            return *read.Refused;
        if (read.HighData.Count > 0 && read.Overrun.Count > 0) {
            // Read so, the track runs past its declared end: a byte above
            // 127 is more likely a status byte where a data byte is missing,
            // and the track ends before the first. (A track cut short by the
            // input's end has no end to tell, and keeps what it read so.)
            read = readEvents<false>(input, begin, end, track);
            if (read.Refused)
                return *read.Refused;
            if (read.HighDataAt > 0)
                note(repairs.EndsBeforeHighData, track, read.HighDataAt);
        }
        add(repairs.HighData, read.HighData);
        add(repairs.System, read.System);
        add(repairs.Overrun, read.Overrun);
        appendBigEndian(out, TrackHeader, 4);
        appendBigEndian(out, static_cast<std::uint32_t>(read.Events.size()), 4);
        out.insert(out.end(), read.Events.begin(), read.Events.end());
        lastTrack = track;
        lastBegin = begin;
        lastDeclaredEnd = end;
        lastLength = length;
        input.SkipFrom = read.EventsEnd;
        if (read.CutShort)
            break;
        lastAfterEnd = read.AfterEnd;
        declaredEnd = end;
        eventsEnd = read.EventsEnd;
        floor = begin;
    }
    if (lastAfterEnd > 0)
        leaveTrack(reachSkipping(input, plus(lastAfterEnd, 1)));
    // The last track found, at its end of track or not, may be declared
    // longer than the input.
    if (lastTrack > 0) {
        const std::size_t there = reachSkipping(input, lastDeclaredEnd);
        if (there < lastDeclaredEnd && (input.Source.Exhausted || !input.Source.Read || there == input.Limit)) {
            repairs.CutShort = true;
            repairs.CutTrack = lastTrack;
            repairs.CutInto = there - lastBegin;
            repairs.CutDeclared = lastLength;
            repairs.CutAt = there;
        }
    }
    if (input.Failed)
        return *input.Failed;
    if (repairs.Found == 0 && repairs.Declared > 0)
        return notMidi(input);

    Repaired repaired;
    repaired.Lines = linesOf(repairs);
    if (repaired.Lines.empty())
        return notMidi(input); // nothing the normal reading refused was found to repair
    out[10] = static_cast<std::uint8_t>(repairs.Found >> 8);
    out[11] = static_cast<std::uint8_t>(repairs.Found);
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(out.size()));
    if (!bytes)
        return Error{"out of memory"};
    std::memcpy(bytes, out.data(), out.size());
    repaired.Bytes.Owned.reset(bytes);
    repaired.Bytes.Data = bytes;
    repaired.Bytes.Size = out.size();
    return repaired;
}
