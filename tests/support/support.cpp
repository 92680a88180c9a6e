/*
 * Runs the built program in a forked child and collects what it printed, beside helpers that make
 * inputs and match log text. runMidi0 goes through runMidi0WithArgv0, which sends standard output
 * to a scratch file, and on to runCapturingStderr, which does the same for standard error and
 * calls startProgram and waitForExit. The capture files are read only after that wait, and before
 * their ScratchDir goes out of scope and deletes them.
 */
#include "support.h"

#include "merge/merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take raw bytes, whitespace included. A file that can't be opened
    // reads as empty.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const fs::path& path, const std::string& text)
{
    writeFile(path, Bytes(text.begin(), text.end()));
}

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the six trailing X's in place, so the pattern has to be a writable string,
    // and Path is set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "midi0-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        std::abort();
    Path = pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error_code remove_all reports failure instead of throwing, which would terminate the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(Path, ignored);
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& argv,
                   const std::array<int, 3>& streams, const fs::path& cwd, const std::function<void()>& inChild)
{
    // Everything the child needs is made before the fork.
    std::vector<std::string> copies = argv;
    // These point into copies, which must neither change nor go away before execv; the closing
    // null ends the argument list.
    std::vector<char*> pointers;
    for (std::string& arg : copies)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // The parent returns here with the pid, or -1 when fork failed; everything below runs in the
    // child.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // _exit skips the exit handlers and stdio buffers inherited from the test process. A relative
    // program path is resolved against cwd, since execv comes later.
    if (::chdir(cwd.c_str()) != 0)
        _exit(127);
    // Filled in ascending order, so a source numbered 0 to 2 could be overwritten before its turn.
    // dup2's copies lack close-on-exec: with {5, 6, 7} the program keeps 0, 1 and 2 while the
    // close-on-exec originals vanish at execv.
    for (int fd = 0; fd <= 2; ++fd) {
        if (streams[fd] < 0)
            ::close(fd);
        else if (::dup2(streams[fd], fd) < 0)
            _exit(127);
    }
    if (inChild)
        inChild();
    ::execv(program.c_str(), pointers.data());
    _exit(127);
}

int waitForExit(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int openForCapture(const fs::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int openDevNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Bytes manyTracksPlaying(unsigned tracks, std::uint32_t eventsPerTrack)
{
    MidiModel model{1, 480, {}};
    for (unsigned track = 0; track < tracks; ++track) {
        TrackModel events;
        // Times step by 7 from track % 7: in track 9, event 3 is a note-off at 3 * 7 + 2 = 23 on
        // channel 9, key 63. The end of track comes 7 ticks after the last event.
        for (std::uint32_t i = 0; i < eventsPerTrack; ++i)
            events.push_back(channelEvent(i * 7 + track % 7, i % 2 ? MidiOff : MidiOn, track % 16, 60 + i % 12, 100));
        events.push_back(endOfTrack(eventsPerTrack * 7 + track % 7));
        model.Tracks.push_back(events);
    }
    return encodeFile(model);
}

Midi mergedFrom(const MidiModel& input, const KeepList& keep)
{
    Midi midi;
    // EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(readFromBytes(encodeFile(input), midi), "");
    return planMerge(std::move(midi), keep);
}

KeepList keepListOf(const std::string& list)
{
    if (list.empty())
        return {};
    Result<KeepList> keep = parseKeepList(list);
    EXPECT_TRUE(keep.ok()) << list;
    return keep.ok() ? keep.value() : KeepList{};
}

namespace {

// Runs the built midi0 as argv0 with standard input and output on in and
// out; standard error is captured.
RunResult runCapturingStderr(const std::string& argv0, const std::vector<std::string>& args, int in, int out,
                             const fs::path& cwd)
{
    ScratchDir capture;
    const fs::path errPath = capture / "stderr";
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    const int err = openForCapture(errPath);
    RunResult result;
    if (err >= 0)
        result.ExitStatus = waitForExit(startProgram(binaryPath().string(), argv, {in, out, err}, cwd));
    ::close(err);
    const Bytes errBytes = readFile(errPath);
    result.Stderr.assign(errBytes.begin(), errBytes.end());
    return result;
}

} // namespace

RunResult runMidi0WithArgv0(const std::string& argv0, const std::vector<std::string>& args,
                            const fs::path& cwd)
{
    ScratchDir capture;
    const fs::path outPath = capture / "stdout";
    const int in = openDevNull();
    const int out = openForCapture(outPath);
    RunResult result;
    // This replaces the whole result, so Stdout is filled in afterwards.
    if (in >= 0 && out >= 0)
        result = runCapturingStderr(argv0, args, in, out, cwd);
    for (int fd : {in, out})
        ::close(fd);
    const Bytes outBytes = readFile(outPath);
    result.Stdout.assign(outBytes.begin(), outBytes.end());
    return result;
}

RunResult runMidi0(const std::vector<std::string>& args, const fs::path& cwd)
{
    return runMidi0WithArgv0(binaryPath().string(), args, cwd);
}

RunResult runMidi0WithStreams(const std::vector<std::string>& args, int in, int out, const fs::path& cwd)
{
    return runCapturingStderr(binaryPath().string(), args, in, out, cwd);
}

bool isLogLines(const std::string& text, const std::vector<std::string>& messages)
{
    // start is where the next unmatched line begins. Text is cut at each newline, so a message
    // with a newline inside can't match.
    size_t start = 0;
    for (const std::string& message : messages) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos || !isLogLine(text.substr(start, end + 1 - start), message))
            return false;
        start = end + 1;
    }
    return start == text.size();
}

bool isLogLine(const std::string& text, const std::string& message)
{
    // "YYYY/MM/DD HH:MM:SS ": digits everywhere but the separators.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // Guards the indexing and substr below. Only the shape counts: "9999/99/99 99:99:99 " passes.
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    // "EOF" and "EOF\n" both expect "EOF\n"; an empty message expects a lone newline.
    std::string expected = message;
    if (expected.empty() || expected.back() != '\n')
        expected += '\n';
    return text.substr(shape.size()) == expected;
}

fs::path binaryPath()
{
    return MIDI0_BINARY;
}

fs::path examplePath(const std::string& name)
{
    // An absolute name would replace the base directory, as operator/ does for paths.
    return fs::path(MIDI0_EXAMPLES) / name;
}

fs::path testDataPath(const std::string& name)
{
    return fs::path(MIDI0_TESTDATA) / name;
}
