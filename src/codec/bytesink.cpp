#include "codec/bytesink.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Small fields gather up to this size before a write; runs of half of it or
// more (the writer's chunks of encoded events) go straight out, uncopied.
constexpr std::size_t OutputBlockSize = 1 << 16;

} // namespace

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
    if (sink.Passed > 0 || sinkPosition(sink) + bytes.size() > sink.Limit) [[unlikely]] {
        sink.Passed += bytes.size();
        return std::nullopt;
    }
    if (sink.Write && (sink.Buffer.size() + bytes.size() > OutputBlockSize || bytes.size() >= OutputBlockSize / 2)) {
        if (Status flushed = flushSink(sink))
            return flushed;
        if (bytes.size() >= OutputBlockSize / 2) {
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
    return sink.Flushed + sink.Buffer.size() + sink.Passed;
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
