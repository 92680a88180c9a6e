#include "bytesource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A stream of unknown length starts with this much room and doubles it.
constexpr std::size_t FirstCapacity = 1 << 16;
// The most one fill asks for: a damaged file stops before the rest is read.
constexpr std::size_t LargestRead = 1 << 24;

Result<std::size_t> readFromFd(int fd, const std::string& path, std::span<std::uint8_t> into)
{
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fileError("read", path, errno);
    }
}

// Closes the file when the last reader over it goes.
struct OpenFile {
    int Fd;
    std::string Path;
    ~OpenFile() { ::close(Fd); }
};

ReadFunction fdReader(int fd, std::string path)
{
    std::shared_ptr<OpenFile> file(new OpenFile{fd, std::move(path)});
    return [file](std::span<std::uint8_t> into) { return readFromFd(file->Fd, file->Path, into); };
}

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

Result<ByteSource> openInput(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fileError("open", path, errno);
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // One byte more than the file holds, so the read that meets its end needs no growth.
    const std::size_t expected = regular ? static_cast<std::size_t>(status.st_size) + 1 : 0;
    return readerSource(fdReader(fd, path), expected);
}

ByteSource readerSource(ReadFunction read, std::size_t expectedSize)
{
    ByteSource source;
    source.Read = std::move(read);
    source.Capacity = 0;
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

Result<std::string> readWholeFile(const std::string& path)
{
    Result<ByteSource> opened = openInput(path);
    if (!opened.ok())
        return opened.error();
    ByteSource& source = opened.value();
    for (;;) {
        Result<std::size_t> there = fillTo(source, bytesThere(source) + 1);
        if (!there.ok())
            return there.error();
        if (source.Exhausted)
            break;
    }
    return std::string(reinterpret_cast<const char*>(source.Bytes.Data), source.Bytes.Size);
}
