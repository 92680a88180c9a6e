// The command line's files and process on Windows (files.h): paths and
// arguments are UTF-8 inside and UTF-16 at every call into the system, the
// standard streams are binary, and a regular output is written to a
// temporary file beside it that MoveFileExW puts in its place. The int that
// files.h calls a descriptor holds the file's HANDLE (handles fit in 32 bits,
// as HandleToLong and LongToHandle promise); -1 is INVALID_HANDLE_VALUE.
#include "cli/files.h"

#include "base/text.h"
#include "codec/bytesource.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace {

HANDLE handleOf(int fd)
{
    return LongToHandle(fd);
}

int descriptorOf(HANDLE handle)
{
    return HandleToLong(handle);
}

std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

// The errno of a Windows error that has one, so that the messages read as
// they do on Linux; 0 for the others.
int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return 0;
    }
}

// "OPERATION PATH: reason", the reason as Linux words it where there is an
// errno for it, else as Windows does (lower case, without the full stop).
Error systemError(std::string_view operation, const std::string& path, DWORD error)
{
    if (const int number = errnoOf(error))
        return fileError(operation, path, number);
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                          reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = length > 0 && text ? std::string(text, length) : "error " + std::to_string(error);
    if (text)
        ::LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.' ||
                               reason.back() == ' '))
        reason.pop_back();
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return Error{std::string(operation) + " " + shownPath(path) + ": " + reason};
}

Error lastError(std::string_view operation, const std::string& path)
{
    return systemError(operation, path, ::GetLastError());
}

bool isDirectory(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Shared for deleting too, so that a conversion in place can replace the
// input's name while it is open.
Result<HANDLE> openFile(const std::string& path, DWORD access, DWORD disposition)
{
    const std::wstring name = wide(path);
    const HANDLE handle = ::CreateFileW(name.c_str(), access, ShareAll, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && isDirectory(name))
        return fileError("open", path, EISDIR);
    return systemError("open", path, error);
}

Result<std::size_t> readSome(HANDLE handle, const std::string& path, std::span<std::uint8_t> into)
{
    DWORD read = 0;
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (::ReadFile(handle, into.data(), asked, &read, nullptr))
        return static_cast<std::size_t>(read);
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return std::size_t{0}; // the writing end of a pipe closed: its end
    return systemError("read", path, error);
}

// WriteFile takes a 32-bit count and may take fewer bytes than offered; keep
// going until all are written. placed: at the offset `at`, else where the
// file stands.
Status writeAll(const OutputFile& file, std::span<const std::uint8_t> bytes, bool placed, std::uint64_t at)
{
    while (!bytes.empty()) {
        const auto offered = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        OVERLAPPED place{};
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        if (!::WriteFile(handleOf(file.Fd), bytes.data(), offered, &written, placed ? &place : nullptr))
            return lastError("write", file.Path);
        if (written == 0)
            return fileError("write", file.Path, ENOSPC);
        bytes = bytes.subspan(written);
        at += written;
    }
    return std::nullopt;
}

// The volume and the file's index on it: which file a handle names.
std::optional<FileIdentity> identityOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // The index is one more than the file's own, so that no regular file's is 0.
    const std::uint64_t index =
        ((static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow) + 1;
    return FileIdentity{information.dwVolumeSerialNumber, index};
}

bool isRegularFile(const FileIdentity& identity)
{
    return identity.Inode != 0;
}

// What a path names, opened for nothing but telling: its identity and its
// attributes; none when it names no regular file.
struct PathFacts {
    FileIdentity Identity;
    DWORD Attributes = 0;
    std::wstring FinalPath; // with its links resolved, when Windows tells it
};

std::optional<PathFacts> regularFileAt(const std::string& path)
{
    const std::wstring name = wide(path);
    const HANDLE handle = ::CreateFileW(name.c_str(), 0, ShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<PathFacts> facts;
    BY_HANDLE_FILE_INFORMATION information;
    if (const std::optional<FileIdentity> identity = identityOf(handle);
        identity && ::GetFileInformationByHandle(handle, &information)) {
        facts = PathFacts{*identity, information.dwFileAttributes, {}};
        std::wstring resolved(32768, L'\0');
        const DWORD length = ::GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length > 0 && length < resolved.size()) {
            resolved.resize(length);
            facts->FinalPath = std::move(resolved);
        }
    }
    ::CloseHandle(handle);
    return facts;
}

std::optional<FileIdentity> standardOutputIdentity()
{
    return identityOf(::GetStdHandle(STD_OUTPUT_HANDLE));
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// The input's handle, for a conversion in place to close before its name is
// replaced (Windows replaces no file that is open).
HANDLE InputHandle = INVALID_HANDLE_VALUE;

// The temporary file of an output, for the console's stop handler and the
// exit handler that remove it: its name is complete before the file exists,
// and Pending says that it exists. The lock keeps the handler from removing
// it while finishOutput puts it in place.
SRWLOCK PendingLock = SRWLOCK_INIT;
std::wstring PendingPath;
bool Pending = false;

struct PendingLocked {
    PendingLocked() { ::AcquireSRWLockExclusive(&PendingLock); }
    ~PendingLocked() { ::ReleaseSRWLockExclusive(&PendingLock); }
    PendingLocked(const PendingLocked&) = delete;
    PendingLocked& operator=(const PendingLocked&) = delete;
};

// With the lock held. The file is open with sharing for deletion: it goes
// once its handle closes, at the latest when the process ends.
void removePendingLocked()
{
    if (Pending) {
        ::DeleteFileW(PendingPath.c_str());
        Pending = false;
    }
}

void removePending()
{
    const PendingLocked locked;
    removePendingLocked();
}

// At exit the lock may be held by a thread that the exit ended (the stop
// handler's exit of the process ends the thread in finishOutput): it is then
// let be.
void removePendingAtExit()
{
    if (!::TryAcquireSRWLockExclusive(&PendingLock))
        return;
    removePendingLocked();
    ::ReleaseSRWLockExclusive(&PendingLock);
}

// Ctrl-C, Ctrl-Break, the console's closing, a logoff or a shutdown: the
// handler runs on a thread of its own. It ends the process with the status
// that the default handler gives (STATUS_CONTROL_C_EXIT), but at once: the
// default handler's ExitProcess ends the other threads wherever they are and
// then runs the exit code of the runtime, which can wait for ever on what a
// thread ended there held (as under Wine, while the crew writes).
BOOL WINAPI onConsoleStop(DWORD)
{
    removePending();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return FALSE;
}

void removePendingOnStop()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(removePendingAtExit);
    ::SetConsoleCtrlHandler(onConsoleStop, TRUE);
}

Error temporaryFileError(Error error)
{
    const std::size_t reason = error.Message.rfind(": ");
    error.Message.insert(reason, ": cannot create a temporary file beside it");
    return error;
}

// "DIR\.NAME.midi0-XXXXXX" beside target (a full path), NAME cut where the
// whole would pass the longest file name, never inside a surrogate pair.
std::wstring temporaryPattern(const std::wstring& target)
{
    constexpr std::wstring_view Suffix = L".midi0-XXXXXX";
    constexpr std::size_t LongestName = 255;
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring name = target.substr(start);
    std::size_t keep = std::min(name.size(), LongestName - 1 - Suffix.size());
    while (keep > 0 && keep < name.size() && name[keep] >= 0xDC00 && name[keep] <= 0xDFFF)
        --keep;
    name.resize(keep);
    return target.substr(0, start) + L"." + name + std::wstring(Suffix);
}

// Makes the file that the pattern names, its last six characters replaced by
// letters and digits; another name is tried while one is taken.
Result<HANDLE> createPending(const std::string& path, const std::wstring& pattern, DWORD attributes)
{
    constexpr std::wstring_view Letters = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr std::size_t Chosen = 6;
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    std::uint64_t state = static_cast<std::uint64_t>(counter.QuadPart) ^
                          (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^ ::GetTickCount64();
    const PendingLocked locked;
    PendingPath = pattern;
    for (int tries = 0; tries < 1000; ++tries) {
        // A linear congruential step a try; its high bits choose the letters.
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = state >> 16;
        for (std::size_t at = PendingPath.size() - Chosen; at < PendingPath.size(); ++at, bits /= Letters.size())
            PendingPath[at] = Letters[bits % Letters.size()];
        const HANDLE handle = ::CreateFileW(PendingPath.c_str(), GENERIC_WRITE, ShareAll, nullptr, CREATE_NEW,
                                            attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            Pending = true;
            return handle;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return temporaryFileError(systemError("write", path, error));
    }
    return temporaryFileError(fileError("write", path, EEXIST));
}

// A new temporary file beside target (a full path), the name that the output
// takes once written; it starts with the attributes given (those of the file
// it replaces).
Result<OutputFile> openTemporary(const std::string& path, const std::wstring& target, DWORD attributes)
{
    removePendingOnStop();
    Result<HANDLE> created = createPending(path, temporaryPattern(target), attributes);
    if (!created.ok())
        return created.error();
    OutputFile file;
    file.Fd = descriptorOf(created.value());
    file.Path = path;
    file.Replaced = narrow(target);
    file.Rewritable = true;
    return file;
}

std::wstring fullPath(const std::wstring& path)
{
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return {};
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length)
        return {};
    full.resize(written);
    return full;
}

// The attributes a replacement keeps of the file it replaces.
constexpr DWORD KeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The output of a path that names a regular file: a new file beside it (its
// links resolved, where Windows tells them) with its attributes, which
// replaces it once written; until then it stays as it is.
Result<OutputFile> openReplacement(const std::string& path, const PathFacts& original)
{
    const std::wstring target = original.FinalPath.empty() ? fullPath(wide(path)) : original.FinalPath;
    if (target.empty())
        return temporaryFileError(lastError("write", path));
    const DWORD kept = original.Attributes & KeptAttributes;
    return openTemporary(path, target, kept ? kept : FILE_ATTRIBUTE_NORMAL);
}

// The output of a path that names nothing yet: a new file in its folder,
// which takes the name once written, created as the path itself would be.
Result<OutputFile> openNewFile(const std::string& path)
{
    const std::wstring target = fullPath(wide(path));
    if (target.empty() || target.back() == L'\\' || target.back() == L'/')
        return openOutputDirectly(path); // which says why the path cannot be created
    Result<OutputFile> opened = openTemporary(path, target, FILE_ATTRIBUTE_NORMAL);
    return opened.ok() ? std::move(opened) : openOutputDirectly(path);
}

// Standard output is written as it comes: a file it is redirected to may be
// open for appending, which Windows does not tell.
void describeOutput(OutputFile& file)
{
    const HANDLE handle = handleOf(file.Fd);
    const std::optional<FileIdentity> identity = identityOf(handle);
    const std::optional<FileIdentity> standardOutput = standardOutputIdentity();
    file.IsStandardOutput =
        handle == ::GetStdHandle(STD_OUTPUT_HANDLE) || (identity && standardOutput && *identity == *standardOutput);
    file.Rewritable = identity.has_value() && !file.IsStandardOutput;
}

} // namespace

Result<InputFile> openInputFile(const std::string& path)
{
    HANDLE handle;
    if (path == "-") {
        handle = ::GetStdHandle(STD_INPUT_HANDLE);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
            return fileError("read", path, EBADF);
    } else {
        // A folder opens on Linux and fails at its first read; so its message.
        if (isDirectory(wide(path)))
            return fileError("read", path, EISDIR);
        Result<HANDLE> opened = openFile(path, GENERIC_READ, OPEN_EXISTING);
        if (!opened.ok())
            return opened.error();
        handle = opened.value();
        InputHandle = handle;
    }
    InputFile file;
    file.Fd = descriptorOf(handle);
    file.Path = path;
    if (const std::optional<FileIdentity> identity = identityOf(handle)) {
        LARGE_INTEGER size{};
        LARGE_INTEGER at{};
        if (::GetFileSizeEx(handle, &size) && ::SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT) &&
            at.QuadPart >= 0 && at.QuadPart <= size.QuadPart) {
            file.ExpectedSize = static_cast<std::size_t>(size.QuadPart - at.QuadPart);
            file.Offset = static_cast<std::uint64_t>(at.QuadPart);
        }
        file.Identity = *identity;
    }
    return file;
}

std::span<const std::uint8_t> mapInputFile(const InputFile& file, const std::string& outputPath)
{
    // Mapped, the input could not be replaced by its conversion: a file in
    // place is read.
    if (file.ExpectedSize == 0)
        return {};
    if (outputPath == "-") {
        const std::optional<FileIdentity> standardOutput = standardOutputIdentity();
        if (standardOutput && *standardOutput == file.Identity)
            return {};
    } else if (const std::optional<PathFacts> output = regularFileAt(outputPath);
               output && output->Identity == file.Identity) {
        return {};
    }
    const HANDLE mapping = ::CreateFileMappingW(handleOf(file.Fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
        return {};
    // A view starts on a multiple of the allocation granularity.
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const std::uint64_t lead = file.Offset % system.dwAllocationGranularity;
    const std::uint64_t start = file.Offset - lead;
    void* const view = ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                                       static_cast<DWORD>(start), static_cast<SIZE_T>(lead) + file.ExpectedSize);
    // The view keeps the mapping; both last until the process ends.
    ::CloseHandle(mapping);
    if (view == nullptr)
        return {};
    return {static_cast<const std::uint8_t*>(view) + lead, file.ExpectedSize};
}

bool mappedInputCutShort()
{
    // Windows refuses to cut short a file that is mapped.
    return false;
}

midi0::InputReader readerOf(const InputFile& file)
{
    return [handle = handleOf(file.Fd), path = file.Path](std::span<std::uint8_t> into) {
        return readSome(handle, path, into);
    };
}

Result<std::string> readTextFile(const std::string& path)
{
    Result<HANDLE> opened = openFile(path, GENERIC_READ, OPEN_EXISTING);
    if (!opened.ok())
        return opened.error();
    const HANDLE handle = opened.value();
    ByteSource source =
        readerSource([handle, &path](std::span<std::uint8_t> into) { return readSome(handle, path, into); });
    const Result<std::size_t> there = fillTo(source, SIZE_MAX);
    ::CloseHandle(handle);
    if (!there.ok())
        return there.error();
    const auto* const text = reinterpret_cast<const char*>(source.Bytes.Data);
    return std::string(text, text + source.Bytes.Size);
}

// Whether the name is one of the console's own (CON, CONOUT$, CONIN$, in any
// case, which the full path shows as \\.\NAME).
bool namesConsole(const std::wstring& name)
{
    std::wstring full = fullPath(name);
    for (wchar_t& c : full)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return full == L"\\\\.\\CON" || full == L"\\\\.\\CONOUT$" || full == L"\\\\.\\CONIN$";
}

bool outputIsTerminal(const std::string& path)
{
    if (path == "-")
        return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE));
    if (regularFileAt(path) || isDirectory(wide(path)))
        return false;
    // A device. Telling a console needs read access too, which CON (written
    // to, it is the console's output) does not give: its own names are
    // told by the console's output itself, where the process has one.
    const std::wstring name = namesConsole(wide(path)) ? std::wstring(L"CONOUT$") : wide(path);
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false; // the open for the output reports why
    const bool console = ::GetFileType(handle) == FILE_TYPE_CHAR && isConsole(handle);
    ::CloseHandle(handle);
    return console;
}

bool namesDirectoryEntry(const std::string& path)
{
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<OutputFile> openOutputFile(const std::string& path, const InputFile& input)
{
    if (path == "-")
        return openOutputDirectly(path);
    const std::optional<PathFacts> output = regularFileAt(path);
    if (!output) {
        if (!namesDirectoryEntry(path))
            return openNewFile(path);
        return openOutputDirectly(path);
    }
    const bool inPlace = isRegularFile(input.Identity) && output->Identity == input.Identity;
    const std::optional<FileIdentity> standardOutput = standardOutputIdentity();
    const bool isStandardOutput = standardOutput && *standardOutput == output->Identity;
    if (!inPlace && isStandardOutput)
        return openOutputDirectly(path);
    // The folder may allow replacing a file that is read-only or that its
    // owner's permissions keep from this user: the checks keep the refusal
    // that opening it for writing would give.
    if (output->Attributes & FILE_ATTRIBUTE_READONLY)
        return fileError("open", path, EACCES);
    Result<HANDLE> writable = openFile(path, GENERIC_WRITE, OPEN_EXISTING);
    if (!writable.ok())
        return writable.error();
    ::CloseHandle(writable.value());
    Result<OutputFile> replacement = openReplacement(path, *output);
    if (!inPlace)
        return replacement.ok() ? std::move(replacement) : openOutputDirectly(path);
    // In place, the input must stay as it is until the conversion is written.
    if (replacement.ok()) {
        replacement.value().InPlace = true;
        replacement.value().IsStandardOutput = isStandardOutput;
    }
    return replacement;
}

Status finishOutput(OutputFile& file)
{
    if (file.Replaced.empty())
        return std::nullopt;
    const HANDLE handle = handleOf(file.Fd);
    // Converting in place, flushed first: a crash soon after the rename must
    // not leave the name on a file whose blocks never reached the disk.
    if (file.InPlace && !::FlushFileBuffers(handle))
        return lastError("write", file.Path);
    const PendingLocked locked;
    file.Fd = -1;
    if (!::CloseHandle(handle))
        return lastError("write", file.Path);
    if (!Pending)
        return fileError("write", file.Path, EINTR);
    if (file.InPlace && InputHandle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(InputHandle); // read whole by now
        InputHandle = INVALID_HANDLE_VALUE;
    }
    const std::wstring target = wide(file.Replaced);
    if (!::MoveFileExW(PendingPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError("write", file.Path);
    Pending = false;
    return std::nullopt;
}

Result<OutputFile> openOutputDirectly(const std::string& path)
{
    HANDLE handle;
    if (path == "-") {
        handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
            return fileError("write", path, EBADF);
    } else {
        // Truncated as an open with O_TRUNC would: CREATE_ALWAYS would take a
        // hidden or system file's attributes away.
        Result<HANDLE> opened = openFile(path, GENERIC_WRITE, OPEN_ALWAYS);
        if (!opened.ok())
            return opened.error();
        handle = opened.value();
        if (::GetFileType(handle) == FILE_TYPE_DISK && !::SetEndOfFile(handle)) {
            Error error = lastError("open", path);
            ::CloseHandle(handle);
            return error;
        }
    }
    OutputFile file;
    file.Fd = descriptorOf(handle);
    file.Path = path;
    describeOutput(file);
    return file;
}

// Every write of a file that can be rewritten says where it goes: WriteFile
// at an offset moves the file's position, so a rewrite would otherwise move
// the next write.
Status writeOutput(OutputFile& file, std::span<const std::uint8_t> bytes)
{
    const std::uint64_t at = file.Start + file.Written;
    file.Written += bytes.size();
    return writeAll(file, bytes, file.Rewritable, at);
}

Status rewriteOutput(OutputFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    if (offset + bytes.size() > file.Written)
        return Error{"write " + shownPath(file.Path) + ": rewrite past the end of the output"};
    return writeAll(file, bytes, true, file.Start + offset);
}

std::vector<std::string> startProgram(int argc, char** argv)
{
    // No 0x0A written as 0x0D 0x0A, no 0x1A read as the end of the input:
    // the streams the C runtime writes through (the help text) are binary,
    // as are the handles read and written here.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    LPWSTR* const arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int at = 0; at < count; ++at)
        result.push_back(narrow(arguments[at]));
    ::LocalFree(arguments);
    return result;
}

unsigned cpusAllowed()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
        return 0;
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

bool isTerminal(const OutputFile& file)
{
    return isConsole(handleOf(file.Fd));
}

void letWritesPastSizeLimitFail()
{
    // Windows has no file-size limit of a process, nor its signal.
}

bool standardErrorTakesProgressLine()
{
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return false;
    // The line is redrawn with the terminal's escape sequences, which a
    // console takes once asked to (Windows 10 and later).
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void writeToStandard(StandardStream stream, std::string_view text)
{
    const HANDLE handle = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    if (isConsole(handle)) {
        std::wstring characters = wide(text);
        std::wstring_view rest = characters;
        while (!rest.empty()) {
            DWORD written = 0;
            const auto offered = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 14));
            if (!::WriteConsoleW(handle, rest.data(), offered, &written, nullptr) || written == 0)
                return;
            rest.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto offered = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!::WriteFile(handle, text.data(), offered, &written, nullptr) || written == 0)
            return;
        text.remove_prefix(written);
    }
}

std::tm localTime(std::time_t when)
{
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}
