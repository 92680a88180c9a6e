// The one place that owns threads: a conversion's pool of workers, started
// the first time a run needs them and ended with the pool, which every run
// below takes its workers from. Jobs numbered 0..count-1 handed out to
// workers by an atomic index, their results taken in job order on the calling
// thread, with at most a few jobs done ahead of the one taken next, so memory
// stays bounded; one thread runs the same jobs inline and starts none. Jobs
// the calling thread posts as it finds them, taken in the same way. Or a
// crew of workers going through one piece of work step by step together,
// while the calling thread takes what they make.
#pragma once

#include "base/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The workers of one conversion. None is started until a run asks for them;
// between runs they sleep; the pool's end ends them (endPool ends them
// before). One run at a time: a caller that finds the pool held by another
// (two writes of one conversion at once) takes a pool of its own (PoolHold).
struct PoolState;
struct WorkerPool {
    WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();
    std::unique_ptr<PoolState> State; // null until the first workers are started
    std::atomic<bool> Held{false};
};

// Joins the pool's workers; a later run starts them again.
void endPool(WorkerPool& pool);

// The pool a step runs on: shared when given and free, else one of its own.
struct PoolHold {
    explicit PoolHold(WorkerPool* shared);
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    ~PoolHold();
    WorkerPool& pool() { return Shared ? *Shared : Own; }
    WorkerPool* Shared = nullptr;
    WorkerPool Own;
};

// work(job, slot) makes job's result in the caller's slot (0..slots-1);
// take(job, slot) consumes it, in job order, and may stop the run with an
// error. A slot is reused only after its result was taken, and whatever work
// wrote there is visible to take. Gives take's first error, or "out of
// memory" when a job ran out of it.
using JobWork = std::function<void(std::size_t job, std::size_t slot)>;
using JobTake = std::function<Status(std::size_t job, std::size_t slot)>;
[[nodiscard]] Status runInOrder(WorkerPool& pool, unsigned threads, std::size_t count, std::size_t slots,
                                const JobWork& work, const JobTake& take);
// The same on a pool of its own.
[[nodiscard]] Status runInOrder(unsigned threads, std::size_t count, std::size_t slots, const JobWork& work,
                                const JobTake& take);

// Jobs the calling thread posts as it finds them, numbered in the order
// posted, each into the slot job % slots: feed(jobs) runs on the calling
// thread, writes a job's description for its slot, then posts it
// (postJob), and takes the results in job order (takeJob), as runInOrder
// does. A slot is posted to only once the job there before was taken.
// Whatever feed wrote before posting is visible to work, and whatever work
// wrote to take. Gives feed's status, or "out of memory" when a job ran out
// of it; with no thread to be had, feed runs with Inline set, and postJob
// runs the job at once.
struct PostedJobs;
using JobFeed = std::function<Status(PostedJobs& jobs)>;
[[nodiscard]] Status runPosted(WorkerPool& pool, unsigned threads, std::size_t slots, const JobWork& work,
                               const JobFeed& feed);
std::size_t postedJobs(const PostedJobs& jobs); // posted so far
std::size_t takenJobs(const PostedJobs& jobs);  // taken so far
std::size_t jobSlots(const PostedJobs& jobs);
// Whether the next job can be posted now: its slot was taken.
bool slotFree(const PostedJobs& jobs);
void postJob(PostedJobs& jobs);
// Whether the oldest job not taken is done (false with none).
bool jobReady(const PostedJobs& jobs);
// Waits for the oldest job not taken to be done, and gives its slot; false
// when a job ran out of memory.
bool waitForJob(PostedJobs& jobs, std::size_t& slot);
// Frees the slot of the job waitForJob gave.
void takeJob(PostedJobs& jobs);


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
[[nodiscard]] CrewRun runCrew(WorkerPool& pool, unsigned threads, const CrewWork& crew,
                              const std::function<Status()>& alongside);
[[nodiscard]] CrewRun runCrew(unsigned threads, const CrewWork& crew, const std::function<Status()>& alongside);
