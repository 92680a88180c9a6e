#include "bytesink.h"

#include <cerrno>
#include <fcntl.h>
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
    return sink;
}

Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes)
{
    if (sink.Fd >= 0 && sink.Buffer.size() + bytes.size() > OutputBlockSize) {
        if (Status flushed = flushSink(sink))
            return flushed;
        if (bytes.size() >= OutputBlockSize)
            return writeAll(sink, bytes);
    }
    sink.Buffer.insert(sink.Buffer.end(), bytes.begin(), bytes.end());
    return std::nullopt;
}

Status flushSink(ByteSink& sink)
{
    if (sink.Fd < 0 || sink.Buffer.empty())
        return std::nullopt;
    Status written = writeAll(sink, sink.Buffer);
    sink.Buffer.clear();
    return written;
}
