#include "base/work.h"

#include <algorithm>
#include <thread>

namespace {

constexpr std::uint64_t StepsPerStage = 100;
constexpr std::uint64_t StepWithoutTotal = std::uint64_t{1} << 22;

} // namespace

unsigned resolvedThreads(unsigned asked)
{
    if (asked > 0)
        return asked;
    // 0 when the machine does not say: then the calling thread alone.
    return std::max(1u, std::thread::hardware_concurrency());
}

ProgressMeter startProgress(const Work& work, ProgressStage stage, std::uint64_t total)
{
    ProgressMeter meter;
    if (!work.Progress)
        return meter;
    meter.Tell = &work.Progress;
    meter.Stage = stage;
    meter.Total = total;
    meter.Step = total > 0 ? std::max<std::uint64_t>(1, total / StepsPerStage) : StepWithoutTotal;
    tellProgressNow(meter, 0);
    return meter;
}

void tellProgressNow(ProgressMeter& meter, std::uint64_t done)
{
    (*meter.Tell)(midi0::Progress{meter.Stage, done, meter.Total});
    // The next hundredth after done, however far past the last one it is.
    const std::uint64_t steps = done / meter.Step + 1;
    meter.NextAt = steps > std::numeric_limits<std::uint64_t>::max() / meter.Step
                       ? std::numeric_limits<std::uint64_t>::max()
                       : steps * meter.Step;
}
