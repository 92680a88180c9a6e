#include "bytesink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Small fields gather up to this size before a write; larger runs go straight out.
constexpr std::size_t OutputBlockSize = 1 << 16;

// write(2) may take fewer bytes than offered; keep going until all are written.
Status writeAll(int fd, const std::string& path, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError("write", path, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

Status writeAllAt(int fd, const std::string& path, std::uint64_t offset,
                  std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError("write", path, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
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
    // The file stays open until the process ends, so that every byte has
    // reached it before the success line.
    WriteFunction write = [fd, path](std::span<const std::uint8_t> bytes) { return writeAll(fd, path, bytes); };
    RewriteFunction rewrite;
    // Truncated on opening, so the file's offsets are the sink's positions.
    if (isRegularFile(fd))
        rewrite = [fd, path](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            return writeAllAt(fd, path, offset, bytes);
        };
    return functionSink(std::move(write), std::move(rewrite));
}

ByteSink functionSink(WriteFunction write, RewriteFunction rewrite)
{
    ByteSink sink;
    sink.Write = std::move(write);
    sink.Rewrite = std::move(rewrite);
    return sink;
}

bool canRewrite(const ByteSink& sink)
{
    return !sink.Write || sink.Rewrite;
}

Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes)
{
    if (sink.Write && sink.Buffer.size() + bytes.size() > OutputBlockSize) {
        if (Status flushed = flushSink(sink))
            return flushed;
        if (bytes.size() >= OutputBlockSize) {
            sink.Flushed += bytes.size();
            return sink.Write(bytes);
        }
    }
    sink.Buffer.insert(sink.Buffer.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

Status flushSink(ByteSink& sink)
{
    if (!sink.Write || sink.Buffer.empty())
        return std::nullopt;
    Status written = sink.Write(sink.Buffer);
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
    // The part already handed on is rewritten there, the rest in the buffer.
    if (offset < sink.Flushed) {
        const auto handedOn =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), sink.Flushed - offset));
        if (Status failed = sink.Rewrite(offset, bytes.first(handedOn)))
            return failed;
        bytes = bytes.subspan(handedOn);
        offset += handedOn;
    }
    if (!bytes.empty())
        std::memcpy(sink.Buffer.data() + (offset - sink.Flushed), bytes.data(), bytes.size());
    return std::nullopt;
}
