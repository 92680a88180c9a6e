// What every platform's output shares: the writes the library is handed, and
// the error of a refused output named after the file.
#include "cli/files.h"

#include "base/text.h"

midi0::Output outputTo(OutputFile& file)
{
    midi0::Output output;
    output.write = [&file](std::span<const std::uint8_t> bytes) { return writeOutput(file, bytes); };
    if (file.Rewritable)
        output.rewrite = [&file](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            return rewriteOutput(file, offset, bytes);
        };
    return output;
}

Error outputError(const OutputFile& file, Error error)
{
    if (error.AboutOutput)
        error.Message.insert(0, "write " + shownPath(file.Path) + ": ");
    return error;
}
