#include "cli/files.h"

#include "base/text.h"
#include "codec/bytesource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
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

// An input that is not a regular file has no identity (all zero).
bool isRegularFile(const FileIdentity& identity)
{
    return identity.Inode != 0;
}

// Whether the output names the input file itself (converting in place, or
// through another link to it); output then holds what stat tells of it.
bool outputIsInput(const InputFile& input, const std::string& outputPath, struct stat& output)
{
    const int status = outputPath == "-" ? ::fstat(STDOUT_FILENO, &output) : ::stat(outputPath.c_str(), &output);
    return status == 0 && isRegularFile(input.Identity) && identityOf(output) == input.Identity;
}

bool isStandardOutput(const struct stat& file)
{
    struct stat standardOutput;
    return ::fstat(STDOUT_FILENO, &standardOutput) == 0 && identityOf(file) == identityOf(standardOutput);
}

// The temporary file of a conversion in place, for the signal and exit
// handlers that remove it: its name is complete before the file exists, and
// Pending says that it exists.
char PendingPath[PATH_MAX];
volatile std::sig_atomic_t Pending = 0;
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removePending()
{
    if (Pending) {
        ::unlink(PendingPath);
        Pending = 0;
    }
}

// Only async-signal-safe calls; the signal then ends the process as it would
// have (it stays blocked until the handler returns).
void onStopSignal(int signal)
{
    removePending();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The three signals held back while the pending name changes.
struct StopSignalsBlocked {
    sigset_t Saved;
    StopSignalsBlocked()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : StopSignals)
            sigaddset(&blocked, signal);
        ::sigprocmask(SIG_BLOCK, &blocked, &Saved);
    }
    ~StopSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &Saved, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
};

// Once per process, with the three signals blocked. A signal the caller chose
// to ignore (nohup, a background job) stays ignored: its handler is put back
// before it is unblocked, which also discards one that came meanwhile.
void removePendingOnStop()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(removePending);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : StopSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : StopSignals) {
        struct sigaction old {};
        if (::sigaction(signal, &action, &old) == 0 && old.sa_handler == SIG_IGN)
            ::sigaction(signal, &old, nullptr);
    }
}

Error temporaryFileError(const std::string& path, int errorNumber)
{
    Error error = fileError("write", path, errorNumber);
    const std::size_t reason = error.Message.rfind(": ");
    error.Message.insert(reason, ": cannot create a temporary file beside it");
    return error;
}

// "DIR/.NAME.midi0-XXXXXX" beside target (an absolute path), NAME cut at a
// character's start where the whole would pass the longest file name.
std::string temporaryName(const std::string& target)
{
    constexpr std::string_view Suffix = ".midi0-XXXXXX";
    constexpr std::size_t LongestName = 255;
    const std::size_t slash = target.rfind('/');
    std::string name = target.substr(slash + 1);
    std::size_t keep = std::min(name.size(), LongestName - 1 - Suffix.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    name.resize(keep);
    return target.substr(0, slash + 1) + "." + name + std::string(Suffix);
}

// The file's owner and group where this process may give them (root, or a
// group it belongs to); elsewhere the temporary file stays this process's.
void takeOwnership(int fd, const struct stat& original)
{
    if (::fchown(fd, original.st_uid, original.st_gid) == 0)
        return;
    // The group alone, where this process belongs to it; a refusal leaves
    // the file as it is. (A cast to void does not quiet the warning that the
    // hardened builds give for an unread result.)
    const int groupOnly = ::fchown(fd, static_cast<uid_t>(-1), original.st_gid);
    static_cast<void>(groupOnly);
}

// Makes the file whose name PendingPath holds, its last six characters
// replaced by letters and digits as mkstemp does, with mode (before the
// umask, as any file created); another name is tried while one is taken.
// The file descriptor, or -1 with errno set.
int createPending(const std::string& pattern, mode_t mode)
{
    constexpr std::string_view Letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::size_t Chosen = 6;
    std::uint64_t state = 0;
    if (::getrandom(&state, sizeof state, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state)) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    const StopSignalsBlocked blocked;
    removePendingOnStop();
    std::memcpy(PendingPath, pattern.c_str(), pattern.size() + 1);
    char* const chosen = PendingPath + pattern.size() - Chosen;
    for (int tries = 0; tries < 1000; ++tries) {
        // A linear congruential step a try; its high bits choose the letters.
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = state >> 16;
        for (std::size_t at = 0; at < Chosen; ++at, bits /= Letters.size())
            chosen[at] = Letters[bits % Letters.size()];
        const int fd = ::open(PendingPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            Pending = 1;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// A new temporary file beside target (an absolute path), the name that the
// output takes once written.
Result<OutputFile> openTemporary(const std::string& path, std::string target, mode_t mode)
{
    OutputFile file;
    file.Path = path;
    file.Replaced = std::move(target);
    const std::string name = temporaryName(file.Replaced);
    if (name.size() >= sizeof PendingPath)
        return temporaryFileError(path, ENAMETOOLONG);
    file.Fd = createPending(name, mode);
    if (file.Fd < 0)
        return temporaryFileError(path, errno);
    file.Rewritable = true;
    return file;
}

void discardTemporary(OutputFile& file)
{
    ::close(file.Fd);
    file.Fd = -1;
    const StopSignalsBlocked blocked;
    removePending();
}

// The output of a path that names a regular file: a new file beside it (its
// links resolved) with its permission bits, owner and group, which replaces
// it once written; until then it stays as it is.
Result<OutputFile> openReplacement(const std::string& path, const struct stat& original)
{
    char* const real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return temporaryFileError(path, errno);
    std::string target = real;
    std::free(real);
    Result<OutputFile> opened = openTemporary(path, std::move(target), 0600);
    if (!opened.ok())
        return opened;
    OutputFile& file = opened.value();
    takeOwnership(file.Fd, original);
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchmod(file.Fd, original.st_mode & 07777) != 0) {
        const int failed = errno;
        discardTemporary(file);
        return fileError("write", path, failed);
    }
    return opened;
}

// The output of a path that names nothing yet: a new file in its folder,
// which takes the name once written, created as the path itself would be.
Result<OutputFile> openNewFile(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    char* const real = name.empty() ? nullptr : ::realpath(folder.c_str(), nullptr);
    if (!real)
        return openOutputDirectly(path); // which says why the path cannot be created
    std::string target = real;
    std::free(real);
    if (target.back() != '/')
        target.push_back('/');
    Result<OutputFile> opened = openTemporary(path, target + name, 0664);
    return opened.ok() ? std::move(opened) : openOutputDirectly(path);
}

void describeOutput(OutputFile& file)
{
    struct stat output;
    if (::fstat(file.Fd, &output) != 0)
        return;
    file.IsStandardOutput = file.Fd == STDOUT_FILENO || isStandardOutput(output);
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

// A pipe's writer and reader take turns at each pipe's worth: 64 KiB by
// default, which makes the turns, not the bytes, what a pipe's input takes
// its time on. The largest the system allows (1 MiB) where it tells it.
void widenPipe(int fd)
{
#ifdef F_SETPIPE_SZ
    (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
    (void)fd;
#endif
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
    const bool known = ::fstat(file.Fd, &status) == 0;
    if (known && S_ISREG(status.st_mode)) {
        const off_t at = ::lseek(file.Fd, 0, SEEK_CUR);
        if (at >= 0 && at <= status.st_size) {
            file.ExpectedSize = static_cast<std::size_t>(status.st_size - at);
            file.Offset = static_cast<std::uint64_t>(at);
        }
        file.Identity = identityOf(status);
    } else if (known && S_ISFIFO(status.st_mode)) {
        widenPipe(file.Fd);
    }
    return file;
}

std::span<const std::uint8_t> mapInputFile(const InputFile& file, const std::string& outputPath)
{
    struct stat output;
    if (file.ExpectedSize == 0 || (outputPath == "-" && outputIsInput(file, outputPath, output)))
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

bool outputIsTerminal(const std::string& path)
{
    if (path == "-")
        return ::isatty(STDOUT_FILENO) != 0;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // the open for the output reports why
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return terminal;
}

bool namesDirectoryEntry(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

Result<OutputFile> openOutputFile(const std::string& path, const InputFile& input)
{
    if (path == "-")
        return openOutputDirectly(path);
    // What the name itself is first: where it is no symbolic link, that is
    // also what it leads to, and one lookup of the path tells both.
    struct stat output;
    if (::lstat(path.c_str(), &output) != 0)
        return errno == ENOENT ? openNewFile(path) : openOutputDirectly(path);
    // A link that leads nowhere is written through, as a direct open does.
    if (S_ISLNK(output.st_mode) && ::stat(path.c_str(), &output) != 0)
        return openOutputDirectly(path);
    const bool inPlace = isRegularFile(input.Identity) && identityOf(output) == input.Identity;
    if (!inPlace && (!S_ISREG(output.st_mode) || isStandardOutput(output)))
        return openOutputDirectly(path);
    // The folder may allow replacing a file that its own bits protect: the
    // check keeps the refusal that opening it for writing would give.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return fileError("open", path, errno);
    Result<OutputFile> replacement = openReplacement(path, output);
    if (!inPlace)
        return replacement.ok() ? std::move(replacement) : openOutputDirectly(path);
    // In place, the input must stay as it is until the conversion is written.
    if (replacement.ok()) {
        replacement.value().InPlace = true;
        replacement.value().IsStandardOutput = isStandardOutput(output);
    }
    return replacement;
}

Status finishOutput(OutputFile& file)
{
    if (file.Replaced.empty())
        return std::nullopt;
    // Converting in place, flushed first: a crash soon after the rename must
    // not leave the name on a file whose blocks never reached the disk. (A
    // file system that cannot flush says EINVAL, ENOTSUP or ENOSYS.)
    if (file.InPlace && ::fsync(file.Fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != ENOSYS)
        return fileError("write", file.Path, errno);
    const int fd = file.Fd;
    file.Fd = -1;
    if (::close(fd) != 0)
        return fileError("write", file.Path, errno);
    const StopSignalsBlocked blocked;
    if (::rename(PendingPath, file.Replaced.c_str()) != 0)
        return fileError("write", file.Path, errno);
    Pending = 0;
    return std::nullopt;
}

Result<OutputFile> openOutputDirectly(const std::string& path)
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

// The writer hands on its bytes in large blocks already: they go straight to the file.
Status writeOutput(OutputFile& file, std::span<const std::uint8_t> bytes)
{
    file.Written += bytes.size();
    return writeAll(file, bytes);
}

Status rewriteOutput(OutputFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (offset + bytes.size() > file.Written)
        return Error{"write " + shownPath(file.Path) + ": rewrite past the end of the output"};
    return writeAll(file, bytes, file.Start + offset);
}

std::vector<std::string> startProgram(int argc, char** argv)
{
    // A standard stream closed by the caller would be taken by the next open,
    // so the input or the output file would receive the success or the log
    // line. Each closed one is held on /dev/null first (open takes the lowest
    // free number).
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    return std::vector<std::string>(argv, argv + argc);
}

unsigned cpusAllowed()
{
    // A mask that does not fit a cpu_set_t (machines of more than 1024 CPUs)
    // is refused: the machine's count.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&allowed));
}

bool isTerminal(const OutputFile& file)
{
    return ::isatty(file.Fd) != 0;
}

void letWritesPastSizeLimitFail()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

bool standardErrorTakesProgressLine()
{
    if (!::isatty(STDERR_FILENO))
        return false;
    const char* term = std::getenv("TERM");
    return !(term && std::string_view(term) == "dumb");
}

void writeToStandard(StandardStream stream, std::string_view text)
{
    const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::tm localTime(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}
