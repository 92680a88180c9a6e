// The byte sink the writer produces into: the output file, written in few
// large writes, or a growable buffer in memory, which cannot fail.
#pragma once

#include "error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ByteSink {
    int Fd = -1;      // -1: a memory sink, Buffer is the result
    std::string Path; // as the command line gave it, for error messages
    std::vector<std::uint8_t> Buffer; // bytes not yet written to Fd
    std::uint64_t Flushed = 0;        // bytes already handed to Fd
    // Bytes already taken can be overwritten (patchBytes): true for memory and
    // regular files, false for pipes, terminals and devices.
    bool Patchable = true;
};

// Opens path write-only, created with mode 0664 (before the umask) or truncated;
// fails with "open PATH: ...".
Result<ByteSink> openOutput(const std::string& path);

[[nodiscard]] Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes);
// Bytes taken so far, the offset in the output where the next ones go.
std::uint64_t sinkPosition(const ByteSink& sink);
// Overwrites bytes taken earlier, at offset; only for a Patchable sink.
[[nodiscard]] Status patchBytes(ByteSink& sink, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes);
// Hands everything buffered to the file; a memory sink keeps its buffer.
[[nodiscard]] Status flushSink(ByteSink& sink);
