// What the merge keeps: the selection rule, and the --keep list that adds to
// it. Channel events and tempo changes always; the kinds --keep names
// beside them; never a track's own end of track (the merged track ends with
// one of its own).
#pragma once

#include "base/error.h"
#include "codec/midi.h"

#include <cstdint>
#include <string_view>

// The selection rule. Channel events and tempo metas always pass; so do sysex
// and escape events whose one-byte length happens to equal the tempo type
// (81), since only the class and the first parameter are looked at. keep adds
// the kinds it names; the input's own ends of track never pass.
[[gnu::always_inline]] inline bool shouldIncludeEvent(const MidiEvent& event, const KeepList& keep = {})
{
    if (event.EventType != MetaOrSysEx || event.FirstParam == MetaTempo) [[likely]]
        return true;
    if (event.Channel != MetaChannel)
        return keep.SysEx;
    switch (event.FirstParam) {
    case MetaText: return keep.Text;
    case MetaLyric: return keep.Lyrics;
    case MetaMarker:
    case MetaCue: return keep.Markers;
    case MetaTime:
    case MetaKey: return keep.Signatures;
    case MetaCopyright:
    case MetaTrack:
    case MetaInstrument: return keep.Names;
    default: return false;
    }
}

// "lyrics,sysex" and so on; an unknown or empty item is an error.
Result<KeepList> parseKeepList(std::string_view list);
// The message for --keep without its list.
Error missingKeepList();

// How many of the input's events the merge keeps.
std::uint64_t keptEventCount(const FileFacts& facts, const KeepList& keep);
