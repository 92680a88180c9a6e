// The library's faces on arbitrary bytes: midi0_convert (C) must give what
// midi0::convert gives (the same bytes, or the same message), and so must the
// three steps read, adjust and write with the input fed in small blocks and
// the output taken with and without rewrites, midi0_convert_options, and
// conversions on more than one thread.
//
// The last byte chooses the adjustment; for the settings, the bytes before it
// (up to the previous newline-free run of at most 80 bytes) are the settings
// text. The reader never looks past the last declared track, so seeds that
// are real files stay valid.
#include "check.h"

#include <midi0.h>
#include <midi0.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    bool Ok = false;
    std::vector<std::uint8_t> Output;
    std::string Message;
};

// What a C call returned, its buffers copied and freed.
Outcome outcomeOf(int status, unsigned char* output, size_t outputSize, char* message)
{
    FUZZ_CHECK(status == 0 || status == 1);
    Outcome outcome;
    outcome.Ok = status == 0;
    if (outcome.Ok) {
        FUZZ_CHECK(output != nullptr && message == nullptr);
        outcome.Output.assign(output, output + outputSize);
    } else {
        FUZZ_CHECK(output == nullptr && message != nullptr && outputSize == 0);
        outcome.Message = message;
    }
    midi0_free(output);
    midi0_free(message);
    return outcome;
}

// Through midi0_convert, or with report through midi0_convert_keep without a keep list.
Outcome fromC(const std::uint8_t* data, size_t size, midi0_adjustment adjustment, const char* settings,
              size_t settingsSize, midi0_report* report = nullptr)
{
    unsigned char* output = nullptr;
    size_t outputSize = 0;
    char* message = nullptr;
    const int status = report ? midi0_convert_keep(data, size, adjustment, settings, settingsSize, nullptr, 0,
                                                   &output, &outputSize, &message, report)
                              : midi0_convert(data, size, adjustment, settings, settingsSize, &output, &outputSize,
                                              &message);
    return outcomeOf(status, output, outputSize, message);
}

Outcome fromCOptions(const std::uint8_t* data, size_t size, const midi0_options& options)
{
    unsigned char* output = nullptr;
    size_t outputSize = 0;
    char* message = nullptr;
    const int status = midi0_convert_options(data, size, &options, &output, &outputSize, &message, nullptr);
    return outcomeOf(status, output, outputSize, message);
}

Outcome fromConvert(const std::uint8_t* data, size_t size, const midi0::Options& options)
{
    const midi0::Result<midi0::Converted> converted = midi0::convert({data, size}, options);
    Outcome outcome;
    outcome.Ok = converted.ok();
    if (outcome.Ok)
        outcome.Output = converted.value().output;
    else
        outcome.Message = converted.error().Message;
    return outcome;
}

// read from a reader handing out blocks of `block` bytes, adjust, write with
// or without rewrites.
Outcome fromSteps(const std::uint8_t* data, size_t size, const midi0::Options& options, size_t block, bool rewrite)
{
    Outcome outcome;
    size_t position = 0;
    const midi0::InputReader reader = [&](std::span<std::uint8_t> into) -> midi0::Result<std::size_t> {
        const size_t count = std::min({into.size(), block, size - position});
        std::copy_n(data + position, count, into.begin());
        position += count;
        return count;
    };
    midi0::Result<midi0::Conversion> conversion = midi0::read(reader, rewrite ? size : 0, options);
    if (!conversion.ok()) {
        outcome.Message = conversion.error().Message;
        return outcome;
    }
    if (midi0::Status failed = midi0::adjust(conversion.value(), options)) {
        outcome.Message = failed->Message;
        return outcome;
    }
    midi0::Output output;
    output.write = [&](std::span<const std::uint8_t> bytes) -> midi0::Status {
        outcome.Output.insert(outcome.Output.end(), bytes.begin(), bytes.end());
        return std::nullopt;
    };
    if (rewrite)
        output.rewrite = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> midi0::Status {
            FUZZ_CHECK(offset <= outcome.Output.size() && bytes.size() <= outcome.Output.size() - offset);
            std::copy(bytes.begin(), bytes.end(), outcome.Output.begin() + static_cast<std::ptrdiff_t>(offset));
            return std::nullopt;
        };
    if (midi0::Status failed = midi0::write(conversion.value(), output)) {
        outcome.Message = failed->Message;
        outcome.Output.clear();
        return outcome;
    }
    outcome.Ok = true;
    return outcome;
}

void checkSame(const Outcome& a, const Outcome& b)
{
    FUZZ_CHECK(a.Ok == b.Ok);
    FUZZ_CHECK(a.Output == b.Output);
    FUZZ_CHECK(a.Message == b.Message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::uint8_t control = size > 0 ? data[size - 1] : 0;
    // The settings text: the bytes before the control byte, back to a newline
    // pair or 80 bytes, whichever comes first.
    size_t start = size > 0 ? size - 1 : 0;
    while (start > 0 && size - 1 - start < 80 && !(start >= 2 && data[start - 1] == '\n' && data[start - 2] == '\n'))
        --start;
    const std::string settings(reinterpret_cast<const char*>(data) + start, size > 0 ? size - 1 - start : 0);

    midi0::Options options;
    midi0_adjustment adjustment = MIDI0_PLAIN;
    switch (control % 4) {
    case 1: adjustment = MIDI0_MAX; options.adjustment = midi0::Adjustment::Max; break;
    case 2:
    case 3:
        adjustment = MIDI0_SETTINGS;
        options.adjustment = midi0::Adjustment::Settings;
        options.settings = settings;
        break;
    default: break;
    }

    const Outcome c = fromC(data, size, adjustment, settings.data(), settings.size());
    checkSame(c, fromConvert(data, size, options));
    const size_t block = 1 + control / 4 % 16;
    checkSame(c, fromSteps(data, size, options, block, false));
    midi0::Options threaded = options;
    threaded.threads = 1 + control / 64; // 1 to 4
    checkSame(c, fromSteps(data, size, threaded, block, true));

    // midi0_convert_keep without a keep list is midi0_convert, and fills its report.
    midi0_report report;
    checkSame(c, fromC(data, size, adjustment, settings.data(), settings.size(), &report));
    if (c.Ok)
        FUZZ_CHECK(report.events_kept <= c.Output.size());
    else
        FUZZ_CHECK(report.tracks_merged == 0 && report.warnings == nullptr);
    midi0_free(report.warnings);

    // midi0_convert_options with the same choices, on every CPU: the same again.
    const midi0_options everyCpu{adjustment, settings.data(), settings.size(), nullptr, 0, MIDI0_ALL_CPUS, 0, nullptr};
    checkSame(c, fromCOptions(data, size, everyCpu));

    // With repair, through the C options and the three steps alike (an
    // input read in blocks); what converts without it converts the same.
    const midi0_options repairing{adjustment, settings.data(), settings.size(), nullptr, 0, 1, 1, nullptr};
    const Outcome repaired = fromCOptions(data, size, repairing);
    midi0::Options repairOptions = options;
    repairOptions.repair = true;
    checkSame(repaired, fromSteps(data, size, repairOptions, block, false));
    if (c.Ok)
        checkSame(c, repaired);

    // Arguments the C API refuses with a message, never a crash.
    if (control % 4 == 3) {
        // 3 is the one value beyond the named ones that the enum's range holds.
        const Outcome refused = fromC(data, size, static_cast<midi0_adjustment>(3), nullptr, 0);
        FUZZ_CHECK(!refused.Ok && refused.Message == "midi0_convert: unknown adjustment");
        const Outcome noSettings = fromC(data, size, MIDI0_SETTINGS, nullptr, 0);
        FUZZ_CHECK(!noSettings.Ok && !noSettings.Message.empty());
        size_t outputSize = 0;
        FUZZ_CHECK(midi0_convert(data, size, MIDI0_PLAIN, nullptr, 0, nullptr, &outputSize, nullptr) == 1);
    }
    return 0;
}
