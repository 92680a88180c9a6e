// The command line's files: the input and the settings file read in large
// blocks, the output taken in large writes, and "-" for standard input and
// standard output. File errors read "open PATH: ...", "read PATH: ...",
// "write PATH: ..." with the path as the command line gave it.
// Also what else of the process differs between systems: its arguments,
// its terminal, its CPUs and its clock. One source per system implements it
// all: files.cpp for POSIX, files_windows.cpp for Windows, which says what it
// does where Windows has no such thing as is named here (modes, owners,
// signals, devices).
#pragma once

#include "base/error.h"

#include <midi0.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Which file a path or descriptor names, whatever link led to it.
struct FileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct InputFile {
    int Fd = -1;
    std::string Path;
    std::size_t ExpectedSize = 0; // what is left of a regular file; 0 when unknown
    std::uint64_t Offset = 0;     // where in a regular file the input starts
    FileIdentity Identity;        // of a regular file, to tell the output apart
};

// "-" is standard input; any other path is opened read-only.
Result<InputFile> openInputFile(const std::string& path);
// Reads from the file as the reader asks.
midi0::InputReader readerOf(const InputFile& file);

// The rest of a regular input file, mapped read-only instead of read: its
// pages come straight from the file cache, with no copy and no fresh memory
// to clear. Empty when the file cannot be mapped, or when the output is "-"
// and standard output is the same file, whose writing would change the bytes
// under the conversion (an output path naming the input is written to a new
// file that replaces it, so the input's bytes stay). The mapping lasts until
// the process ends.
std::span<const std::uint8_t> mapInputFile(const InputFile& file, const std::string& outputPath);
// Whether the latest mapped file was cut short while mapped. The pages it no
// longer holds then read as zeros, where they would otherwise stop the
// process with a bus error.
bool mappedInputCutShort();

// The whole content of a file, read as it arrives.
Result<std::string> readTextFile(const std::string& path);

// Whether the output ("-" for standard output) is a terminal, told before the
// input is read: a path that names a character device is opened (write-only,
// not as the controlling terminal, without waiting) and closed again to tell.
bool outputIsTerminal(const std::string& path);
// Whether path names a directory entry: a file, a directory, or a link, even
// one that leads nowhere.
bool namesDirectoryEntry(const std::string& path);

struct OutputFile {
    int Fd = -1;
    std::string Path;
    // A regular file written whole or not at all: the file that the output,
    // a temporary file beside it, replaces once written (its symbolic links
    // resolved), or the name it takes when new; empty when written directly.
    std::string Replaced;
    bool InPlace = false; // what Replaced names is the input file
    bool IsStandardOutput = false; // "-", or a path naming what standard output already is
    // A regular file not opened for appending, whose bytes can be overwritten
    // in place; Start is where the output begins in it.
    bool Rewritable = false;
    std::uint64_t Start = 0;
    std::uint64_t Written = 0;         // bytes handed to the file so far
};

// The command line's output. "-" is standard output, written directly, as is
// a path that names a device, a pipe, a terminal, what standard output
// already is, or anything but a regular file or nothing at all. A regular
// file, new or there, is written to a new temporary file in the folder of the
// file it becomes or replaces, named ".NAME.midi0-XXXXXX", which finishOutput
// renames over the name: a new one is created with the mode a direct create
// gives (0664 before the umask); one that is there lends it its permission
// bits (and owner and group, where the process may set them), and a file the
// process may not write is refused as its open would be. Where no temporary
// file can be made, the path is opened directly (write-only, created with
// mode 0664 before the umask, or truncated). A path that names the input file
// (the same device and inode, by any link) always takes a temporary file:
// its failure is the output's. From the temporary file's making until
// finishOutput, SIGINT, SIGTERM, SIGHUP and any exit of the process remove it.
Result<OutputFile> openOutputFile(const std::string& path, const InputFile& input);
// "-" is standard output; any other path is opened write-only, created with
// mode 0664 (before the umask) or truncated.
Result<OutputFile> openOutputDirectly(const std::string& path);
// Completes the output: a temporary file is closed and renamed over the name
// it takes (converting in place, flushed to its disk first). Nothing to do
// for an output written directly.
[[nodiscard]] Status finishOutput(OutputFile& file);
// The platform's writes into the output: the next bytes, and bytes already
// written, again at their offset from where the output starts (only where
// the file is Rewritable).
Status writeOutput(OutputFile& file, std::span<const std::uint8_t> bytes);
Status rewriteOutput(OutputFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
// Writes into the file in large writes; the rewrite is there only when the
// file can be rewritten in place. The file must outlive the result.
midi0::Output outputTo(OutputFile& file);
// The error that stopped the writing of the conversion into file, named
// after it where it names no file (Error::AboutOutput: "write PATH: ...").
Error outputError(const OutputFile& file, Error error);

// The process and its standard streams.

// Readies the process before anything else runs, and gives its arguments as
// UTF-8 text (the program's name first). POSIX: a standard stream that the
// caller closed is held on /dev/null, so that no file opened later takes its
// number; argv as it is. Windows: standard input, output and error in binary
// mode, and the arguments from the UTF-16 command line.
std::vector<std::string> startProgram(int argc, char** argv);
// The CPUs this process may run on, as its affinity mask says: the threads a
// conversion uses; 0 (the machine's count) when that cannot be told.
unsigned cpusAllowed();
// Whether the output, once opened, is a terminal (a console on Windows).
bool isTerminal(const OutputFile& file);
// A write past the file-size limit (ulimit -f) then fails with its message,
// where a signal would end the process part way; nothing to do on Windows.
void letWritesPastSizeLimitFail();
// Whether standard error is a terminal that can take the progress line: one
// that can go back to a line's start and clear it.
bool standardErrorTakesProgressLine();
enum class StandardStream { Output, Error };
// Writes UTF-8 text to standard output or error, looping on short writes; a
// stream gone away is no reason to stop, so failures are let be. (A Windows
// console takes it as UTF-16, so that every character shows as itself.)
void writeToStandard(StandardStream stream, std::string_view text);
// The calendar time when in the local time zone.
std::tm localTime(std::time_t when);
