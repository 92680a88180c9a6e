#include "files.h"

#include "bytesource.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Result<int> openFile(const std::string& path, int flags)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0664);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fileError("open", path, errno);
    return fd;
}

// "-" is the standard stream standardFd; any other path is opened with flags.
Result<int> openOrStandard(const std::string& path, int standardFd, int flags)
{
    if (path == "-")
        return standardFd;
    return openFile(path, flags);
}

Result<std::size_t> readSome(int fd, const std::string& path, std::span<std::uint8_t> into)
{
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fileError("read", path, errno);
    }
}

// write(2) and pwrite(2) may take fewer bytes than offered; keep going until
// all are written. at: where in the file, or none for where it stands.
Status writeAll(const OutputFile& file, std::span<const std::uint8_t> bytes,
                std::optional<std::uint64_t> at = std::nullopt)
{
    while (!bytes.empty()) {
        const ssize_t n = at ? ::pwrite(file.Fd, bytes.data(), bytes.size(), static_cast<off_t>(*at))
                             : ::write(file.Fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fileError("write", file.Path, errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        if (at)
            *at += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// The writer hands on its bytes in large blocks already: they go straight to the file.
Status take(OutputFile& file, std::span<const std::uint8_t> bytes)
{
    file.Written += bytes.size();
    return writeAll(file, bytes);
}

Status retake(OutputFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (offset + bytes.size() > file.Written)
        return Error{"write " + file.Path + ": rewrite past the end of the output"};
    return writeAll(file, bytes, file.Start + offset);
}

FileIdentity identityOf(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The mapped input's pages, for the bus-error handler.
std::atomic<std::uintptr_t> MappedBegin{0};
std::atomic<std::uintptr_t> MappedEnd{0};
std::atomic<std::uintptr_t> PageSize{4096};
volatile std::sig_atomic_t CutShort = 0;

// Touching a page of a mapped file past its end raises SIGBUS. When the page
// is one of the input's, it and those after it are replaced by zero pages
// and the touch is tried again; any other bus error ends the process as it
// would have without this handler.
void onBusError(int signal, siginfo_t* info, void*)
{
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t begin = MappedBegin.load();
    const std::uintptr_t end = MappedEnd.load();
    if (at >= begin && at < end) {
        const std::uintptr_t page = at & ~(PageSize.load() - 1);
        void* const zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            CutShort = 1;
            return;
        }
    }
    ::signal(signal, SIG_DFL);
}

bool guardAgainstCutShort(const void* mapping, std::size_t length, std::uintptr_t page)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping);
    PageSize.store(page);
    MappedBegin.store(begin);
    MappedEnd.store(begin + (length + page - 1) / page * page);
    CutShort = 0;
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

// Whether the output names the input file itself (converting in place, or
// through another link to it).
bool outputIsInput(const InputFile& input, const std::string& outputPath)
{
    struct stat output;
    const int status = outputPath == "-" ? ::fstat(STDOUT_FILENO, &output) : ::stat(outputPath.c_str(), &output);
    return status == 0 && identityOf(output) == input.Identity;
}

void describeOutput(OutputFile& file)
{
    struct stat output;
    if (::fstat(file.Fd, &output) != 0)
        return;
    struct stat standardOutput;
    file.IsStandardOutput = file.Fd == STDOUT_FILENO ||
                            (::fstat(STDOUT_FILENO, &standardOutput) == 0 && identityOf(output) == identityOf(standardOutput));
    // Appending moves every write to the end, pwrite's included.
    const int flags = ::fcntl(file.Fd, F_GETFL);
    if (!S_ISREG(output.st_mode) || flags < 0 || (flags & O_APPEND))
        return;
    const off_t start = ::lseek(file.Fd, 0, SEEK_CUR);
    if (start < 0)
        return;
    file.Rewritable = true;
    file.Start = static_cast<std::uint64_t>(start);
}

} // namespace

Result<InputFile> openInputFile(const std::string& path)
{
    Result<int> fd = openOrStandard(path, STDIN_FILENO, O_RDONLY);
    if (!fd.ok())
        return fd.error();
    InputFile file;
    file.Fd = fd.value();
    file.Path = path;
    struct stat status;
    if (::fstat(file.Fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const off_t at = ::lseek(file.Fd, 0, SEEK_CUR);
        if (at >= 0 && at <= status.st_size) {
            file.ExpectedSize = static_cast<std::size_t>(status.st_size - at);
            file.Offset = static_cast<std::uint64_t>(at);
        }
        file.Identity = identityOf(status);
    }
    return file;
}

std::span<const std::uint8_t> mapInputFile(const InputFile& file, const std::string& outputPath)
{
    if (file.ExpectedSize == 0 || outputIsInput(file, outputPath))
        return {};
    // A mapping starts on a page boundary: from there to the input's start.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = file.Offset % page;
    const std::size_t length = static_cast<std::size_t>(lead) + file.ExpectedSize;
    void* const mapping =
        ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.Fd, static_cast<off_t>(file.Offset - lead));
    if (mapping == MAP_FAILED)
        return {};
    if (!guardAgainstCutShort(mapping, length, page)) {
        ::munmap(mapping, length);
        return {};
    }
    return {static_cast<const std::uint8_t*>(mapping) + lead, file.ExpectedSize};
}

bool mappedInputCutShort()
{
    return CutShort != 0;
}

midi0::InputReader readerOf(const InputFile& file)
{
    return [fd = file.Fd, path = file.Path](std::span<std::uint8_t> into) { return readSome(fd, path, into); };
}

Result<std::string> readTextFile(const std::string& path)
{
    Result<int> opened = openFile(path, O_RDONLY);
    if (!opened.ok())
        return opened.error();
    const int fd = opened.value();
    ByteSource source = readerSource([fd, &path](std::span<std::uint8_t> into) { return readSome(fd, path, into); });
    const Result<std::size_t> there = fillTo(source, SIZE_MAX);
    ::close(fd);
    if (!there.ok())
        return there.error();
    const auto* const text = reinterpret_cast<const char*>(source.Bytes.Data);
    return std::string(text, text + source.Bytes.Size);
}

Result<OutputFile> openOutputFile(const std::string& path)
{
    Result<int> fd = openOrStandard(path, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd.ok())
        return fd.error();
    OutputFile file;
    file.Fd = fd.value();
    file.Path = path;
    describeOutput(file);
    return file;
}

midi0::Output outputTo(OutputFile& file)
{
    midi0::Output output;
    output.write = [&file](std::span<const std::uint8_t> bytes) { return take(file, bytes); };
    if (file.Rewritable)
        output.rewrite = [&file](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            return retake(file, offset, bytes);
        };
    return output;
}

