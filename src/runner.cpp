/*
 * Runs numbered jobs on several threads while the calling thread consumes their results in job
 * order. Workers draw job numbers from an atomic counter, wait until the job's slot is free, do
 * the work and mark the slot ready. The caller waits for that mark, takes the result and raises
 * the count that frees the slot. With one thread, or at most one job, a plain loop makes the same
 * calls.
 */
#include "runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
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

// What workers and the taker share; the mutex guards everything but Next.
struct Board {
    std::atomic<std::size_t> Next{0};
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<char> Ready; // per slot: its result is there to take
    std::size_t Taken = 0;   // jobs whose results were taken
    bool Stop = false;
    bool OutOfMemory = false;
};

void workOn(Board& board, std::size_t count, std::size_t slots, const JobWork& work)
{
    for (;;) {
        // Relaxed order is enough: the counter only has to give out each number once, and results
        // pass between threads under the mutex.
        const std::size_t job = board.Next.fetch_add(1, std::memory_order_relaxed);
        if (job >= count)
            return;
        {
            std::unique_lock lock(board.Lock);
            // A job waits until the one before it in its slot was taken: with 4 slots, job 6 uses
            // slot 2 and starts once Taken is 3, when job 2's result is gone.
            board.Changed.wait(lock, [&] { return board.Stop || job < board.Taken + slots; });
            if (board.Stop)
                return;
        }
        bool failed = false;
        try {
            work(job, job % slots);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        {
            std::lock_guard lock(board.Lock);
            board.Ready[job % slots] = 1;
            if (failed)
                board.OutOfMemory = board.Stop = true;
        }
        // The taker and the workers wait on the same condition, so waking just one could leave the
        // taker asleep.
        board.Changed.notify_all();
    }
}

} // namespace

Status runInOrder(unsigned threads, std::size_t count, std::size_t slots, const JobWork& work, const JobTake& take)
{
    // With zero slots the remainders that pick a slot would divide by zero.
    slots = std::max<std::size_t>(slots, 1);
    if (threads <= 1 || count <= 1)
        return runInline(count, work, take);
    Board board;
    board.Ready.assign(slots, 0);
    Status failed;
    {
        std::vector<std::jthread> workers;
        const std::size_t workerCount = std::min<std::size_t>(threads, count);
        for (std::size_t worker = 0; worker < workerCount; ++worker)
            workers.emplace_back([&] { workOn(board, count, slots, work); });
        for (std::size_t job = 0; job < count && !failed; ++job) {
            const std::size_t slot = job % slots;
            {
                std::unique_lock lock(board.Lock);
                board.Changed.wait(lock, [&] { return board.Ready[slot] || board.OutOfMemory; });
                if (board.OutOfMemory) {
                    failed = Error{"out of memory"};
                    break;
                }
            }
            // Called without the lock, so workers go on meanwhile; none writes to this slot before
            // Taken grows below.
            failed = take(job, slot);
            {
                std::lock_guard lock(board.Lock);
                board.Ready[slot] = 0;
                ++board.Taken;
                if (failed)
                    board.Stop = true;
            }
            board.Changed.notify_all();
        }
        {
            std::lock_guard lock(board.Lock);
            board.Stop = true;
        }
        board.Changed.notify_all();
    } // the workers are joined here
    return failed;
}
