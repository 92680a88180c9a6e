/*
 * Builds MIDI files byte by byte, passes them through the reader and writer in memory, and runs
 * the built program in a child process for the tests. The byte builders nest: header and
 * trackChunk join their fields with cat, and their results can be joined again into a whole file.
 * A program run sends both output streams to files in a scratch directory, waits for the child,
 * then reads them back into a RunResult. Paths to the program, examples and test data come from
 * macros set by the build.
 */
#include "support.h"

#include "bytesink.h"
#include "bytesource.h"
#include "parse.h"
#include "write.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Takes the top byte first, so bigEndian(6, 4) gives 0 0 0 6; bits above the given width are
// dropped.
static Bytes bigEndian(std::uint32_t value, int width)
{
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division)
{
    return cat({{'M', 'T', 'h', 'd'}, bigEndian(6, 4), bigEndian(format, 2), bigEndian(tracks, 2),
                bigEndian(division, 2)});
}

// The declared length is written as given and not compared with the body, so a test can build a
// chunk whose length disagrees with its content.
Bytes trackChunk(std::uint32_t declaredLength, const Bytes& body)
{
    return cat({{'M', 'T', 'r', 'k'}, bigEndian(declaredLength, 4), body});
}

Bytes trackChunk(const Bytes& body)
{
    return trackChunk(static_cast<std::uint32_t>(body.size()), body);
}

// Returns the reader's message on failure and leaves midi as it was; an empty string means
// success.
std::string readFromBytes(const Bytes& bytes, Midi& midi)
{
    ByteSource source = memorySource(bytes);
    Result<Midi> result = ReadMidi(source);
    if (!result.ok())
        return result.error().Message;
    midi = std::move(result.value());
    return "";
}

// A failed write gives empty bytes, not a partial file.
Bytes writeToBytes(const Midi& midi)
{
    ByteSink sink;
    if (Status failed = WriteMidi(sink, midi))
        return {};
    return sink.Buffer;
}

std::string describe(const Track& track)
{
    std::ostringstream out;
    for (const MidiEvent& event : track.Events) {
        out << event.AbsoluteTime << ':' << int(event.EventType) << '/' << int(event.Channel) << ' '
            << int(event.FirstParam) << ' ' << int(event.SecondParam);
        // std::hex stays set on the stream, so std::dec must follow or the next event's numbers
        // would print in hex.
        for (std::uint8_t byte : payloadBytes(track, event))
            out << ' ' << std::hex << int(byte) << std::dec;
        out << '\n';
    }
    return out.str();
}

// A file that cannot be opened reads as empty, just like an empty one.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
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
    std::string pattern = (fs::temp_directory_path() / "midi0-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (!mkdtemp(pattern.data()))
        std::abort();
    Path = pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error code remove_all reports failure without throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(Path, ignored);
}

RunResult runMidi0WithArgv0(const std::string& argv0, const std::vector<std::string>& args,
                            const fs::path& cwd)
{
    ScratchDir capture;
    const fs::path outPath = capture / "stdout";
    const fs::path errPath = capture / "stderr";
    const std::string binary = binaryPath().string();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string first = argv0;
        argv.push_back(first.data());
        // execv takes non-const char pointers, so the arguments are copied; the copies must live
        // until the call.
        std::vector<std::string> copies = args;
        for (std::string& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0)
            _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(binary.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    // An exit status is 0 to 255, so -1 marks a run that a signal ended.
    result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const Bytes out = readFile(outPath);
    const Bytes err = readFile(errPath);
    result.Stdout.assign(out.begin(), out.end());
    result.Stderr.assign(err.begin(), err.end());
    return result;
}

RunResult runMidi0(const std::vector<std::string>& args, const fs::path& cwd)
{
    return runMidi0WithArgv0(binaryPath().string(), args, cwd);
}

bool isLogLine(const std::string& text, const std::string& message)
{
    // "YYYY/MM/DD HH:MM:SS ": digits everywhere but the separators.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (text.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    // A message may bring its own newline: "x" and "x\n" both expect "x\n".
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
    return fs::path(MIDI0_EXAMPLES) / name;
}

fs::path testDataPath(const std::string& name)
{
    return fs::path(MIDI0_TESTDATA) / name;
}
