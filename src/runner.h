// The one place that owns threads: jobs numbered 0..count-1 handed out to
// workers by an atomic index, their results taken in job order on the calling
// thread, with at most a few jobs done ahead of the one taken next, so memory
// stays bounded. One thread runs the same jobs inline and starts none.
#pragma once

#include "error.h"

#include <cstddef>
#include <functional>

// work(job, slot) makes job's result in the caller's slot (0..slots-1);
// take(job, slot) consumes it, in job order, and may stop the run with an
// error. A slot is reused only after its result was taken, and whatever work
// wrote there is visible to take. Gives take's first error, or "out of
// memory" when a job ran out of it.
using JobWork = std::function<void(std::size_t job, std::size_t slot)>;
using JobTake = std::function<Status(std::size_t job, std::size_t slot)>;
[[nodiscard]] Status runInOrder(unsigned threads, std::size_t count, std::size_t slots, const JobWork& work,
                                const JobTake& take);

