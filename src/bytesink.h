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
};

// Opens path write-only, created with mode 0664 (before the umask) or truncated;
// fails with "open PATH: ...".
Result<ByteSink> openOutput(const std::string& path);

[[nodiscard]] Status writeBytes(ByteSink& sink, std::span<const std::uint8_t> bytes);
// Hands everything buffered to the file; a memory sink keeps its buffer.
[[nodiscard]] Status flushSink(ByteSink& sink);
