/*
 * Checks the variable-length quantity writer and reader against bytes spelled out by hand. One
 * table serves both directions: a value is encoded, compared with its expected bytes and with the
 * fixtures' own encoder, then decoded again. The other cases feed the reader input the writer
 * would not produce, an overlong form and a truncated one.
 */
#include "codec/parse.h"
#include "support.h"
#include "codec/write.h"

#include <gtest/gtest.h>

namespace {

struct VarIntCase {
    std::uint32_t Value;
    Bytes Encoded;
};

// Neighbouring values sit where the length grows, such as 127 and 128. Seven bits go in each byte,
// high group first: 200 is 1 * 128 + 72, hence 0x81 0x48.
const VarIntCase VarIntTable[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x81, 0x00}},
    {200, {0x81, 0x48}},
    {0x3FFF, {0xFF, 0x7F}},
    {0x4000, {0x81, 0x80, 0x00}},
    {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(VarInt, WritesTheShortestFormAndReadsItBack)
{
    for (const VarIntCase& c : VarIntTable) {
        std::uint8_t room[MaxVarIntBytes + 1];
        room[MaxVarIntBytes] = 0xEE;
        const std::uint8_t* const end = writeVarInt(room, c.Value);
        EXPECT_EQ(Bytes(static_cast<const std::uint8_t*>(room), end), c.Encoded) << c.Value;
        EXPECT_EQ(room[MaxVarIntBytes], 0xEE) << c.Value; // nothing beyond the room
        EXPECT_EQ(varInt(c.Value), c.Encoded) << "the fixtures' encoder, " << c.Value;

        ByteSource source = memorySource(c.Encoded);
        Result<VarInt> read = readVarInt(source);
        ASSERT_TRUE(read.ok()) << c.Value;
        EXPECT_EQ(read.value().Value, c.Value);
        EXPECT_EQ(read.value().ByteCount, c.Encoded.size());
    }
}

TEST(VarInt, KeepsOnlyTheLow32BitsOfALongForm)
{
    // Six bytes: 0x7F followed by five groups; bits above 31 fall off the top.
    const Bytes encoded = {0xFF, 0x80, 0x80, 0x80, 0x80, 0x01};
    ByteSource source = memorySource(encoded);
    Result<VarInt> read = readVarInt(source);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().Value, 1u);
    // The count covers all bytes consumed, even those whose bits were dropped.
    EXPECT_EQ(read.value().ByteCount, 6u);
}

TEST(VarInt, InputEndingAfterAContinuationByteIsEof)
{
    const Bytes encoded = {0x81};
    ByteSource source = memorySource(encoded);
    Result<VarInt> read = readVarInt(source);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message, "EOF");
}

} // namespace
