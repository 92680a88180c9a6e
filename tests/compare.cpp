/*
 * Compares MIDI data from the top down, file to tracks to events, stopping at the first
 * difference; each event is first paired with a copy of its payload bytes, so tracks can match
 * even where their payload ids differ.
 */
#include "compare.h"

#include <algorithm>

OwnedEvent ownedEvent(const Track& track, const MidiEvent& event)
{
    const auto payload = payloadBytes(track, event);
    return {event, {payload.begin(), payload.end()}};
}

bool sameEvent(const OwnedEvent& a, const OwnedEvent& b)
{
    return a.Event.AbsoluteTime == b.Event.AbsoluteTime && a.Event.EventType == b.Event.EventType &&
           a.Event.Channel == b.Event.Channel && a.Event.FirstParam == b.Event.FirstParam &&
           a.Event.SecondParam == b.Event.SecondParam && a.Payload == b.Payload;
}

bool sameTrack(const Track& a, const Track& b)
{
    // Equal counts must be settled first, as the loop indexes b.Events by a's size.
    if (a.Events.size() != b.Events.size())
        return false;
    for (size_t i = 0; i < a.Events.size(); ++i)
        if (!sameEvent(ownedEvent(a, a.Events[i]), ownedEvent(b, b.Events[i])))
            return false;
    return true;
}

bool sameMidi(const Midi& a, const Midi& b)
{
    if (a.Type != b.Type || a.TicksPerQuarter != b.TicksPerQuarter || a.Tracks.size() != b.Tracks.size())
        return false;
    for (size_t i = 0; i < a.Tracks.size(); ++i)
        if (!sameTrack(a.Tracks[i], b.Tracks[i]))
            return false;
    return true;
}
