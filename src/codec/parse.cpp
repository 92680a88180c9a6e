#include "codec/parse.h"

#include "merge/gather.h"
#include "threads/runner.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr std::size_t ChunkHeaderBytes = 8; // tag and length

Error formatError(const char* format, std::uint32_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    return Error{text};
}

// Notes the facts of a class-15 event that the conversion needs later; true
// for an end of track.
bool noteMetaFacts(FileFacts& facts, const MidiEvent& event)
{
    if (event.Channel == MetaChannel) {
        ++facts.Counts.Meta[event.FirstParam];
        if (event.FirstParam == MetaEnd) {
            facts.LatestEndOfTrack = std::max(facts.LatestEndOfTrack, event.AbsoluteTime);
            return true;
        }
    } else if (event.Channel == SysExChannel) {
        ++facts.Counts.SysEx[event.FirstParam];
    } else {
        ++facts.Counts.Escape[event.FirstParam];
    }
    return false;
}

// Where the check of one track stands.
struct TrackCheck {
    std::uint32_t TrackLength = 0;
    std::uint32_t BytesRead = 0; // wraps modulo 2^32, as the chunk length it is compared with
    RunningState Previous;
    bool TimesGoBack = false;
    std::size_t AfterEndOfTrack = 0; // where the latest end of track ends in the bytes (0: none)
    // Where checkpoints go (nullptr: none are noted), every Interval events.
    std::vector<Checkpoint>* Checkpoints = nullptr;
    std::size_t Interval = 0;
    std::size_t UntilCheckpoint = 0; // events before the next one
};

// Checks the track's events as far as the bytes there reach: the one loop
// every event of a file goes through. Gives the fault that stopped it, or
// None once the chunk is done.
template <bool NotesCheckpoints>
EventFault checkEventsThere(ByteSource& reader, TrackCheck& check, FileFacts& facts)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    const std::uint8_t* next = data + reader.Pos;
    const std::uint8_t* const end = data + reader.Bytes.Size;
    // The loop's state in locals, out of reach of what the loop stores.
    std::uint64_t channelEvents = 0;
    std::uint8_t loudest = facts.LoudestNoteOn;
    std::uint32_t bytesRead = check.BytesRead;
    const std::uint32_t trackLength = check.TrackLength;
    RunningState previous = check.Previous;
    bool timesGoBack = check.TimesGoBack;
    EventFault fault = EventFault::None;
    MidiEvent event; // every field is set by each decoding
    std::size_t untilCheckpoint = check.UntilCheckpoint;
    while (bytesRead < trackLength) {
        const std::uint8_t* const start = next;
        if constexpr (NotesCheckpoints) {
            if (--untilCheckpoint == 0) [[unlikely]] {
                untilCheckpoint = check.Interval;
                check.Checkpoints->push_back(
                    {static_cast<std::size_t>(start - data), previous.Time, previous.Status});
            }
        }
        const std::uint32_t timeBefore = previous.Time;
        fault = decodeEvent(next, end, previous, event);
        if (fault != EventFault::None) [[unlikely]]
            break;
        timesGoBack |= event.AbsoluteTime < timeBefore;
        if (event.EventType != Metadata) [[likely]] {
            ++channelEvents;
            // Without a branch: note-ons and other events alternate irregularly.
            loudest = std::max(loudest, event.EventType == MidiOn ? event.SecondParam : std::uint8_t{0});
        } else if (noteMetaFacts(facts, event)) {
            check.AfterEndOfTrack = static_cast<std::size_t>(next - data);
        }
        bytesRead += static_cast<std::uint32_t>(next - start);
    }
    reader.Pos = static_cast<std::size_t>(next - data);
    facts.Counts.Channel += channelEvents;
    facts.LoudestNoteOn = loudest;
    check.BytesRead = bytesRead;
    check.Previous = previous;
    check.TimesGoBack = timesGoBack;
    check.UntilCheckpoint = untilCheckpoint;
    return fault;
}

// A track chunk's tag and length, read one after the other as far as the
// input reaches.
Result<std::uint32_t> readChunkHeader(ByteSource& reader)
{
    Result<std::uint32_t> tag = readUint32(reader);
    if (!tag.ok())
        return tag.error();
    if (tag.value() != TrackHeader)
        return Error{"Invalid track header"};
    return readUint32(reader);
}

// Runs step (a decoding at the reader's position, which moves the position
// past what it decodes) until it gives no fault, reading more each time the
// bytes there end inside what it decodes and the input has more; otherwise
// the fault stands, as its error.
template <class Step>
[[gnu::always_inline]] inline Status decodeReadingMore(ByteSource& reader, Step&& step)
{
    for (;;) {
        const EventFault fault = step();
        if (fault == EventFault::None)
            return std::nullopt;
        if (!isCutShort(fault) || reader.Exhausted || !reader.Read)
            return faultError(fault);
        Result<std::size_t> there = fillTo(reader, bytesThere(reader) + 1);
        if (!there.ok())
            return there.error();
    }
}

} // namespace

Error faultError(EventFault fault)
{
    switch (fault) {
    case EventFault::EndOfInput: return Error{"EOF"};
    case EventFault::PayloadCutShort: return Error{"Could not read data"};
    case EventFault::RunningWithoutPrevious: return Error{"Running event with no previous midi event"};
    case EventFault::InvalidStatus: return Error{"Invalid metadata chunk"};
    case EventFault::DataHighBit: return Error{"Data had high bit set"};
    case EventFault::None: break;
    }
    return Error{""};
}

TrackEvents trackEvents(const Midi& midi, const Track& track)
{
    const std::span<const std::uint8_t> bytes = eventBytes(midi, track);
    TrackEvents events;
    events.Next = bytes.data();
    events.End = bytes.data() + bytes.size();
    return events;
}

Result<VarInt> readVarInt(ByteSource& reader)
{
    VarInt result;
    const Status failed = decodeReadingMore(reader, [&] {
        const std::uint8_t* const start = reader.Bytes.Data + reader.Pos;
        const std::uint8_t* next = start;
        if (!decodeVarInt(next, reader.Bytes.Data + reader.Bytes.Size, result.Value))
            return EventFault::EndOfInput;
        result.ByteCount = static_cast<std::uint32_t>(next - start);
        reader.Pos += result.ByteCount;
        return EventFault::None;
    });
    if (failed)
        return *failed;
    return result;
}

Result<ReadEvent> readMidiEvent(ByteSource& reader, RunningState& running)
{
    ReadEvent read;
    const Status failed = decodeReadingMore(reader, [&] {
        const std::uint8_t* const start = reader.Bytes.Data + reader.Pos;
        const std::uint8_t* next = start;
        const EventFault fault = decodeEvent(next, reader.Bytes.Data + reader.Bytes.Size, running, read.Event);
        read.ByteCount = static_cast<std::uint32_t>(next - start);
        reader.Pos += read.ByteCount;
        return fault;
    });
    if (failed)
        return *failed;
    return read;
}

Result<Track> checkTrackEvents(ByteSource& reader, std::uint32_t trackLength, std::uint16_t trackIndex,
                               FileFacts& facts, std::size_t checkpointEvery)
{
    // The chunk length only counts bytes: an event that runs past it is read
    // whole and the next chunk starts where it ended (no realigning, no seeking).
    Track track;
    track.Begin = reader.Pos;
    TrackCheck check;
    check.TrackLength = trackLength;
    Status failed;
    if (checkpointEvery != NoCheckpoints) {
        facts.CheckpointStarts.push_back(facts.Checkpoints.size());
        check.Checkpoints = &facts.Checkpoints;
        check.Interval = check.UntilCheckpoint = checkpointEvery ? checkpointEvery : checkpointInterval(trackLength);
        failed = decodeReadingMore(reader, [&] { return checkEventsThere<true>(reader, check, facts); });
    } else {
        failed = decodeReadingMore(reader, [&] { return checkEventsThere<false>(reader, check, facts); });
    }
    if (failed)
        return *failed;
    track.End = reader.Pos;
    if (check.TimesGoBack)
        facts.TimesGoBack.push_back(trackIndex);
    if (check.AfterEndOfTrack != track.End)
        facts.EndsOtherwise.push_back(trackIndex);
    // The first event's time is its delta, which the check has read whole.
    std::uint32_t firstTime = 0;
    const std::uint8_t* at = reader.Bytes.Data + track.Begin;
    if (track.End > track.Begin)
        (void)decodeVarInt(at, reader.Bytes.Data + track.End, firstTime);
    facts.FirstTimes.push_back(firstTime);
    const std::uint32_t lastTime = check.Previous.Time;
    facts.TrackSpans += lastTime > firstTime ? lastTime - firstTime : 0;
    facts.LatestLastTime = std::max(facts.LatestLastTime, lastTime);
    return track;
}

Result<Track> readTrack(ByteSource& reader, Midi& midi, std::uint16_t trackIndex, std::size_t checkpointEvery)
{
    // A file of many short tracks has as many chunk headers: when the header
    // is there whole, it is taken straight from the bytes.
    std::uint32_t trackLength;
    if (bytesThere(reader) >= ChunkHeaderBytes && bigEndian32(reader.Bytes.Data + reader.Pos) == TrackHeader)
        [[likely]] {
        trackLength = bigEndian32(reader.Bytes.Data + reader.Pos + 4);
        reader.Pos += ChunkHeaderBytes;
    } else {
        Result<std::uint32_t> length = readChunkHeader(reader);
        if (!length.ok())
            return length.error();
        trackLength = length.value();
    }
    return checkTrackEvents(reader, trackLength, trackIndex, midi.Facts, checkpointEvery);
}

namespace {

// What one job of the check gives: the facts and tracks of a run of
// consecutive chunks, each checked from where its header says it starts.
struct CheckedGroup {
    FileFacts Facts;         // the tracks numbered from 0
    std::vector<Track> Tracks;
    std::size_t Start = 0;   // the header of its first track
    std::size_t End = 0;     // where the header after its last track lies
    bool Broken = false;     // at End lies no track chunk whose events end at its declared end
};

// The declared length of the track chunk whose header is at at, where the
// header is there and the chunk ends inside the input.
std::optional<std::uint32_t> chunkLengthAt(const ByteSource& reader, std::size_t at)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    const std::size_t size = reader.Bytes.Size;
    if (size - at < ChunkHeaderBytes || bigEndian32(data + at) != TrackHeader)
        return std::nullopt;
    const std::uint32_t length = bigEndian32(data + at + 4);
    if (size - at - ChunkHeaderBytes < length)
        return std::nullopt;
    return length;
}

// Checks the chunks one after another from start, as long as they start
// before end and fewer than most are checked: each must be a track chunk
// inside the input, of at most longest bytes, whose events end exactly at
// its declared end.
void checkChunksFrom(const ByteSource& whole, std::size_t start, std::size_t end, std::size_t most,
                     std::size_t longest, std::size_t checkpointEvery, CheckedGroup& group)
{
    group = CheckedGroup{};
    group.Start = group.End = start;
    ByteSource view; // the same bytes, nothing more to read, nothing owned
    view.Bytes.Data = whole.Bytes.Data;
    view.Bytes.Size = whole.Bytes.Size;
    view.Exhausted = true;
    while (group.End < end && group.Tracks.size() < most) {
        const std::size_t at = group.End;
        const std::optional<std::uint32_t> length = chunkLengthAt(whole, at);
        if (!length || *length > longest) {
            group.Broken = true;
            return;
        }
        const std::size_t chunkEnd = at + ChunkHeaderBytes + *length;
        view.Pos = at + ChunkHeaderBytes;
        Result<Track> track = checkTrackEvents(view, *length, static_cast<std::uint16_t>(group.Tracks.size()),
                                               group.Facts, checkpointEvery);
        if (!track.ok() || track.value().End != chunkEnd) {
            group.Broken = true;
            return;
        }
        group.Tracks.push_back(track.value());
        group.End = chunkEnd;
    }
}

// Whether a track chunk of at most longest bytes could start at at: its
// tag, then a length that ends it at the input's end or at another tag.
bool looksLikeHeader(const ByteSource& reader, std::size_t at, std::size_t longest)
{
    const std::optional<std::uint32_t> length = chunkLengthAt(reader, at);
    if (!length || *length > longest)
        return false;
    const std::size_t next = at + ChunkHeaderBytes + *length;
    const std::size_t after = reader.Bytes.Size - next; // bytes after the chunk
    return after == 0 || (after >= 4 && bigEndian32(reader.Bytes.Data + next) == TrackHeader);
}

// The first place in [from, to) that looks like a track header: its chunk,
// of no more bytes than [from, to) holds, ends inside the input, at the
// input's end or at another such tag; to if none does. The data of an event
// may look so too: the check tells.
std::size_t likelyHeader(const ByteSource& reader, std::size_t from, std::size_t to)
{
    const std::uint8_t* const data = reader.Bytes.Data;
    for (std::size_t at = from; at < to;) {
        const void* const found = std::memchr(data + at, 'M', to - at);
        if (!found)
            break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
        if (looksLikeHeader(reader, at, to - from))
            return at;
        ++at;
    }
    return to;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

template <class T>
void appendFrom(std::vector<T>& to, const std::vector<T>& from, T offset)
{
    for (const T value : from)
        to.push_back(static_cast<T>(value + offset));
}

// Adds a group's facts to the file's, in track order: as if its tracks had
// been checked one after another.
void addGroup(Midi& midi, const CheckedGroup& group)
{
    FileFacts& facts = midi.Facts;
    const FileFacts& more = group.Facts;
    const auto first = static_cast<std::uint16_t>(midi.Tracks.size());
    facts.Counts.Channel += more.Counts.Channel;
    for (std::size_t kind = 0; kind < 256; ++kind) {
        facts.Counts.Meta[kind] += more.Counts.Meta[kind];
        facts.Counts.SysEx[kind] += more.Counts.SysEx[kind];
        facts.Counts.Escape[kind] += more.Counts.Escape[kind];
    }
    facts.LoudestNoteOn = std::max(facts.LoudestNoteOn, more.LoudestNoteOn);
    facts.LatestEndOfTrack = std::max(facts.LatestEndOfTrack, more.LatestEndOfTrack);
    facts.TrackSpans += more.TrackSpans;
    facts.LatestLastTime = std::max(facts.LatestLastTime, more.LatestLastTime);
    appendFrom(facts.TimesGoBack, more.TimesGoBack, first);
    appendFrom(facts.EndsOtherwise, more.EndsOtherwise, first);
    append(facts.FirstTimes, more.FirstTimes);
    appendFrom(facts.CheckpointStarts, more.CheckpointStarts, facts.Checkpoints.size());
    append(facts.Checkpoints, more.Checkpoints);
    append(midi.Tracks, group.Tracks);
}

// The most checkpoints tracks of so many bytes in all can have: an event
// takes two bytes at least, and a track of L bytes has one every
// checkpointInterval(L) events (at least 8, and L / 256 up to 1024), so at
// most L / 16 + 1 of them, and at most 129 + L / 2048.
std::size_t mostCheckpoints(std::size_t bytes, std::size_t tracks, std::size_t checkpointEvery)
{
    if (checkpointEvery)
        return bytes / 2 / checkpointEvery + tracks;
    return std::min(bytes / 16 + tracks, 129 * tracks + bytes / 2048);
}

// Where the jobs of the check side by side begin, in file order, then where
// the last one ends; each job checks the chunks that start before the next
// one begins. Long tracks are few: their headers are walked by the declared
// lengths (no bounds at all if they do not line up), and the jobs begin at
// headers, of about equal bytes (Walked). Short tracks are many, and a walk
// waits on each header (65535 of them took 2.6 ms): the jobs take equal
// parts of the bytes, each from the first place that looks like a header.
struct JobBounds {
    std::vector<std::size_t> Begins;
    bool Walked = false;
};

JobBounds jobBounds(const ByteSource& reader, std::uint16_t trackCount, std::size_t jobs, std::size_t longTrack)
{
    const std::size_t size = reader.Bytes.Size;
    const std::size_t first = reader.Pos;
    const std::size_t bytes = size - first;
    JobBounds bounds;
    bounds.Begins.push_back(first);
    if (bytes / trackCount < longTrack) {
        for (std::size_t job = 1; job < jobs; ++job)
            bounds.Begins.push_back(first + bytes / jobs * job);
        bounds.Begins.push_back(size);
        return bounds;
    }
    bounds.Walked = true;
    std::size_t at = first;
    for (std::uint16_t trackIndex = 0; trackIndex < trackCount; ++trackIndex) {
        const std::optional<std::uint32_t> length = chunkLengthAt(reader, at);
        if (!length)
            return {};
        if ((at - first) * jobs >= bytes * bounds.Begins.size() && at > bounds.Begins.back())
            bounds.Begins.push_back(at);
        at += ChunkHeaderBytes + std::size_t{*length};
    }
    bounds.Begins.push_back(at); // the last declared chunk's end: nothing after it is read
    return bounds;
}

// Checks the tracks side by side, job by job (see jobBounds), taken in file
// order: each job's first chunk must begin where the chunks taken before
// end, or its part is checked again from there. False, with midi as it
// came, when the chunks do not line up or a track has a fault: the check in
// file order then finds the first fault, whose message it gives.
bool checkSideBySide(const ByteSource& reader, Midi& midi, std::uint16_t trackCount, const Work& work,
                     std::size_t checkpointEvery, ProgressMeter& progress)
{
    const std::size_t first = reader.Pos;
    const std::size_t bytes = reader.Bytes.Size - first;
    const std::size_t jobsWanted = std::min<std::size_t>(trackCount, std::size_t{work.Threads} * 4);
    const JobBounds bounds = jobBounds(reader, trackCount, jobsWanted, work.LongTrackBytes);
    if (bounds.Begins.empty())
        return false;
    const std::size_t jobs = bounds.Begins.size() - 1;
    // Room for the tracks and checkpoints at once, as many as the bytes could
    // hold: only the part used is ever touched, and nothing is copied as
    // they grow.
    const std::size_t mostTracks = std::min<std::size_t>(trackCount, bytes / ChunkHeaderBytes);
    midi.Tracks.reserve(mostTracks);
    midi.Facts.FirstTimes.reserve(mostTracks);
    if (checkpointEvery != NoCheckpoints) {
        midi.Facts.CheckpointStarts.reserve(mostTracks + 1);
        midi.Facts.Checkpoints.reserve(mostCheckpoints(bytes, mostTracks, checkpointEvery));
    }
    const std::size_t slots = std::size_t{work.Threads} * 2;
    std::vector<CheckedGroup> results(std::min(slots, jobs));
    std::size_t next = first; // where the chunks taken end
    const Status stopped = runInOrder(
        work.Threads, jobs, results.size(),
        [&](std::size_t job, std::size_t slot) {
            const std::size_t begin = bounds.Begins[job];
            const std::size_t end = bounds.Begins[job + 1];
            // Found by its looks, a part's chunks are no longer than it: event
            // data that looks like a chunk of the whole file's length is not
            // checked by every job.
            const std::size_t start = job == 0 || bounds.Walked ? begin : likelyHeader(reader, begin, end);
            const std::size_t longest = bounds.Walked ? SIZE_MAX : end - begin;
            checkChunksFrom(reader, start, end, trackCount, longest, checkpointEvery, results[slot]);
        },
        [&](std::size_t job, std::size_t slot) -> Status {
            CheckedGroup& group = results[slot];
            const std::size_t end = bounds.Begins[job + 1];
            const std::size_t left = trackCount - midi.Tracks.size();
            if (left == 0 || next >= end)
                return std::nullopt; // no chunk of the file starts here
            if (group.Start != next || group.Broken || group.Tracks.size() > left)
                checkChunksFrom(reader, next, end, left, SIZE_MAX, checkpointEvery, group);
            if (group.Broken)
                return Error{"checked again in file order"};
            addGroup(midi, group);
            next = group.End;
            group = CheckedGroup{};
            if (!midi.Tracks.empty())
                tellProgress(progress, midi.Tracks.back().End);
            return std::nullopt;
        });
    if (stopped || midi.Tracks.size() != trackCount) {
        midi.Tracks.clear();
        midi.Facts = FileFacts{};
        return false;
    }
    return true;
}

// Whether checking side by side pays: measured, a file of 1 MiB in 16
// tracks is checked faster so, and 65535 tracks of 120 bytes (7.9 MB: 40
// against 46 ms for the whole conversion), while 65535 tracks of 25 bytes
// were checked slower (19 against 16 ms).
bool worthSideBySide(std::size_t bytes, std::uint16_t trackCount, const Work& work)
{
    constexpr std::size_t LeastTrackBytes = 64;
    return trackCount > 1 && bytes >= work.MinBytes && (work.MinBytes == 0 || bytes / trackCount >= LeastTrackBytes);
}

} // namespace

Result<Midi> ReadMidi(ByteSource& reader, const Work& work)
{
    // A source that reads sized its buffer by the size expected, if known.
    ProgressMeter progress =
        startProgress(work, ProgressStage::Checking, reader.Read ? reader.ExpectedSize : reader.Bytes.Size);
    Result<std::uint32_t> midiHeader = readUint32(reader);
    if (!midiHeader.ok())
        return midiHeader.error();
    if (midiHeader.value() != MidiHeader)
        return formatError("Invalid midi header %X", midiHeader.value());

    Result<std::uint32_t> headerLength = readUint32(reader);
    if (!headerLength.ok())
        return headerLength.error();
    if (headerLength.value() != 6)
        return formatError("Invalid midi header length %u", headerLength.value());

    Result<std::uint16_t> midiType = readUint16(reader);
    if (!midiType.ok())
        return midiType.error();
    if (midiType.value() > MultipleTracksAsync)
        return Error{"Invalid midi type"};

    Result<std::uint16_t> trackCount = readUint16(reader);
    if (!trackCount.ok())
        return trackCount.error();
    Result<std::uint16_t> division = readUint16(reader);
    if (!division.ok())
        return division.error();

    // Format and count are not compared, and nothing after the last declared
    // track is read. Room for the tracks is made from the declared count only
    // as far as the bytes at hand can hold them (a chunk header each).
    Midi midi;
    midi.Type = midiType.value();
    midi.TicksPerQuarter = division.value();
    const std::size_t tracksThere = std::min<std::size_t>(trackCount.value(), bytesThere(reader) / ChunkHeaderBytes + 1);
    // Several threads need checkpoints to split the merge by time; the
    // tracks are checked side by side when the whole input is in memory.
    // A stream of unknown length may be long.
    // (Not its buffer's room, which the header's bytes already made.)
    const std::size_t expected = !reader.Read ? reader.Bytes.Size : reader.ExpectedSize ? reader.ExpectedSize : SIZE_MAX;
    const std::size_t checkpointEvery =
        mayCutIntoRanges(expected, trackCount.value(), work) ? work.CheckpointEvents : NoCheckpoints;
    if (!(work.Threads > 1 && !reader.Read && worthSideBySide(bytesThere(reader), trackCount.value(), work) &&
          checkSideBySide(reader, midi, trackCount.value(), work, checkpointEvery, progress))) {
        midi.Tracks.reserve(tracksThere);
        midi.Facts.FirstTimes.reserve(tracksThere);
        for (std::uint16_t trackIndex = 0; trackIndex < trackCount.value(); ++trackIndex) {
            Result<Track> track =
                readTrack(reader, midi, trackIndex, checkpointEvery);
            if (!track.ok())
                return track.error();
            midi.Tracks.push_back(track.value());
            tellProgress(progress, reader.Pos);
        }
    }
    if (checkpointEvery != NoCheckpoints)
        midi.Facts.CheckpointStarts.push_back(midi.Facts.Checkpoints.size());
    midi.Bytes = std::move(reader.Bytes);
    reader.Bytes = InputBytes{};
    reader.Pos = 0;
    return midi;
}
