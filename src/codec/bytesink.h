// The byte sink the writer produces into: a caller's functions taking the
// bytes in few large writes (the command line's output file, say), or a
// growable buffer in memory, which cannot fail.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

using WriteFunction = std::function<Status(std::span<const std::uint8_t>)>;
using RewriteFunction = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t>)>;

struct ByteSink {
    std::vector<std::uint8_t> Buffer; // bytes not yet handed on; all of them for a memory sink
    std::uint64_t Flushed = 0;        // bytes already handed on
    WriteFunction Write;              // empty: a memory sink
    RewriteFunction Rewrite;          // empty: bytes handed on cannot be overwritten
    // From the first write that would take the sink past this position, bytes
    // are only counted (in Passed): neither kept nor handed on. A track too
    // long for its chunk is measured that way without being written.
    std::uint64_t Limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t Passed = 0;
};

// A sink over the caller's functions.
ByteSink functionSink(WriteFunction write, RewriteFunction rewrite);

// True when bytes already taken can be overwritten: memory, or a sink with Rewrite.
bool canRewrite(const ByteSink& sink);

[[nodiscard]] Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes);
// Bytes taken so far (those counted past the limit too), the offset in the
// output where the next ones go.
std::uint64_t sinkPosition(const ByteSink& sink);
// Overwrites bytes taken earlier, at offset; only where canRewrite.
[[nodiscard]] Status patchBytes(ByteSink& sink, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes);
// Hands everything buffered on; a memory sink keeps its buffer.
[[nodiscard]] Status flushSink(ByteSink& sink);
