// The event pool hands out memory that a bug would let two owners share, and
// under AddressSanitizer it steps aside for the heap; so these tests check its
// bookkeeping the plain way: every piece keeps the bytes written into it.
#include "eventlist.h"
#include "sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Piece {
    std::uint8_t* Memory;
    size_t Bytes;
    std::uint8_t Mark;
};

Piece take(size_t bytes, std::uint8_t mark)
{
    auto* const memory = static_cast<std::uint8_t*>(allocatePooled(bytes));
    std::memset(memory, mark, bytes);
    return {memory, bytes, mark};
}

bool intact(const Piece& piece)
{
    return std::all_of(piece.Memory, piece.Memory + piece.Bytes,
                       [&](std::uint8_t byte) { return byte == piece.Mark; });
}

TEST(PooledMemory, PiecesKeepTheirBytesWhileChunksAreGivenBackAndReused)
{
    // Small pieces of every size and full blocks, taken and given back in a
    // random order, so that chunks empty, return as full blocks and are cut
    // again, while other pieces stay in use around them.
    std::mt19937 random(7);
    std::vector<Piece> live;
    std::uint8_t mark = 0;
    for (int step = 0; step < 200000; ++step) {
        const bool give = !live.empty() && random() % 100 < 48;
        if (give) {
            const size_t index = random() % live.size();
            ASSERT_TRUE(intact(live[index])) << "step " << step;
            freePooled(live[index].Memory, live[index].Bytes);
            live[index] = live.back();
            live.pop_back();
            continue;
        }
        const size_t bytes = random() % 64 == 0 ? FullBlockBytes : random() % 513;
        live.push_back(take(bytes, ++mark));
    }
    for (const Piece& piece : live) {
        EXPECT_TRUE(intact(piece));
        freePooled(piece.Memory, piece.Bytes);
    }
}

TEST(PooledMemory, ChunksWhosePiecesAreAllBackServeAsFullBlocks)
{
    // As the merge of many short tracks gives back its input: the blocks
    // taken next are made of the memory that the pieces held.
    std::vector<Piece> pieces;
    for (int i = 0; i < 20000; ++i)
        pieces.push_back(take(16 + 16 * (i % 4), 1));
    for (const Piece& piece : pieces)
        freePooled(piece.Memory, piece.Bytes);
    const Piece blocks[] = {take(FullBlockBytes, 2), take(FullBlockBytes, 3)};
    for (const Piece& block : blocks) {
        if (!UnderAddressSanitizer) {
            const auto heldAPiece = [&](const Piece& piece) {
                return piece.Memory >= block.Memory && piece.Memory < block.Memory + block.Bytes;
            };
            EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), heldAPiece));
        }
        EXPECT_TRUE(intact(block));
        freePooled(block.Memory, block.Bytes);
    }
}

} // namespace
