// The library's faces (include/midi0.h, include/midi0.hpp) over the core:
// read and check, merge and adjust, write.
#include <midi0.h>
#include <midi0.hpp>

#include "bytesink.h"
#include "bytesource.h"
#include "cleanup.h"
#include "main.h"
#include "parse.h"
#include "text.h"
#include "write.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace midi0::detail {

// The state a Conversion carries between the three steps: checked fills it, adjust changes it in
// place, and write only reads it. A second adjust therefore starts from the result of the first.
struct Plan {
    Midi Merged;
};

} // namespace midi0::detail

namespace midi0 {

namespace {

constexpr std::string_view KeepItems = "lyrics, text, karaoke, markers, signatures, names, sysex, end, all";

Result<Conversion> checked(std::shared_ptr<detail::Plan> plan, ByteSource& source)
{
    Result<Midi> midi = ReadMidi(source);
    if (!midi.ok())
        return midi.error();
    Conversion conversion;
    // Counted before the next statement, which moves the Midi and its tracks away into
    // cleanupMidi.
    conversion.report.tracksMerged = midi.value().Tracks.size();
    plan->Merged = cleanupMidi(std::move(midi.value()));
    conversion.plan = std::move(plan);
    return conversion;
}

} // namespace

const char* version()
{
    return MIDI0_VERSION;
}

// Succeeds with nullopt when each comma-separated item equals a known name exactly. Nothing is
// trimmed and case counts, so "lyrics, text" fails on " text". An empty item matches no name, so
// an empty list or a trailing comma fails too; callers skip the check when no list was given.
Status checkKeepList(std::string_view list)
{
    static constexpr std::string_view Known[] = {"lyrics", "text", "karaoke", "markers", "signatures",
                                                 "names", "sysex", "end", "all"};
    // For "text,end" the first pass finds the comma at 4, checks "text" and drops 5 characters;
    // the second finds no comma, so substr takes all of "end" and the loop ends there.
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        bool known = false;
        for (std::string_view name : Known)
            known = known || item == name;
        if (!known)
            return Error{"unknown --keep item " + quoteText(item) + "; choose from " + std::string(KeepItems)};
        if (comma == std::string_view::npos)
            return std::nullopt;
        list.remove_prefix(comma + 1);
    }
}

Result<Conversion> read(const InputReader& read, std::size_t expectedSize)
{
    (void)expectedSize;
    ByteSource source;
    source.Reader = read;
    return checked(std::make_shared<detail::Plan>(), source);
}

Result<Conversion> read(std::span<const std::uint8_t> input)
{
    ByteSource source = memorySource(input);
    return checked(std::make_shared<detail::Plan>(), source);
}

// Both the keep list and the settings are checked before the merged file is touched, so an error
// return leaves the conversion as it was.
Status adjust(Conversion& conversion, const Options& options)
{
    if (!options.keep.empty())
        if (Status failed = checkKeepList(options.keep))
            return failed;
    Midi& merged = conversion.plan->Merged;
    if (options.adjustment == Adjustment::Max) {
        maxOutVolume(merged);
    } else if (options.adjustment == Adjustment::Settings) {
        Result<midiChangeMetadata> settings = parseMetadata(options.settings);
        if (!settings.ok())
            return settings.error();
        applyMetadata(merged, settings.value());
    }
    // Needs a first track with at least one event. One event is left out of the figure, so 10
    // stored events are reported as 9. This is set here and not by read, so the figure belongs to
    // the file as adjusted.
    conversion.report.eventsKept = merged.Tracks[0].Events.size() - 1;
    return std::nullopt;
}

Status write(const Conversion& conversion, const Output& output)
{
    // The whole file is built in memory first and handed over in a single call, so the output
    // receives nothing when WriteMidi fails.
    ByteSink sink;
    if (Status failed = WriteMidi(sink, conversion.plan->Merged))
        return failed;
    return output.write(sink.Buffer);
}

Result<Converted> convert(std::span<const std::uint8_t> input, const Options& options)
{
    // adjust makes the same check, since it can be called by itself; doing it here too rejects a
    // bad list before any input is parsed.
    if (!options.keep.empty())
        if (Status failed = checkKeepList(options.keep))
            return *failed;
    Result<Conversion> conversion = read(input);
    if (!conversion.ok())
        return conversion.error();
    if (Status failed = adjust(conversion.value(), options))
        return *failed;
    Converted converted;
    Output toMemory;
    // The lambda holds converted by reference, which is fine because toMemory is used only by the
    // write call below, while converted is alive.
    toMemory.write = [&](std::span<const std::uint8_t> bytes) -> Status {
        converted.output.insert(converted.output.end(), bytes.begin(), bytes.end());
        return std::nullopt;
    };
    if (Status failed = write(conversion.value(), toMemory))
        return *failed;
    converted.report = std::move(conversion.value().report);
    return converted;
}

} // namespace midi0

namespace {

// Uses malloc, not new, because the C caller releases the copy through midi0_free, which calls
// free. The extra byte holds the terminator a string_view does not promise. Gives nullptr when
// allocation fails.
char* copyText(std::string_view text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// The failure of the C API: 1 with a message (NULL only when even that cannot be allocated).
int failWith(char** message, std::string_view text)
{
    // A NULL message must be tolerated: the argument check in midi0_convert_keep comes here
    // precisely when one of its pointers, perhaps this one, is NULL.
    if (message)
        *message = copyText(text);
    return 1;
}

// The adjustment as the caller's bytes: a C caller may pass any int, which
// read through the enum type would be out of its range.
unsigned adjustmentValue(const midi0_adjustment& adjustment)
{
    static_assert(sizeof(midi0_adjustment) == sizeof(unsigned));
    unsigned value;
    std::memcpy(&value, &adjustment, sizeof value);
    return value;
}

} // namespace

extern "C" {

// Returns 0 on success and 1 on failure. Output pointer and size are set only at the very end, so
// after a failure they are still NULL and 0.
int midi0_convert_keep(const unsigned char* input, size_t input_size, enum midi0_adjustment adjustment,
                       const char* settings, size_t settings_size, const char* keep, size_t keep_size,
                       unsigned char** output, size_t* output_size, char** message,
                       struct midi0_report* report)
{
    // Results are cleared before any argument is judged, so each early return leaves the caller
    // defined values instead of whatever the variables held.
    if (report)
        *report = midi0_report{};
    if (message)
        *message = nullptr;
    if (output)
        *output = nullptr;
    if (output_size)
        *output_size = 0;
    if (!output || !output_size || !message)
        return failWith(message, "midi0_convert: output, output_size and message must not be NULL");
    if (!input && input_size > 0)
        return failWith(message, "midi0_convert: input is NULL");
    midi0::Options options;
    switch (adjustmentValue(adjustment)) {
    case MIDI0_PLAIN: options.adjustment = midi0::Adjustment::Plain; break;
    case MIDI0_MAX: options.adjustment = midi0::Adjustment::Max; break;
    case MIDI0_SETTINGS:
        // NULL settings are refused either way, with a message telling a NULL that claims a size
        // from settings left out. A non-NULL pointer with size 0 passes as empty settings.
        if (!settings && settings_size > 0)
            return failWith(message, "midi0_convert: settings is NULL");
        if (!settings)
            return failWith(message, "midi0_convert: MIDI0_SETTINGS needs settings");
        options.adjustment = midi0::Adjustment::Settings;
        options.settings = std::string_view(settings, settings_size);
        break;
    default: return failWith(message, "midi0_convert: unknown adjustment");
    }
    if (!keep && keep_size > 0)
        return failWith(message, "midi0_convert: keep is NULL");
    if (keep)
        options.keep = std::string_view(keep, keep_size);
    // A C caller cannot handle a C++ exception, so running out of memory is turned into the
    // ordinary failure return. failWith allocates with malloc and so does not throw again from the
    // handler.
    try {
        const std::span<const std::uint8_t> bytes(input, input ? input_size : 0);
        midi0::Result<midi0::Converted> converted = midi0::convert(bytes, options);
        if (!converted.ok())
            return failWith(message, converted.error().Message);
        std::vector<std::uint8_t>& result = converted.value().output;
        // malloc(0) may give NULL; a converted file is never empty anyway.
        auto* copy = static_cast<unsigned char*>(std::malloc(result.size() ? result.size() : 1));
        if (!copy)
            return failWith(message, "out of memory");
        std::memcpy(copy, result.data(), result.size());
        // Filled before the output is handed over, because copying the warnings can still fail.
        // Each warning ends in a newline: "a" and "b" become "a\nb\n".
        if (report) {
            const midi0::Report& figures = converted.value().report;
            std::string warnings;
            for (const std::string& warning : figures.warnings)
                warnings.append(warning).push_back('\n');
            report->tracks_merged = figures.tracksMerged;
            report->events_kept = figures.eventsKept;
            report->events_dropped = figures.eventsDropped;
            // NULL means there were no warnings, so the check below must also look at the text to
            // recognise a failed copy.
            report->warnings = warnings.empty() ? nullptr : copyText(warnings);
            if (!warnings.empty() && !report->warnings) {
                // The caller has not been given copy yet, so it must be released here or it would
                // leak.
                std::free(copy);
                *report = midi0_report{};
                return failWith(message, "out of memory");
            }
        }
        *output = copy;
        *output_size = result.size();
        return 0;
    } catch (const std::bad_alloc&) {
        return failWith(message, "out of memory");
    }
}

int midi0_convert(const unsigned char* input, size_t input_size, enum midi0_adjustment adjustment,
                  const char* settings, size_t settings_size, unsigned char** output,
                  size_t* output_size, char** message)
{
    // A NULL keep of size 0 leaves the keep option at its default, and a NULL report skips the
    // figures.
    return midi0_convert_keep(input, input_size, adjustment, settings, settings_size, nullptr, 0,
                              output, output_size, message, nullptr);
}

// Releases the output, message and warnings text handed out above, all of which come from malloc.
// NULL is accepted, as free ignores it.
void midi0_free(void* memory)
{
    std::free(memory);
}

const char* midi0_version(void)
{
    return MIDI0_VERSION;
}

} // extern "C"
