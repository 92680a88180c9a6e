#include "threads/runner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

Status runInline(std::size_t count, const JobWork& work, const JobTake& take)
{
    for (std::size_t job = 0; job < count; ++job) {
        work(job, 0);
        if (Status failed = take(job, 0))
            return failed;
    }
    return std::nullopt;
}

// Whether condition() came true while watched a short while, yielding in
// between: a job or a crew's step takes a fraction of a millisecond, about
// what waking a sleeping thread can take, so a thread that slept at once
// would leave its core idle between them.
template <class Condition>
bool watchFor(Condition&& condition)
{
    constexpr int Spins = 2000;
    for (int spin = 0; spin < Spins; ++spin) {
        if (condition())
            return true;
        std::this_thread::yield();
    }
    return false;
}

// What workers and the taker share. Each waits for the other by watching an
// atomic a short while, then by sleeping (see watchFor).
struct Board {
    explicit Board(std::size_t slots) : Ready(new std::atomic<bool>[slots]) {}
    std::atomic<std::size_t> Next{0};
    std::unique_ptr<std::atomic<bool>[]> Ready; // per slot: its result is there to take
    std::atomic<std::size_t> Taken{0};         // jobs whose results were taken
    std::atomic<bool> Stop{false};
    std::atomic<bool> OutOfMemory{false};
    std::atomic<int> Sleepers{0};
    std::mutex Lock;
    std::condition_variable Changed;
};

template <class Condition>
void sleepFor(Board& board, Condition&& condition)
{
    ++board.Sleepers;
    {
        std::unique_lock lock(board.Lock);
        board.Changed.wait(lock, condition);
    }
    --board.Sleepers;
}

template <class Condition>
void waitFor(Board& board, Condition&& condition)
{
    if (!watchFor(condition))
        sleepFor(board, condition);
}

// After a change to the board: wakes whoever sleeps. The lock, taken and let
// go, orders the change before a sleeper's last look.
void announce(Board& board)
{
    if (board.Sleepers.load() == 0)
        return;
    { std::lock_guard lock(board.Lock); }
    board.Changed.notify_all();
}

// Runs job into its slot and tells the board it is ready; a job out of
// memory stops the run.
void doJob(Board& board, const JobWork& work, std::size_t job, std::size_t slots)
{
    try {
        work(job, job % slots);
    } catch (const std::bad_alloc&) {
        board.OutOfMemory = true;
        board.Stop = true;
    }
    board.Ready[job % slots] = true;
    announce(board);
}

void workOn(Board& board, std::size_t count, std::size_t slots, const JobWork& work)
{
    for (;;) {
        const std::size_t job = board.Next.fetch_add(1, std::memory_order_relaxed);
        if (job >= count)
            return;
        waitFor(board, [&] { return board.Stop.load() || job < board.Taken.load() + slots; });
        if (board.Stop.load())
            return;
        doJob(board, work, job, slots);
    }
}

} // namespace

// The pool's shared state: a round is a task every worker numbered below
// Taking runs once, while the calling thread waits for the last of them.
struct PoolState {
    std::mutex Lock;
    std::condition_variable Wake; // a round starts, or the pool ends
    std::condition_variable Done; // the round's last worker is done
    std::vector<std::thread> Threads;
    std::uint64_t Round = 0;
    std::size_t Taking = 0;
    std::size_t Running = 0;
    const std::function<void(std::size_t)>* Task = nullptr;
    bool Ending = false;
};

namespace {

// Asleep between rounds: no worker turns while the pool is idle.
void poolWorker(PoolState& state, std::size_t worker, std::uint64_t seen)
{
    std::unique_lock lock(state.Lock);
    for (;;) {
        state.Wake.wait(lock, [&] { return state.Ending || (state.Round != seen && worker < state.Taking); });
        if (state.Ending)
            return;
        seen = state.Round;
        const std::function<void(std::size_t)>& task = *state.Task;
        lock.unlock();
        task(worker);
        lock.lock();
        if (--state.Running == 0)
            state.Done.notify_one();
    }
}

// How many workers of at most wanted the pool has, started now if it has
// fewer: a thread the system refuses is done without.
std::size_t poolWorkers(WorkerPool& pool, std::size_t wanted)
{
    try {
        if (!pool.State)
            pool.State = std::make_unique<PoolState>();
        PoolState& state = *pool.State;
        const std::lock_guard lock(state.Lock);
        state.Threads.reserve(wanted);
        while (state.Threads.size() < wanted)
            state.Threads.emplace_back(poolWorker, std::ref(state), state.Threads.size(), state.Round);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return pool.State ? std::min(wanted, pool.State->Threads.size()) : 0;
}

// Runs task on workers 0..workers-1 of the pool (poolWorkers has them)
// while alongside runs here; finish, which must not throw, then tells them
// to end their part, however alongside ended, before they are waited for.
void runRound(WorkerPool& pool, std::size_t workers, const std::function<void(std::size_t)>& task,
              const std::function<void()>& alongside, const std::function<void()>& finish)
{
    PoolState& state = *pool.State;
    {
        const std::lock_guard lock(state.Lock);
        state.Task = &task;
        state.Taking = state.Running = workers;
        ++state.Round;
    }
    state.Wake.notify_all();
    const auto waitForWorkers = [&] {
        finish();
        std::unique_lock lock(state.Lock);
        state.Done.wait(lock, [&] { return state.Running == 0; });
        state.Taking = 0;
        state.Task = nullptr;
    };
    try {
        alongside();
    } catch (...) {
        waitForWorkers();
        throw;
    }
    waitForWorkers();
}

} // namespace

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool()
{
    endPool(*this);
}

void endPool(WorkerPool& pool)
{
    if (!pool.State)
        return;
    {
        const std::lock_guard lock(pool.State->Lock);
        pool.State->Ending = true;
    }
    pool.State->Wake.notify_all();
    for (std::thread& thread : pool.State->Threads)
        thread.join();
    pool.State.reset();
}

PoolHold::PoolHold(WorkerPool* shared)
{
    if (shared && !shared->Held.exchange(true, std::memory_order_acquire))
        Shared = shared;
}

PoolHold::~PoolHold()
{
    if (Shared)
        Shared->Held.store(false, std::memory_order_release);
}

Status runInOrder(WorkerPool& pool, unsigned threads, std::size_t count, std::size_t slots, const JobWork& work,
                  const JobTake& take)
{
    slots = std::max<std::size_t>(slots, 1);
    if (threads <= 1 || count <= 1)
        return runInline(count, work, take);
    // With no worker to be had, the jobs run here.
    const std::size_t workers = poolWorkers(pool, std::min<std::size_t>(threads, count));
    if (workers == 0)
        return runInline(count, work, take);
    Board board(slots);
    for (std::size_t slot = 0; slot < slots; ++slot)
        board.Ready[slot] = false;
    Status failed;
    runRound(
        pool, workers, [&](std::size_t) { workOn(board, count, slots, work); },
        [&] {
            for (std::size_t job = 0; job < count; ++job) {
                const std::size_t slot = job % slots;
                waitFor(board, [&] { return board.Ready[slot].load() || board.OutOfMemory.load(); });
                if (board.OutOfMemory.load()) {
                    failed = Error{"out of memory"};
                    return;
                }
                failed = take(job, slot);
                board.Ready[slot] = false;
                ++board.Taken;
                announce(board);
                if (failed)
                    return;
            }
        },
        [&] {
            // However the taking ended (an error, or an exception from take).
            board.Stop = true;
            announce(board);
        });
    return failed;
}

Status runInOrder(unsigned threads, std::size_t count, std::size_t slots, const JobWork& work, const JobTake& take)
{
    WorkerPool pool;
    return runInOrder(pool, threads, count, slots, work, take);
}

struct PostedJobs {
    explicit PostedJobs(std::size_t slots, const JobWork& work) : Shared(slots), Slots(slots), Work(work) {}
    Board Shared; // Next: the next job a worker waits for; Taken as in runInOrder
    std::atomic<std::size_t> Posted{0};
    const std::size_t Slots;
    const JobWork& Work;
    bool Inline = false;
};

namespace {

void workOnPosted(PostedJobs& jobs)
{
    Board& board = jobs.Shared;
    for (;;) {
        const std::size_t job = board.Next.fetch_add(1, std::memory_order_relaxed);
        // A post waits on the calling thread's reading, which a turning
        // worker would take a CPU from: it sleeps at once.
        sleepFor(board, [&] { return board.Stop.load() || job < jobs.Posted.load(); });
        if (board.Stop.load())
            return;
        doJob(board, jobs.Work, job, jobs.Slots);
    }
}

} // namespace

Status runPosted(WorkerPool& pool, unsigned threads, std::size_t slots, const JobWork& work, const JobFeed& feed)
{
    PostedJobs jobs(std::max<std::size_t>(slots, 1), work);
    for (std::size_t slot = 0; slot < jobs.Slots; ++slot)
        jobs.Shared.Ready[slot] = false;
    const std::size_t workers = threads > 1 ? poolWorkers(pool, threads) : 0;
    if (workers == 0) {
        jobs.Inline = true;
        return feed(jobs);
    }
    Status failed;
    runRound(
        pool, workers, [&](std::size_t) { workOnPosted(jobs); }, [&] { failed = feed(jobs); },
        [&] {
            jobs.Shared.Stop = true;
            announce(jobs.Shared);
        });
    return failed;
}

std::size_t postedJobs(const PostedJobs& jobs)
{
    return jobs.Posted.load(std::memory_order_relaxed);
}

std::size_t takenJobs(const PostedJobs& jobs)
{
    return jobs.Shared.Taken.load(std::memory_order_relaxed);
}

std::size_t jobSlots(const PostedJobs& jobs)
{
    return jobs.Slots;
}

bool slotFree(const PostedJobs& jobs)
{
    return postedJobs(jobs) < takenJobs(jobs) + jobs.Slots;
}

void postJob(PostedJobs& jobs)
{
    const std::size_t job = postedJobs(jobs);
    if (jobs.Inline) {
        jobs.Work(job, job % jobs.Slots);
        jobs.Shared.Ready[job % jobs.Slots] = true;
        jobs.Posted = job + 1;
        return;
    }
    jobs.Posted = job + 1;
    announce(jobs.Shared);
}

bool jobReady(const PostedJobs& jobs)
{
    const std::size_t job = takenJobs(jobs);
    return job < postedJobs(jobs) && jobs.Shared.Ready[job % jobs.Slots].load();
}

bool waitForJob(PostedJobs& jobs, std::size_t& slot)
{
    Board& board = jobs.Shared;
    slot = takenJobs(jobs) % jobs.Slots;
    waitFor(board, [&] { return board.Ready[slot].load() || board.OutOfMemory.load(); });
    return !board.OutOfMemory.load();
}

void takeJob(PostedJobs& jobs)
{
    Board& board = jobs.Shared;
    board.Ready[takenJobs(jobs) % jobs.Slots] = false;
    ++board.Taken;
    announce(board);
}

void meet(Meeting& meeting, const std::function<void()>& between)
{
    const std::uint64_t generation = meeting.Generation.load(std::memory_order_acquire);
    if (meeting.Arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == meeting.Workers) {
        // Reset before the others are let go: one coming to the next
        // meeting counts from zero.
        meeting.Arrived.store(0, std::memory_order_relaxed);
        between();
        meeting.Generation.store(generation + 1, std::memory_order_release);
        meeting.Generation.notify_all();
        return;
    }
    const auto over = [&] { return meeting.Generation.load(std::memory_order_acquire) != generation; };
    if (watchFor(over))
        return;
    while (!over())
        meeting.Generation.wait(generation, std::memory_order_acquire);
}

CrewRun runCrew(WorkerPool& pool, unsigned threads, const CrewWork& crew, const std::function<Status()>& alongside)
{
    // The crew is those to be had: each worker learns their number before
    // it starts.
    Meeting meeting;
    meeting.Workers = poolWorkers(pool, threads);
    CrewRun run;
    if (meeting.Workers == 0)
        return run;
    run.Ran = true;
    runRound(
        pool, meeting.Workers, [&](std::size_t worker) { crew(worker, meeting); },
        [&] { run.Failed = alongside(); }, [] {});
    return run;
}

CrewRun runCrew(unsigned threads, const CrewWork& crew, const std::function<Status()>& alongside)
{
    WorkerPool pool;
    return runCrew(pool, threads, crew, alongside);
}
