#include "cli/progressline.h"

#include "cli/files.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether the line is on the terminal now. The command line has one line and
// one thread telling it, the one that converts and logs.
bool Shown = false;

// Back to the line's start; erase to its end.
constexpr std::string_view LineStart = "\r";
constexpr std::string_view EraseToEnd = "\033[K";

// "checking 42%", or while the size is not known "checking 120 MB".
std::string lineText(const midi0::Progress& progress)
{
    std::string text = progress.stage == midi0::Progress::Stage::Checking ? "checking " : "converting ";
    if (progress.total == 0)
        return text + std::to_string(progress.done / 1000000) + " MB";
    const std::uint64_t done = std::min(progress.done, progress.total);
    const std::uint64_t percent = progress.total <= UINT64_MAX / 100 ? done * 100 / progress.total
                                                                     : done / (progress.total / 100);
    return text + std::to_string(percent) + "%";
}

} // namespace

std::function<void(const midi0::Progress&)> progressLine(std::chrono::milliseconds delay)
{
    if (!standardErrorTakesProgressLine())
        return {};
    const auto showFrom = std::chrono::steady_clock::now() + delay;
    return [showFrom, last = std::string()](const midi0::Progress& progress) mutable {
        if (!Shown && std::chrono::steady_clock::now() < showFrom)
            return;
        std::string text = lineText(progress);
        if (Shown && text == last)
            return;
        std::string line(LineStart);
        line.append(text).append(EraseToEnd);
        writeToStandardError(line);
        last = std::move(text);
        Shown = true;
    };
}

void writeToStandardError(std::string_view text)
{
    writeToStandard(StandardStream::Error, text);
}

void clearProgressLine()
{
    if (!Shown)
        return;
    std::string text(LineStart);
    text.append(EraseToEnd);
    writeToStandardError(text);
    Shown = false;
}
