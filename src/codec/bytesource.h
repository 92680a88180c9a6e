// The byte source the reader consumes: one buffer that keeps every byte read,
// filled as the reader gets to the end of what is there from a caller's reader
// function (the command line's input file, say), or borrowed whole from the
// caller's memory.
#pragma once

#include "base/error.h"
#include "codec/midi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// Fills its argument with up to its size in bytes and gives how many came; 0 at the end.
using ReadFunction = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

struct ByteSource {
    InputBytes Bytes;    // every byte read so far; Bytes.Size of them are there
    std::size_t Capacity = 0;
    std::size_t ExpectedSize = 0; // of a source that reads, when known (a regular file's); 0: unknown
    std::size_t Pos = 0; // the next byte to read
    ReadFunction Read;   // empty: nothing more will come
    bool Exhausted = false;
};

// Reads through read; expectedSize, when known, sizes the buffer at once.
ByteSource readerSource(ReadFunction read, std::size_t expectedSize = 0);
// Bytes that must outlive the source and what is read from it.
ByteSource memorySource(std::span<const std::uint8_t> bytes);

// Reads more, so that at least `wanted` bytes from Pos are there when the
// input holds them. Gives the bytes now there from Pos, fewer than wanted only
// at the end of the input. Data may move: take pointers again after a fill.
Result<std::size_t> fillTo(ByteSource& source, std::size_t wanted);

inline std::size_t bytesThere(const ByteSource& source)
{
    return source.Bytes.Size - source.Pos;
}

inline std::uint32_t bigEndian32(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// Big-endian fixed-width fields: "EOF" before the first byte, "unexpected EOF" inside.
Result<std::uint32_t> readBigEndian(ByteSource& source, std::size_t width);
inline Result<std::uint32_t> readUint32(ByteSource& source)
{
    if (bytesThere(source) < 4) [[unlikely]]
        return readBigEndian(source, 4);
    source.Pos += 4;
    return bigEndian32(source.Bytes.Data + source.Pos - 4);
}
Result<std::uint16_t> readUint16(ByteSource& source);
