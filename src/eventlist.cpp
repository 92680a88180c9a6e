#include "eventlist.h"

#include "sanitizer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/mman.h>

namespace {

// Under AddressSanitizer every request goes to the heap, where the sanitizer
// guards each block; pieces cut from shared pages would hide an overrun.
constexpr bool PlainHeapOnly = UnderAddressSanitizer;

constexpr size_t HugePage = size_t{2} << 20;
// From here on a request gets a mapping of its own, in whole huge pages.
constexpr size_t LargeRequest = HugePage / 2;
// Up to here a request is a small piece (the first block of a short track,
// a short list of blocks), in multiples of SmallGrain.
constexpr size_t SmallLimit = 512;
constexpr size_t SmallGrain = 16;
// The first small pieces come from ordinary pages, so that a small file
// never pays for clearing a whole huge page.
constexpr size_t FirstSmallChunk = size_t{64} << 10;

size_t wholeHugePages(size_t bytes)
{
    return (bytes + HugePage - 1) & ~(HugePage - 1);
}

void* mapHugePages(size_t size)
{
    // Map one huge page more than needed, then unmap what lies before the
    // first aligned address and after the end.
    if (size + HugePage < size)
        throw std::bad_alloc();
    void* const mapped = ::mmap(nullptr, size + HugePage, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + HugePage - 1) & ~std::uintptr_t{HugePage - 1};
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    const std::uintptr_t end = aligned + size;
    if (start + size + HugePage > end)
        ::munmap(reinterpret_cast<void*>(end), start + size + HugePage - end);
    // Only a hint: where huge pages are off, the mapping works as it is.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// Full blocks given back, linked through the blocks themselves, so that
// giving back never allocates. A block given back is handed out again before
// new memory is cut: the merge gives back the input's blocks about as fast as
// it fills its own, so it runs on memory that is already there (new memory
// costs a page fault and the clearing of the page).
struct FreeBlock {
    FreeBlock* Next;
};

// The rest of the last chunk of memory taken for cutting pieces from.
struct Cutting {
    std::uint8_t* Next = nullptr;
    std::uint8_t* End = nullptr;
};

// Small pieces are cut one after another from a chunk, a full block that
// counts its pieces still in use. A piece given back is not reused by
// itself; once all of a chunk's pieces are back, the whole chunk goes back to
// the full blocks. A file of 65535 short tracks holds two pieces a track,
// given back track by track as the merge copies their events out, so the
// merge's own blocks are made of the chunks its input left. The very first
// chunk is smaller, from the heap, and never goes back.
struct alignas(SmallGrain) ChunkHeader {
    size_t PiecesInUse = 0;
};

// One set for the process; conversions on several threads (the library)
// take turns at it.
struct Pools {
    std::mutex Lock;
    FreeBlock* FullBlocks = nullptr;
    Cutting FullBlockCutting;
    Cutting SmallCutting;
    ChunkHeader* SmallChunk = nullptr; // the chunk being cut; nullptr for the first
    std::uint8_t* FirstChunk = nullptr;
};

Pools& pools()
{
    static Pools state;
    return state;
}

bool isFullBlock(size_t bytes)
{
    return bytes > FullBlockBytes / 2 && bytes <= FullBlockBytes;
}

size_t smallPieceSize(size_t bytes)
{
    return bytes == 0 ? SmallGrain : (bytes + SmallGrain - 1) / SmallGrain * SmallGrain;
}

void* takeFullBlock()
{
    Pools& state = pools();
    if (FreeBlock* const block = state.FullBlocks) {
        state.FullBlocks = block->Next;
        return block;
    }
    Cutting& cutting = state.FullBlockCutting;
    if (cutting.Next == cutting.End) {
        cutting.Next = static_cast<std::uint8_t*>(mapHugePages(HugePage));
        cutting.End = cutting.Next + HugePage; // a whole number of blocks
    }
    void* const block = cutting.Next;
    cutting.Next += FullBlockBytes;
    return block;
}

void giveBackFullBlock(void* memory)
{
    // The block's memory holds no live object any more: start one there.
    Pools& state = pools();
    state.FullBlocks = new (memory) FreeBlock{state.FullBlocks};
}

// Starts cutting from a new chunk; what is left of the last one stays unused.
void startSmallChunk(Pools& state)
{
    if (state.FirstChunk == nullptr) {
        state.FirstChunk = static_cast<std::uint8_t*>(::operator new(FirstSmallChunk));
        state.SmallCutting = {state.FirstChunk, state.FirstChunk + FirstSmallChunk};
        return;
    }
    if (state.SmallChunk && state.SmallChunk->PiecesInUse == 0)
        giveBackFullBlock(state.SmallChunk);
    auto* const chunk = static_cast<std::uint8_t*>(takeFullBlock());
    state.SmallChunk = new (chunk) ChunkHeader{};
    state.SmallCutting = {chunk + sizeof(ChunkHeader), chunk + FullBlockBytes};
}

void* takeSmall(size_t bytes)
{
    Pools& state = pools();
    const size_t size = smallPieceSize(bytes);
    Cutting& cutting = state.SmallCutting;
    if (static_cast<size_t>(cutting.End - cutting.Next) < size)
        startSmallChunk(state);
    void* const piece = cutting.Next;
    cutting.Next += size;
    if (state.SmallChunk)
        ++state.SmallChunk->PiecesInUse;
    return piece;
}

void giveBackSmall(void* memory)
{
    Pools& state = pools();
    const auto piece = reinterpret_cast<std::uintptr_t>(memory);
    const auto firstChunk = reinterpret_cast<std::uintptr_t>(state.FirstChunk);
    if (piece - firstChunk < FirstSmallChunk)
        return;
    // Chunks are full blocks, and full blocks are aligned to their size.
    auto* const chunk = reinterpret_cast<ChunkHeader*>(piece & ~std::uintptr_t{FullBlockBytes - 1});
    if (--chunk->PiecesInUse > 0)
        return;
    if (chunk == state.SmallChunk) {
        // Nothing cut from it is in use: cut again from its start.
        state.SmallCutting.Next = reinterpret_cast<std::uint8_t*>(chunk) + sizeof(ChunkHeader);
        return;
    }
    giveBackFullBlock(chunk);
}

} // namespace

void* allocatePooled(size_t bytes)
{
    if (PlainHeapOnly)
        return ::operator new(bytes);
    if (isFullBlock(bytes)) {
        const std::lock_guard<std::mutex> hold(pools().Lock);
        return takeFullBlock();
    }
    if (bytes <= SmallLimit) {
        const std::lock_guard<std::mutex> hold(pools().Lock);
        return takeSmall(bytes);
    }
    if (bytes < LargeRequest)
        return ::operator new(bytes);
    const size_t size = wholeHugePages(bytes);
    if (size < bytes)
        throw std::bad_alloc();
    return mapHugePages(size);
}

void freePooled(void* memory, size_t bytes) noexcept
{
    if (PlainHeapOnly) {
        ::operator delete(memory);
    } else if (isFullBlock(bytes)) {
        const std::lock_guard<std::mutex> hold(pools().Lock);
        giveBackFullBlock(memory);
    } else if (bytes <= SmallLimit) {
        const std::lock_guard<std::mutex> hold(pools().Lock);
        giveBackSmall(memory);
    } else if (bytes < LargeRequest) {
        ::operator delete(memory);
    } else {
        ::munmap(memory, wholeHugePages(bytes));
    }
}

EventBlock::EventBlock(const EventBlock& other)
{
    reserve(other.size_);
    std::uninitialized_copy(other.begin(), other.end(), data_);
    size_ = other.size_;
}

EventBlock::~EventBlock()
{
    if (data_)
        freePooled(data_, capacity_ * sizeof(MidiEvent));
}

void EventBlock::reserve(size_t events)
{
    if (events <= capacity_)
        return;
    if (events > MaxEvents)
        throw std::length_error("event block");
    auto* const room = static_cast<MidiEvent*>(allocatePooled(events * sizeof(MidiEvent)));
    if (data_) {
        std::uninitialized_copy(begin(), end(), room);
        freePooled(data_, capacity_ * sizeof(MidiEvent));
    }
    data_ = room;
    capacity_ = static_cast<std::uint32_t>(events);
}

void EventBlock::grow()
{
    constexpr size_t SmallestRoom = 16;
    // A full block of MaxEvents asks for one more, which reserve refuses.
    reserve(capacity_ == MaxEvents ? MaxEvents + 1
                                   : std::min(MaxEvents, std::max(SmallestRoom, 2 * size_t{capacity_})));
}

void EventAppender::openRoom()
{
    close();
    EventBlock& block = list_.lastBlockWithRoom();
    // The first block grows with the track; later ones are made full size.
    if (block.size() == block.capacity())
        block.grow();
    next_ = block.data() + block.size();
    end_ = block.data() + block.capacity();
}

void EventAppender::close()
{
    if (next_ == nullptr)
        return;
    EventBlock& block = list_.Blocks.back();
    block.countIn(static_cast<size_t>(next_ - block.data()));
    next_ = end_ = nullptr;
}
