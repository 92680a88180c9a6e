// The byte source the reader consumes: an open file read in large blocks, or a
// block of memory. Every read is bounds-checked here and nowhere else.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct ByteSource {
    int Fd = -1;      // -1: a memory source, nothing to refill from
    // Refills from here instead, when set: fills its argument, 0 at the end.
    std::function<Result<size_t>(std::span<std::uint8_t>)> Reader;
    std::string Path; // as the command line gave it, for error messages
    std::unique_ptr<std::uint8_t[]> Buffer;
    size_t Capacity = 0;
    const std::uint8_t* Data = nullptr; // the bytes not yet consumed are [Pos, End)
    size_t Pos = 0;
    size_t End = 0;
};

// Opens path read-only; fails with "open PATH: ...".
Result<ByteSource> openInput(const std::string& path);
// A source over bytes that must outlive it.
ByteSource memorySource(std::span<const std::uint8_t> bytes);

// Refills an empty buffer; false at the end of input, an error on a failed read.
Result<bool> refill(ByteSource& source);

Error endOfInput(); // "EOF"
bool isEndOfInput(const Error& error);

inline Result<std::uint8_t> readByte(ByteSource& source)
{
    if (source.Pos == source.End) [[unlikely]] {
        Result<bool> more = refill(source);
        if (!more.ok())
            return more.error();
        if (!more.value())
            return endOfInput();
    }
    return source.Data[source.Pos++];
}

// Big-endian fixed-width fields: "EOF" before the first byte, "unexpected EOF" inside.
Result<std::uint32_t> readUint32Refilling(ByteSource& source);
inline Result<std::uint32_t> readUint32(ByteSource& source)
{
    // Every chunk header holds two of these: read them straight from the
    // buffer when they are there.
    if (source.End - source.Pos < 4) [[unlikely]]
        return readUint32Refilling(source);
    const std::uint8_t* const bytes = source.Data + source.Pos;
    source.Pos += 4;
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}
Result<std::uint16_t> readUint16(ByteSource& source);

// Up to maxBytes of what is buffered (refilling first when nothing is), at
// least one byte; "EOF" when the input is exhausted.
Result<std::span<const std::uint8_t>> readSome(ByteSource& source, size_t maxBytes);

// The whole content of a file, read as it arrives; "open PATH: ..." or "read PATH: ...".
Result<std::string> readWholeFile(const std::string& path);
