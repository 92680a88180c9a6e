#include "codec/bytesource.h"

#include <algorithm>
#include <cstring>

namespace {

// A stream of unknown length starts with this much room and doubles it.
constexpr std::size_t FirstCapacity = 1 << 16;
// The most one fill asks for: a damaged file stops before the rest is read.
constexpr std::size_t LargestRead = 1 << 24;

Status growTo(ByteSource& source, std::size_t capacity)
{
    void* grown = std::realloc(source.Bytes.Owned.get(), capacity);
    if (!grown)
        return Error{"out of memory"};
    (void)source.Bytes.Owned.release();
    source.Bytes.Owned.reset(static_cast<std::uint8_t*>(grown));
    source.Bytes.Data = source.Bytes.Owned.get();
    source.Capacity = capacity;
    return std::nullopt;
}

// Takes what the next read gives into the buffer. A full buffer grows only
// once bytes beyond it really arrive (read first into a small scratch), so a
// file sized at once never grows, and a declared length never makes room.
Status readMore(ByteSource& source)
{
    if (source.Bytes.Size < source.Capacity) {
        const std::size_t room = std::min(source.Capacity - source.Bytes.Size, LargestRead);
        Result<std::size_t> got =
            source.Read(std::span(source.Bytes.Owned.get() + source.Bytes.Size, room));
        if (!got.ok())
            return got.error();
        source.Bytes.Size += got.value();
        source.Exhausted = got.value() == 0;
        return std::nullopt;
    }
    std::uint8_t scratch[1 << 12];
    Result<std::size_t> got = source.Read(std::span(scratch));
    if (!got.ok())
        return got.error();
    if (got.value() == 0) {
        source.Exhausted = true;
        return std::nullopt;
    }
    if (Status failed = growTo(source, std::max(FirstCapacity, source.Capacity * 2)))
        return failed;
    std::memcpy(source.Bytes.Owned.get() + source.Bytes.Size, scratch, got.value());
    source.Bytes.Size += got.value();
    return std::nullopt;
}

} // namespace

Result<std::uint32_t> readBigEndian(ByteSource& source, std::size_t width)
{
    Result<std::size_t> there = fillTo(source, width);
    if (!there.ok())
        return there.error();
    if (there.value() < width)
        return Error{there.value() == 0 ? "EOF" : "unexpected EOF"};
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | source.Bytes.Data[source.Pos++];
    return value;
}

ByteSource readerSource(ReadFunction read, std::size_t expectedSize)
{
    ByteSource source;
    source.Read = std::move(read);
    source.ExpectedSize = expectedSize;
    if (expectedSize > 0) {
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(expectedSize));
        if (bytes) {
            source.Bytes.Owned.reset(bytes);
            source.Bytes.Data = bytes;
            source.Capacity = expectedSize;
        }
    }
    return source;
}

ByteSource memorySource(std::span<const std::uint8_t> bytes)
{
    ByteSource source;
    source.Bytes.Data = bytes.data();
    source.Bytes.Size = bytes.size();
    source.Exhausted = true;
    return source;
}

Result<std::size_t> fillTo(ByteSource& source, std::size_t wanted)
{
    while (bytesThere(source) < wanted && !source.Exhausted && source.Read)
        if (Status failed = readMore(source))
            return *failed;
    return bytesThere(source);
}

Result<std::uint16_t> readUint16(ByteSource& source)
{
    Result<std::uint32_t> value = readBigEndian(source, 2);
    if (!value.ok())
        return value.error();
    return static_cast<std::uint16_t>(value.value());
}

