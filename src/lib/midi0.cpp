// The library's faces (include/midi0.h, include/midi0.hpp) over the core:
// read and check, merge and adjust, write.
#include <midi0.h>
#include <midi0.hpp>

#include "adjust/adjust.h"
#include "base/work.h"
#include "codec/bytesink.h"
#include "codec/bytesource.h"
#include "codec/repair.h"
#include "merge/merge.h"
#include "threads/convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace midi0::detail {

struct Plan {
    Midi File; // as read; after adjust, merged (its Merge set)
    Work Use;  // the threads and progress of read's options, for the whole conversion
    // The check's and the merge's workers, started once threads are used;
    // ended after the write, or with the conversion.
    WorkerPool Threads;
};

} // namespace midi0::detail

Work& conversionWork(midi0::Conversion& conversion)
{
    return conversion.plan->Use;
}

namespace midi0 {

namespace {

Work workOf(const Options& options)
{
    return Work{resolvedThreads(options.threads), options.progress};
}

Result<Conversion> checked(ByteSource& source, const Options& options)
{
    auto plan = std::make_shared<detail::Plan>();
    plan->Use = workOf(options);
    const Work& work = plan->Use;
    Result<Midi> midi = ReadMidiOnThreads(source, work, &plan->Threads);
    std::vector<std::string> repairs;
    if (!midi.ok() && options.repair) {
        // Only a file the normal reading refused is read leniently, from the
        // same source; its clean bytes are then read as any file is.
        Result<Repaired> repaired = repairMidi(source);
        if (!repaired.ok())
            return repaired.error().Message.empty() ? midi.error() : repaired.error();
        ByteSource clean;
        clean.Bytes = std::move(repaired.value().Bytes);
        clean.Exhausted = true;
        midi = ReadMidiOnThreads(clean, work, &plan->Threads);
        repairs = std::move(repaired.value().Lines);
    }
    if (!midi.ok())
        return midi.error();
    Conversion conversion;
    conversion.report.repairs = std::move(repairs);
    conversion.report.tracksMerged = midi.value().Tracks.size();
    plan->File = std::move(midi.value());
    conversion.plan = std::move(plan);
    return conversion;
}

// The write, the conversion's last step: its workers end with it (unless
// another write of the same conversion holds them).
Status writeEndingThreads(ByteSink& sink, const Midi& merged, const Work& work, WorkerPool& threads)
{
    Status written = WriteMidiOnThreads(sink, merged, work, &threads);
    if (PoolHold hold(&threads); hold.Shared)
        endPool(threads);
    return written;
}

bool isKaraokeName(std::string_view name)
{
    constexpr std::string_view Extension = ".kar";
    if (name.size() < Extension.size())
        return false;
    const std::string_view end = name.substr(name.size() - Extension.size());
    for (std::size_t at = 0; at < Extension.size(); ++at) {
        const char c = end[at] >= 'A' && end[at] <= 'Z' ? static_cast<char>(end[at] - 'A' + 'a') : end[at];
        if (c != Extension[at])
            return false;
    }
    return true;
}

// Words are lyric events, and in a karaoke file (.kar) its text events too:
// those of any other file are not counted, as they rarely hold words.
std::uint64_t wordsDropped(const FileFacts& facts, const KeepList& keep, bool karaoke)
{
    std::uint64_t dropped = keep.Lyrics ? 0 : facts.Counts.Meta[MetaLyric];
    if (karaoke && !keep.Text)
        dropped += facts.Counts.Meta[MetaText];
    return dropped;
}

Result<KeepList> keepListOf(const Options& options)
{
    if (options.keep.empty())
        return KeepList{};
    return parseKeepList(options.keep);
}

} // namespace

const char* version()
{
    return MIDI0_VERSION;
}

Status checkKeepList(std::string_view list)
{
    Result<KeepList> keep = parseKeepList(list);
    if (!keep.ok())
        return keep.error();
    return std::nullopt;
}

Result<Conversion> read(const InputReader& read, std::size_t expectedSize, const Options& options)
{
    ByteSource source = readerSource(read, expectedSize);
    return checked(source, options);
}

Result<Conversion> read(std::span<const std::uint8_t> input, const Options& options)
{
    ByteSource source = memorySource(input);
    return checked(source, options);
}

Result<Conversion> read(const InputReader& read, std::size_t expectedSize)
{
    return midi0::read(read, expectedSize, Options{});
}

Result<Conversion> read(std::span<const std::uint8_t> input)
{
    return midi0::read(input, Options{});
}

Status adjust(Conversion& conversion, const Options& options)
{
    if (!conversion.plan)
        return Error{"midi0::adjust: the conversion was not read"};
    detail::Plan& plan = *conversion.plan;
    if (plan.File.Merge)
        return Error{"midi0::adjust: the conversion was adjusted already"};
    Result<KeepList> keep = keepListOf(options);
    if (!keep.ok())
        return keep.error();
    // The adjustments come before the merge, which consumes the file: a bad
    // setting then leaves the conversion as it was read.
    if (options.adjustment == Adjustment::Max) {
        maxOutVolume(plan.File);
    } else if (options.adjustment == Adjustment::Settings) {
        Result<Settings> settings = readSettings(options.settings);
        if (!settings.ok())
            return settings.error();
        if (Status failed = applySettings(plan.File, settings.value()))
            return failed;
        std::vector<std::string>& warnings = conversion.report.warnings;
        warnings.insert(warnings.end(), settings.value().warnings.begin(), settings.value().warnings.end());
    }
    Result<std::vector<SortedTrack>> sorted =
        SortKeptTracksOnThreads(plan.File, keep.value(), plan.Use, &plan.Threads);
    if (!sorted.ok())
        return sorted.error();
    plan.File = planMerge(std::move(plan.File), keep.value(), std::move(sorted.value()));
    conversion.report.eventsKept = keptEventCount(plan.File.Facts, keep.value());
    conversion.report.eventsDropped = inputEventCount(plan.File.Facts) - conversion.report.eventsKept;
    conversion.report.wordsDropped = wordsDropped(plan.File.Facts, keep.value(), isKaraokeName(options.inputName));
    if (conversion.report.wordsDropped > 0)
        conversion.report.warnings.push_back("warning: the words are dropped (lyric or text events: " +
                                             std::to_string(conversion.report.wordsDropped) +
                                             "); --keep karaoke keeps them");
    return std::nullopt;
}

Status write(const Conversion& conversion, const Output& output)
{
    if (!conversion.plan || !conversion.plan->File.Merge)
        return Error{"midi0::write: the conversion was not adjusted"};
    ByteSink sink = functionSink(output.write, output.rewrite);
    detail::Plan& plan = *conversion.plan;
    return writeEndingThreads(sink, plan.File, plan.Use, plan.Threads);
}

Result<Converted> convert(std::span<const std::uint8_t> input, const Options& options)
{
    if (Result<KeepList> keep = keepListOf(options); !keep.ok())
        return keep.error();
    Result<Conversion> conversion = read(input, options);
    if (!conversion.ok())
        return conversion.error();
    if (Status failed = adjust(conversion.value(), options))
        return *failed;
    ByteSink memory;
    detail::Plan& plan = *conversion.value().plan;
    if (Status failed = writeEndingThreads(memory, plan.File, plan.Use, plan.Threads))
        return *failed;
    Converted converted;
    converted.output = std::move(memory.Buffer);
    converted.report = std::move(conversion.value().report);
    return converted;
}

} // namespace midi0

namespace {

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

// The C options as the C++ ones, or the message refusing them.
std::optional<std::string_view> cOptions(const midi0_options& from, midi0::Options& options)
{
    switch (adjustmentValue(from.adjustment)) {
    case MIDI0_PLAIN: options.adjustment = midi0::Adjustment::Plain; break;
    case MIDI0_MAX: options.adjustment = midi0::Adjustment::Max; break;
    case MIDI0_SETTINGS:
        if (!from.settings && from.settings_size > 0)
            return "midi0_convert: settings is NULL";
        if (!from.settings)
            return "midi0_convert: MIDI0_SETTINGS needs settings";
        options.adjustment = midi0::Adjustment::Settings;
        options.settings = std::string_view(from.settings, from.settings_size);
        break;
    default: return "midi0_convert: unknown adjustment";
    }
    if (!from.keep && from.keep_size > 0)
        return "midi0_convert: keep is NULL";
    if (from.keep)
        options.keep = std::string_view(from.keep, from.keep_size);
    // In C, zero is one thread (as in a struct left all zero), and all CPUs
    // have a name of their own: the C++ face's 0.
    options.threads = from.threads == MIDI0_ALL_CPUS ? 0 : std::max(1u, from.threads);
    options.repair = from.repair != 0;
    if (from.input_name)
        options.inputName = from.input_name;
    return std::nullopt;
}

// Which warnings the C report carries: midi0_convert_keep keeps those it
// gave before the words warning came.
enum class Words { Warned, Left };

// The figures of a conversion as the C report; false when out of memory.
bool fillReport(const midi0::Report& figures, Words words, midi0_report& report)
{
    // As the command line logs them: the settings file's, the repairs made,
    // and the words dropped (the library's last warning when it counts any).
    const auto settingsWarnings = figures.warnings.end() - (figures.wordsDropped > 0 ? 1 : 0);
    std::string warnings;
    for (auto warning = figures.warnings.begin(); warning != settingsWarnings; ++warning)
        warnings.append(*warning).push_back('\n');
    for (const std::string& repair : figures.repairs)
        warnings.append(repair).push_back('\n');
    if (words == Words::Warned)
        for (auto warning = settingsWarnings; warning != figures.warnings.end(); ++warning)
            warnings.append(*warning).push_back('\n');
    report.tracks_merged = figures.tracksMerged;
    report.events_kept = figures.eventsKept;
    report.events_dropped = figures.eventsDropped;
    report.warnings = warnings.empty() ? nullptr : copyText(warnings);
    return warnings.empty() || report.warnings;
}

int convertInC(const unsigned char* input, size_t input_size, const midi0_options* options, Words words,
               unsigned char** output, size_t* output_size, char** message, midi0_report* report)
{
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
    midi0::Options chosen;
    if (const std::optional<std::string_view> refused = cOptions(options ? *options : midi0_options{}, chosen))
        return failWith(message, *refused);
    try {
        const std::span<const std::uint8_t> bytes(input, input ? input_size : 0);
        midi0::Result<midi0::Converted> converted = midi0::convert(bytes, chosen);
        if (!converted.ok())
            return failWith(message, converted.error().Message);
        std::vector<std::uint8_t>& result = converted.value().output;
        // malloc(0) may give NULL; a converted file is never empty anyway.
        auto* copy = static_cast<unsigned char*>(std::malloc(result.size() ? result.size() : 1));
        if (!copy)
            return failWith(message, "out of memory");
        std::memcpy(copy, result.data(), result.size());
        if (report && !fillReport(converted.value().report, words, *report)) {
            std::free(copy);
            *report = midi0_report{};
            return failWith(message, "out of memory");
        }
        *output = copy;
        *output_size = result.size();
        return 0;
    } catch (const std::bad_alloc&) {
        return failWith(message, "out of memory");
    }
}

} // namespace

extern "C" {

int midi0_convert_options(const unsigned char* input, size_t input_size, const struct midi0_options* options,
                          unsigned char** output, size_t* output_size, char** message,
                          struct midi0_report* report)
{
    return convertInC(input, input_size, options, Words::Warned, output, output_size, message, report);
}

int midi0_convert_keep(const unsigned char* input, size_t input_size, enum midi0_adjustment adjustment,
                       const char* settings, size_t settings_size, const char* keep, size_t keep_size,
                       unsigned char** output, size_t* output_size, char** message,
                       struct midi0_report* report)
{
    const midi0_options options{adjustment, settings, settings_size, keep, keep_size, 0, 0, nullptr};
    return convertInC(input, input_size, &options, Words::Left, output, output_size, message, report);
}

int midi0_convert(const unsigned char* input, size_t input_size, enum midi0_adjustment adjustment,
                  const char* settings, size_t settings_size, unsigned char** output,
                  size_t* output_size, char** message)
{
    return midi0_convert_keep(input, input_size, adjustment, settings, settings_size, nullptr, 0,
                              output, output_size, message, nullptr);
}

void midi0_free(void* memory)
{
    std::free(memory);
}

const char* midi0_version(void)
{
    return MIDI0_VERSION;
}

} // extern "C"
