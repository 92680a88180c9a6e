#include "threads/check.h"

#include "codec/parse.h"
#include "threads/runner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// What one job of the check gives: the facts and tracks of a run of
// consecutive chunks, each checked from where its header says it starts.
struct CheckedPart {
    FileFacts Facts;         // the tracks numbered from 0
    std::vector<Track> Tracks;
    std::size_t Start = 0;   // the header of its first track
    std::size_t End = 0;     // where the header after its last track lies
    bool Broken = false;     // at End lies no track chunk whose events end at its declared end
};

// Checks the chunks one after another from start, as long as they start
// before end and fewer than most are checked: each must be a track chunk
// inside the input, of at most longest bytes, whose events end exactly at
// its declared end.
void checkChunksFrom(const ByteSource& whole, std::size_t start, std::size_t end, std::size_t most,
                     std::size_t longest, std::size_t checkpointEvery, CheckedPart& part)
{
    part = CheckedPart{};
    part.Start = part.End = start;
    ByteSource view; // the same bytes, nothing more to read, nothing owned
    view.Bytes.Data = whole.Bytes.Data;
    view.Bytes.Size = whole.Bytes.Size;
    view.Exhausted = true;
    while (part.End < end && part.Tracks.size() < most) {
        const std::size_t at = part.End;
        const std::optional<std::uint32_t> length = chunkLengthAt(whole, at);
        if (!length || *length > longest) {
            part.Broken = true;
            return;
        }
        const std::size_t chunkEnd = at + ChunkHeaderBytes + *length;
        view.Pos = at + ChunkHeaderBytes;
        Result<Track> track = checkTrackEvents(view, *length, static_cast<std::uint16_t>(part.Tracks.size()),
                                               part.Facts, checkpointEvery);
        if (!track.ok() || track.value().End != chunkEnd) {
            part.Broken = true;
            return;
        }
        part.Tracks.push_back(track.value());
        part.End = chunkEnd;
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

// Adds a part's facts to the file's, in track order: as if its tracks had
// been checked one after another.
void addPart(Midi& midi, const CheckedPart& part)
{
    FileFacts& facts = midi.Facts;
    const FileFacts& more = part.Facts;
    const auto first = static_cast<std::uint16_t>(midi.Tracks.size());
    facts.Counts.Channel += more.Counts.Channel;
    for (std::size_t kind = 0; kind < 256; ++kind) {
        facts.Counts.Meta[kind] += more.Counts.Meta[kind];
        facts.Counts.SysEx[kind] += more.Counts.SysEx[kind];
        facts.Counts.Escape[kind] += more.Counts.Escape[kind];
    }
    facts.LoudestNoteOn = std::max(facts.LoudestNoteOn, more.LoudestNoteOn);
    facts.LatestEndOfTrack = std::max(facts.LatestEndOfTrack, more.LatestEndOfTrack);
    facts.TicksPlayed += more.TicksPlayed;
    facts.LatestLastTime = std::max(facts.LatestLastTime, more.LatestLastTime);
    appendFrom(facts.TimesGoBack, more.TimesGoBack, first);
    appendFrom(facts.EndsOtherwise, more.EndsOtherwise, first);
    append(facts.FirstTimes, more.FirstTimes);
    append(facts.LastTimes, more.LastTimes);
    appendFrom(facts.CheckpointStarts, more.CheckpointStarts, facts.Checkpoints.size());
    append(facts.Checkpoints, more.Checkpoints);
    append(midi.Tracks, part.Tracks);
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
// waits on each header before any track is checked: the jobs take equal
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

} // namespace

// Job by job (see jobBounds), taken in file order: each job's first chunk
// must begin where the chunks taken before end, or its part is checked again
// from there.
bool checkSideBySide(WorkerPool& pool, const ByteSource& reader, Midi& midi, std::uint16_t trackCount,
                     const Work& work, std::size_t checkpointEvery, ProgressMeter& progress)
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
    midi.Facts.LastTimes.reserve(mostTracks);
    if (checkpointEvery != NoCheckpoints) {
        midi.Facts.CheckpointStarts.reserve(mostTracks + 1);
        midi.Facts.Checkpoints.reserve(mostCheckpoints(bytes, mostTracks, checkpointEvery));
    }
    const std::size_t slots = std::size_t{work.Threads} * 2;
    std::vector<CheckedPart> results(std::min(slots, jobs));
    std::size_t next = first; // where the chunks taken end
    const Status stopped = runInOrder(
        pool, work.Threads, jobs, results.size(),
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
            CheckedPart& part = results[slot];
            const std::size_t end = bounds.Begins[job + 1];
            const std::size_t left = trackCount - midi.Tracks.size();
            if (left == 0 || next >= end)
                return std::nullopt; // no chunk of the file starts here
            if (part.Start != next || part.Broken || part.Tracks.size() > left)
                checkChunksFrom(reader, next, end, left, SIZE_MAX, checkpointEvery, part);
            if (part.Broken)
                return Error{"checked again in file order"};
            addPart(midi, part);
            next = part.End;
            part = CheckedPart{};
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

namespace {

// One job of a stream's check: the chunks from Begin up to End, all there
// when it was posted, in the buffer as it was then (it does not move while
// a job is out: see checkStreamSideBySide).
struct StreamJob {
    const std::uint8_t* Data = nullptr;
    std::size_t Begin = 0;
    std::size_t End = 0;
    std::size_t Tracks = 0;
};

// A chunk this long waits for its bytes to arrive before it is checked; a
// longer one is checked as it arrives, in file order, so that a declared
// length never has the stream read far past a fault: the check reads at
// most this much, or as much as came before, ahead of where it stands.
constexpr std::size_t LongestAwaited = std::size_t{4} << 20;
// The bytes of a job, about: the chunks there at once, cut at so many.
constexpr std::size_t StreamJobBytes = std::size_t{1} << 18;

// The length of the track chunk at the reader's position, when its header
// is there.
std::optional<std::uint32_t> chunkLengthHere(const ByteSource& reader)
{
    if (bytesThere(reader) < ChunkHeaderBytes || bigEndian32(reader.Bytes.Data + reader.Pos) != TrackHeader)
        return std::nullopt;
    return bigEndian32(reader.Bytes.Data + reader.Pos + 4);
}

// Whether the chunk here, its header there, waits for its bytes.
bool awaited(const ByteSource& reader, std::uint32_t length)
{
    return length <= std::max(LongestAwaited, reader.Pos);
}

} // namespace

// The calling thread reads the stream and takes the jobs' parts in file
// order (see runPosted), the workers check the chunks that arrived whole.
// The buffer moves only when it grows: before a read that grows it, and
// before a chunk checked here (which reads as it goes), every job out is
// taken. A part that does not line up, or a fault, ends the side by side:
// the rest is checked in file order, from the first part not taken.
Status checkStreamSideBySide(WorkerPool& pool, ByteSource& reader, Midi& midi, std::uint16_t trackCount,
                             const Work& work, std::size_t checkpointEvery, ProgressMeter& progress)
{
    // Threads only once so many bytes have come, or are sure to: a short
    // stream never starts one.
    while (midi.Tracks.size() < trackCount && reader.Bytes.Size < work.MinBytes) {
        const std::optional<std::uint32_t> length = chunkLengthHere(reader);
        const std::size_t whole = ChunkHeaderBytes + std::size_t{length.value_or(0)};
        if (length && reader.Pos + whole >= work.MinBytes && awaited(reader, *length)) {
            const Result<std::size_t> there = fillTo(reader, whole);
            if (there.ok() && there.value() >= whole)
                break;
        }
        if (Status failed = readNextTrack(reader, midi, checkpointEvery, progress))
            return failed;
    }
    if (midi.Tracks.size() == trackCount)
        return std::nullopt;
    const std::size_t slots = std::size_t{work.Threads} * 2;
    std::vector<StreamJob> posted(slots);
    std::vector<CheckedPart> results(slots);
    bool lined = true;         // every part taken lined up
    std::size_t next = reader.Pos; // where the tracks taken end
    Status readFailed;
    const auto check = [&](std::size_t, std::size_t slot) {
        const StreamJob& job = posted[slot];
        ByteSource there;
        there.Bytes.Data = job.Data;
        there.Bytes.Size = job.End;
        checkChunksFrom(there, job.Begin, job.End, job.Tracks, SIZE_MAX, checkpointEvery, results[slot]);
    };
    const auto feed = [&](PostedJobs& jobs) -> Status {
        // Takes the oldest part out: false once one did not line up.
        const auto takeOne = [&]() -> std::optional<bool> {
            std::size_t slot = 0;
            if (!waitForJob(jobs, slot))
                return std::nullopt;
            CheckedPart& part = results[slot];
            const bool fits = !part.Broken && part.Tracks.size() == posted[slot].Tracks;
            if (fits) {
                addPart(midi, part);
                next = part.End;
                tellProgress(progress, next);
            }
            part = CheckedPart{};
            takeJob(jobs);
            return fits;
        };
        const auto takeAll = [&]() -> Status {
            while (lined && takenJobs(jobs) < postedJobs(jobs)) {
                const std::optional<bool> fits = takeOne();
                if (!fits)
                    return Error{"out of memory"};
                lined = *fits;
            }
            return std::nullopt;
        };
        std::size_t tracksPosted = midi.Tracks.size();
        while (lined && tracksPosted < trackCount) {
            while (lined && jobReady(jobs)) {
                const std::optional<bool> fits = takeOne();
                if (!fits)
                    return Error{"out of memory"};
                lined = *fits;
            }
            if (!lined)
                break;
            // The chunks whole at hand from here, as one job.
            StreamJob job{reader.Bytes.Data, reader.Pos, reader.Pos, 0};
            for (std::optional<std::uint32_t> length; tracksPosted + job.Tracks < trackCount &&
                                                      job.End - job.Begin < StreamJobBytes &&
                                                      (length = chunkLengthAt(reader, job.End));) {
                job.End += ChunkHeaderBytes + std::size_t{*length};
                ++job.Tracks;
            }
            if (job.Tracks > 0) {
                while (!slotFree(jobs)) {
                    const std::optional<bool> fits = takeOne();
                    if (!fits)
                        return Error{"out of memory"};
                    if (!(lined = *fits))
                        return std::nullopt;
                }
                posted[postedJobs(jobs) % jobSlots(jobs)] = job;
                postJob(jobs);
                tracksPosted += job.Tracks;
                reader.Pos = job.End;
                continue;
            }
            // The chunk here is not there whole: its bytes are awaited, or
            // it is checked here as it arrives, after every part before it.
            const std::optional<std::uint32_t> length = chunkLengthHere(reader);
            const bool waits = bytesThere(reader) < ChunkHeaderBytes || (length && awaited(reader, *length));
            if (!waits || reader.Exhausted) {
                if (Status failed = takeAll())
                    return failed;
                if (!lined)
                    break;
                if (Status failed = readNextTrack(reader, midi, checkpointEvery, progress))
                    return failed;
                next = reader.Pos;
                ++tracksPosted;
                continue;
            }
            if (reader.Bytes.Size == reader.Capacity)
                if (Status failed = takeAll())
                    return failed; // the read grows the buffer, which may move
            if (!lined)
                break;
            if (Result<std::size_t> read = fillTo(reader, bytesThere(reader) + 1); !read.ok()) {
                readFailed = read.error();
                if (Status failed = takeAll())
                    return failed;
                return std::nullopt;
            }
        }
        return takeAll();
    };
    if (Status failed = runPosted(pool, work.Threads, slots, check, feed))
        return failed;
    if (lined) {
        if (readFailed)
            return readFailed;
        return std::nullopt;
    }
    // From the first part that did not line up, in file order.
    reader.Pos = next;
    return readTracksInOrder(reader, midi, trackCount, checkpointEvery, progress);
}
