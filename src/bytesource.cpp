#include "bytesource.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Large enough that a big file costs few system calls, small enough that a
// small file does not pay for it (the buffer is never touched beyond the file).
constexpr size_t InputBlockSize = 1 << 20;

Result<size_t> readFromFd(int fd, const std::string& path, std::uint8_t* into, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return fileError("read", path, errno);
    }
}

Result<std::uint32_t> readBigEndian(ByteSource& source, int width)
{
    std::uint32_t value = 0;
    if (source.End - source.Pos >= static_cast<size_t>(width)) {
        // All buffered: no end of input to meet on the way.
        for (int i = 0; i < width; ++i)
            value = (value << 8) | source.Data[source.Pos++];
        return value;
    }
    for (int i = 0; i < width; ++i) {
        Result<std::uint8_t> byte = readByte(source);
        if (!byte.ok()) {
            if (i > 0 && isEndOfInput(byte.error()))
                return Error{"unexpected EOF"};
            return byte.error();
        }
        value = (value << 8) | byte.value();
    }
    return value;
}

} // namespace

Error endOfInput()
{
    return Error{"EOF"};
}

bool isEndOfInput(const Error& error)
{
    return error.Message == "EOF";
}

Result<ByteSource> openInput(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fileError("open", path, errno);
    ByteSource source;
    source.Fd = fd;
    source.Path = path;
    return source;
}

ByteSource memorySource(std::span<const std::uint8_t> bytes)
{
    ByteSource source;
    source.Data = bytes.data();
    source.End = bytes.size();
    return source;
}

Result<bool> refill(ByteSource& source)
{
    if (source.Fd < 0 && !source.Reader)
        return false;
    if (!source.Buffer) {
        source.Capacity = InputBlockSize;
        source.Buffer.reset(new std::uint8_t[source.Capacity]);
    }
    Result<size_t> got = source.Reader
                             ? source.Reader(std::span(source.Buffer.get(), source.Capacity))
                             : readFromFd(source.Fd, source.Path, source.Buffer.get(), source.Capacity);
    if (!got.ok())
        return got.error();
    source.Data = source.Buffer.get();
    source.Pos = 0;
    source.End = got.value();
    return got.value() > 0;
}

Result<std::uint32_t> readUint32Refilling(ByteSource& source)
{
    return readBigEndian(source, 4);
}

Result<std::uint16_t> readUint16(ByteSource& source)
{
    Result<std::uint32_t> value = readBigEndian(source, 2);
    if (!value.ok())
        return value.error();
    return static_cast<std::uint16_t>(value.value());
}

Result<std::span<const std::uint8_t>> readSome(ByteSource& source, size_t maxBytes)
{
    if (source.Pos == source.End) {
        Result<bool> more = refill(source);
        if (!more.ok())
            return more.error();
        if (!more.value())
            return endOfInput();
    }
    const size_t count = std::min(maxBytes, source.End - source.Pos);
    std::span<const std::uint8_t> bytes{source.Data + source.Pos, count};
    source.Pos += count;
    return bytes;
}

Result<std::string> readWholeFile(const std::string& path)
{
    Result<ByteSource> opened = openInput(path);
    if (!opened.ok())
        return opened.error();
    ByteSource& source = opened.value();
    std::string content;
    for (;;) {
        Result<std::span<const std::uint8_t>> chunk = readSome(source, InputBlockSize);
        if (!chunk.ok()) {
            if (isEndOfInput(chunk.error()))
                break;
            ::close(source.Fd);
            return chunk.error();
        }
        content.append(reinterpret_cast<const char*>(chunk.value().data()), chunk.value().size());
    }
    ::close(source.Fd);
    return content;
}
