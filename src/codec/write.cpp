#include "codec/write.h"

#include "codec/encoder.h"
#include "codec/parse.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::array<std::uint8_t, 4> bigEndian(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The low width bytes of value, most significant first.
Status writeBigEndian(ByteSink& writer, std::uint32_t value, std::size_t width)
{
    const std::array<std::uint8_t, 4> bytes = bigEndian(value);
    return writeBytes(writer, std::span<const std::uint8_t>(bytes).last(width));
}

// The refusal of a track longer than its chunk's length field can say.
Error trackTooLong(std::string_view track, std::uint64_t bytes, std::uint64_t most)
{
    return Error{std::string(track) + " is " + std::to_string(bytes) + " bytes, more than the " +
                     std::to_string(most) + " a track chunk can hold",
                 true};
}

// A track chunk: tag, length, events (body writes them into the sink it is
// given). The length precedes the events: where the sink can overwrite, it is
// filled in once they are written; elsewhere (a pipe) the track is encoded in
// memory first. A track longer than most bytes (a chunk's length field holds
// 32 bits) is refused, named as track: from the byte that passes most, its
// events are counted but neither written nor kept, and the refusal gives
// their whole length.
template <class Body>
Status writeTrack(ByteSink& writer, std::string_view track, std::uint64_t most, Body&& body)
{
    most = std::min(most, TrackChunkBytes);
    if (Status failed = writeBigEndian(writer, TrackHeader, 4))
        return failed;
    if (!canRewrite(writer)) {
        ByteSink encoded;
        encoded.Limit = most;
        if (Status failed = body(encoded))
            return failed;
        if (encoded.Passed > 0)
            return trackTooLong(track, sinkPosition(encoded), most);
        if (Status failed = writeBigEndian(writer, static_cast<std::uint32_t>(encoded.Buffer.size()), 4))
            return failed;
        return writeBytes(writer, encoded.Buffer);
    }
    const std::uint64_t lengthAt = sinkPosition(writer);
    if (Status failed = writeBigEndian(writer, 0, 4))
        return failed;
    const std::uint64_t limit = writer.Limit;
    writer.Limit = lengthAt + 4 + most;
    Status failed = body(writer);
    writer.Limit = limit;
    if (failed)
        return failed;
    const std::uint64_t length = sinkPosition(writer) - lengthAt - 4;
    if (writer.Passed > 0)
        return trackTooLong(track, length, most);
    return patchBytes(writer, lengthAt, bigEndian(static_cast<std::uint32_t>(length)));
}

constexpr std::string_view MergedTrack = "the merged track";

} // namespace

std::uint8_t* writeVarInt(std::uint8_t* out, std::uint32_t value)
{
    return encodeVarInt(out, value);
}

std::uint8_t* writeMetaEvent(std::uint8_t* out, const MidiEvent& event)
{
    return encodeMetaEvent(out, event);
}

std::uint8_t* writeEvent(std::uint8_t* out, const MidiEvent& event, const MidiEvent* prevEvent)
{
    return encodeEvent(out, event, event.SecondParam, writtenBefore(prevEvent));
}

Status WriteMidi(ByteSink& writer, const Midi& midi, const Work& work, const MergedTrackWriter& mergedTrack)
{
    if (midi.Merge && !mergedTrack.Write)
        return Error{"WriteMidi: a merged Midi is written with the writer of its track"};
    const std::uint64_t events = midi.Merge ? mergedTrack.Events : inputEventCount(midi.Facts);
    WriteProgress progress{startProgress(work, ProgressStage::Converting, events)};
    const std::uint16_t trackCount = midi.Merge ? 1 : static_cast<std::uint16_t>(midi.Tracks.size());
    if (Status failed = writeBigEndian(writer, MidiHeader, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, 6, 4))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.Type, 2))
        return failed;
    if (Status failed = writeBigEndian(writer, trackCount, 2))
        return failed;
    if (Status failed = writeBigEndian(writer, midi.TicksPerQuarter, 2))
        return failed;
    if (midi.Merge) {
        if (Status failed = writeTrack(writer, MergedTrack, work.TrackBytes,
                                       [&](ByteSink& sink) { return mergedTrack.Write(sink, progress); }))
            return failed;
    } else {
        for (std::size_t number = 0; number < midi.Tracks.size(); ++number) {
            const Track& track = midi.Tracks[number];
            const auto asRead = [&midi, &track](auto&& visit) {
                TrackEvents events = trackEvents(midi, track);
                MidiEvent event;
                while (nextEvent(events, event))
                    if (!visit(event))
                        return false;
                return true;
            };
            const std::string name = "track " + std::to_string(number + 1);
            if (Status failed = writeTrack(writer, name, work.TrackBytes, [&](ByteSink& sink) {
                    return writeTrackEvents(sink, asRead, midi.Velocities, progress);
                }))
                return failed;
        }
    }
    return flushSink(writer);
}
