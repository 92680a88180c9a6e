/*
 * Turns the --keep text into flags and counts the events those flags let through. Parsing cuts the
 * list at its commas and switches flags on item by item, stopping at the first unknown name.
 * Counting decodes no event: it puts the selection rule to the totals in FileFacts.
 */
#include "merge/select.h"

#include "base/text.h"

#include <string>

namespace {

constexpr std::string_view KeepChoices = "lyrics, text, karaoke, markers, signatures, names, sysex, end, all";

// Sets the items that name turns on; false for an unknown name.
bool addKeepItem(KeepList& keep, std::string_view name)
{
    const bool all = name == "all";
    const bool karaoke = name == "karaoke";
    bool known = all || karaoke;
    // Tries the name against one flag; alsoBy lets a group name reach it, so karaoke sets Lyrics
    // and Text.
    const auto item = [&](std::string_view itemName, bool& flag, bool alsoBy = false) {
        if (all || alsoBy || name == itemName) {
            flag = true;
            known = true;
        }
    };
    item("lyrics", keep.Lyrics, karaoke);
    item("text", keep.Text, karaoke);
    item("markers", keep.Markers);
    item("signatures", keep.Signatures);
    item("names", keep.Names);
    item("sysex", keep.SysEx);
    item("end", keep.End);
    return known;
}

} // namespace

Result<KeepList> parseKeepList(std::string_view list)
{
    KeepList keep;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (!addKeepItem(keep, item))
            return Error{"unknown --keep item " + quoteText(item) + "; choose from " + std::string(KeepChoices)};
        if (comma == std::string_view::npos)
            return keep;
        // Steps past the comma too: after "text," the rest is empty, and the next round rejects
        // that empty item.
        list.remove_prefix(comma + 1);
    }
}

Error missingKeepList()
{
    return Error{"--keep needs a list: " + std::string(KeepChoices)};
}

std::uint64_t keptEventCount(const FileFacts& facts, const KeepList& keep)
{
    std::uint64_t kept = facts.Counts.Channel;
    // Events of equal class and first byte share one verdict, so a made-up event per value decides
    // a whole total.
    for (unsigned first = 0; first < 256; ++first) {
        const auto param = static_cast<std::uint8_t>(first);
        if (shouldIncludeEvent(MidiEvent{0, MetaOrSysEx, MetaChannel, param, 0, {}}, keep))
            kept += facts.Counts.Meta[first];
        if (shouldIncludeEvent(MidiEvent{0, MetaOrSysEx, SysExChannel, param, 0, {}}, keep))
            kept += facts.Counts.SysEx[first];
        if (shouldIncludeEvent(MidiEvent{0, MetaOrSysEx, EscapeChannel, param, 0, {}}, keep))
            kept += facts.Counts.Escape[first];
    }
    return kept;
}
