/*
 * Supplies the velocity map that changes nothing, the end-of-track event built without input
 * bytes, and the event total summed from the check's counts.
 */
#include "codec/midi.h"

VelocityMap identityVelocities()
{
    VelocityMap velocities;
    for (auto& channel : velocities)
        for (std::size_t velocity = 0; velocity < channel.size(); ++velocity)
            channel[velocity] = static_cast<std::uint8_t>(velocity);
    return velocities;
}

MidiEvent makeEndOfTrack(std::uint32_t time)
{
    return MidiEvent{time, MetaOrSysEx, MetaChannel, MetaEnd, 0, {}};
}

std::uint64_t inputEventCount(const FileFacts& facts)
{
    std::uint64_t count = facts.Counts.Channel;
    // Slots are indexed by a whole byte; sysex and escape lengths from 255 up share slot 255.
    for (unsigned first = 0; first < 256; ++first)
        count += facts.Counts.Meta[first] + facts.Counts.SysEx[first] + facts.Counts.Escape[first];
    return count;
}
