#include "bytesink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Small fields gather up to this size before a write; larger runs go straight out.
constexpr size_t OutputBlockSize = 1 << 16;

// write(2) may take fewer bytes than offered; keep going until all are written.
Status writeAll(const ByteSink& sink, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(sink.Fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError("write", sink.Path, errno);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return std::nullopt;
}

Status writeAllAt(const ByteSink& sink, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(sink.Fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError("write", sink.Path, errno);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

bool isRegularFile(int fd)
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

Result<ByteSink> openOutput(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fileError("open", path, errno);
    ByteSink sink;
    sink.Fd = fd;
    sink.Path = path;
    // Truncated on opening, so the file's offsets are the sink's positions.
    sink.Patchable = isRegularFile(fd);
    return sink;
}

Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes)
{
    if (sink.Fd >= 0 && sink.Buffer.size() + bytes.size() > OutputBlockSize) {
        if (Status flushed = flushSink(sink))
            return flushed;
        if (bytes.size() >= OutputBlockSize) {
            sink.Flushed += bytes.size();
            return writeAll(sink, bytes);
        }
    }
    sink.Buffer.insert(sink.Buffer.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

Status flushSink(ByteSink& sink)
{
    if (sink.Fd < 0 || sink.Buffer.empty())
        return std::nullopt;
    Status written = writeAll(sink, sink.Buffer);
    sink.Flushed += sink.Buffer.size();
    sink.Buffer.clear();
    return written;
}

std::uint64_t sinkPosition(const ByteSink& sink)
{
    return sink.Flushed + sink.Buffer.size();
}

Status patchBytes(ByteSink& sink, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    // The part already in the file is patched there, the rest in the buffer.
    if (offset < sink.Flushed) {
        const auto inFile =
            static_cast<size_t>(std::min<std::uint64_t>(bytes.size(), sink.Flushed - offset));
        if (Status failed = writeAllAt(sink, offset, bytes.first(inFile)))
            return failed;
        bytes = bytes.subspan(inFile);
        offset += inFile;
    }
    if (!bytes.empty())
        std::memcpy(sink.Buffer.data() + (offset - sink.Flushed), bytes.data(), bytes.size());
    return std::nullopt;
}
