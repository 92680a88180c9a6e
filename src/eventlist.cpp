#include "eventlist.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr size_t HugePage = size_t{2} << 20;
// From here on a request gets a mapping of its own, rounded up to whole huge pages.
constexpr size_t LargeRequest = HugePage / 2;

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

// Full event blocks are pieces of huge pages, and a block given back is kept
// for the next one asked for: the merge gives back the input's blocks about as
// fast as it fills its own, so it runs on memory that is already there (new
// memory costs a page fault and the clearing of the page), and the small
// pieces let the input shrink at a fine grain.
std::vector<void*>& spareBlocks()
{
    static std::vector<void*> spare;
    return spare;
}

bool isPooled(size_t bytes)
{
    return bytes > PooledBlockBytes / 2 && bytes <= PooledBlockBytes;
}

void* takePooledBlock()
{
    std::vector<void*>& spare = spareBlocks();
    if (spare.empty()) {
        std::uint8_t* const page = static_cast<std::uint8_t*>(mapHugePages(HugePage));
        for (size_t offset = HugePage; offset > 0; offset -= PooledBlockBytes)
            spare.push_back(page + offset - PooledBlockBytes);
    }
    void* const block = spare.back();
    spare.pop_back();
    return block;
}

} // namespace

void* allocateLarge(size_t bytes)
{
    if (isPooled(bytes))
        return takePooledBlock();
    if (bytes < LargeRequest)
        return ::operator new(bytes);
    const size_t size = wholeHugePages(bytes);
    if (size < bytes)
        throw std::bad_alloc();
    return mapHugePages(size);
}

void freeLarge(void* memory, size_t bytes) noexcept
{
    if (isPooled(bytes))
        spareBlocks().push_back(memory); // has room: the pool never holds more than it handed out
    else if (bytes < LargeRequest)
        ::operator delete(memory);
    else
        ::munmap(memory, wholeHugePages(bytes));
}
