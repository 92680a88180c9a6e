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
void waitFor(Board& board, Condition&& condition)
{
    if (watchFor(condition))
        return;
    ++board.Sleepers;
    {
        std::unique_lock lock(board.Lock);
        board.Changed.wait(lock, condition);
    }
    --board.Sleepers;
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

void workOn(Board& board, std::size_t count, std::size_t slots, const JobWork& work)
{
    for (;;) {
        const std::size_t job = board.Next.fetch_add(1, std::memory_order_relaxed);
        if (job >= count)
            return;
        waitFor(board, [&] { return board.Stop.load() || job < board.Taken.load() + slots; });
        if (board.Stop.load())
            return;
        try {
            work(job, job % slots);
        } catch (const std::bad_alloc&) {
            board.OutOfMemory = true;
            board.Stop = true;
        }
        board.Ready[job % slots] = true;
        announce(board);
    }
}

// The workers, stopped and joined however the taking ends (an error, or an
// exception from take). std::thread joined by hand: the C++ libraries of
// some toolchains (the WebAssembly one among them) have no std::jthread yet.
struct Workers {
    explicit Workers(Board& shared) : Shared(shared) {}
    Board& Shared;
    std::vector<std::thread> Threads;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers()
    {
        Shared.Stop = true;
        announce(Shared);
        for (std::thread& thread : Threads)
            thread.join();
    }
};

} // namespace

Status runInOrder(unsigned threads, std::size_t count, std::size_t slots, const JobWork& work, const JobTake& take)
{
    slots = std::max<std::size_t>(slots, 1);
    if (threads <= 1 || count <= 1)
        return runInline(count, work, take);
    Board board(slots);
    for (std::size_t slot = 0; slot < slots; ++slot)
        board.Ready[slot] = false;
    Status failed;
    {
        Workers workers(board);
        const std::size_t workerCount = std::min<std::size_t>(threads, count);
        workers.Threads.reserve(workerCount);
        // A thread the system refuses is done without: the workers started
        // take every job, and with none the jobs run here.
        try {
            for (std::size_t worker = 0; worker < workerCount; ++worker)
                workers.Threads.emplace_back([&] { workOn(board, count, slots, work); });
        } catch (const std::system_error&) {
        }
        if (workers.Threads.empty())
            return runInline(count, work, take);
        for (std::size_t job = 0; job < count; ++job) {
            const std::size_t slot = job % slots;
            waitFor(board, [&] { return board.Ready[slot].load() || board.OutOfMemory.load(); });
            if (board.OutOfMemory.load()) {
                failed = Error{"out of memory"};
                break;
            }
            failed = take(job, slot);
            board.Ready[slot] = false;
            ++board.Taken;
            announce(board);
            if (failed)
                break;
        }
    } // the workers are stopped and joined here
    return failed;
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

CrewRun runCrew(unsigned threads, const CrewWork& crew, const std::function<Status()>& alongside)
{
    Meeting meeting;
    std::atomic<int> go{0}; // 1: work, -1: leave at once
    std::vector<std::thread> workers;
    workers.reserve(std::max(1u, threads));
    try {
        for (std::size_t worker = 0; worker < threads; ++worker)
            workers.emplace_back([&, worker] {
                go.wait(0);
                if (go.load() > 0)
                    crew(worker, meeting);
            });
    } catch (const std::system_error&) {
    }
    // The crew is those that started: each worker learns their number
    // before it starts.
    meeting.Workers = workers.size();
    go.store(workers.empty() ? -1 : 1);
    go.notify_all();
    CrewRun run;
    if (!workers.empty()) {
        run.Ran = true;
        run.Failed = alongside();
    }
    for (std::thread& worker : workers)
        worker.join();
    return run;
}
