// The one place that owns threads. Jobs numbered 0..count-1 handed out to
// workers by an atomic index, their results taken in job order on the calling
// thread, with at most a few jobs done ahead of the one taken next, so memory
// stays bounded; one thread runs the same jobs inline and starts none. Or a
// crew of workers going through one piece of work step by step together,
// while the calling thread takes what they make.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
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


// Where a crew's workers wait for each other: meet(meeting, between) returns
// once every worker has called it, the last to come having run between()
// (which must not throw) before any goes on. What each did before is then
// visible to all.
struct Meeting {
    std::size_t Workers = 0;
    std::atomic<std::size_t> Arrived{0};
    std::atomic<std::uint64_t> Generation{0};
};
void meet(Meeting& meeting, const std::function<void()>& between);

// crew(worker, meeting) runs on each of up to threads workers (meeting.Workers
// of them, worker 0..Workers-1), which must not throw; alongside() runs on the
// calling thread meanwhile, and its status is given once all are done.
// Ran is false, with nothing run, when no thread could be started.
struct CrewRun {
    bool Ran = false;
    Status Failed;
};
using CrewWork = std::function<void(std::size_t worker, Meeting& meeting)>;
[[nodiscard]] CrewRun runCrew(unsigned threads, const CrewWork& crew, const std::function<Status()>& alongside);
