// Shared test helpers: files, scratch directories and running the built
// program; the fixtures and comparisons come with fixture.h and compare.h.
#pragma once

#include "compare.h"
#include "fixture.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);

// A fresh directory under the system's temporary directory, removed on destruction.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path Path;
    std::filesystem::path operator/(const std::string& name) const { return Path / name; }
};

struct RunResult {
    int ExitStatus = -1;
    std::string Stdout;
    std::string Stderr;
};

// Starts program with argv (argument 0 included) in directory cwd, its
// standard input, output and error on the descriptors in streams (-1: closed);
// each must be above 2 or the stream's own number. inChild, when given, runs
// in the child just before the program starts (limits, signals, user).
// Gives the child's pid.
pid_t startProgram(const std::string& program, const std::vector<std::string>& argv,
                   const std::array<int, 3>& streams, const std::filesystem::path& cwd = ".",
                   const std::function<void()>& inChild = {});
// Waits for the child: its exit status, or -1 when a signal ended it.
int waitForExit(pid_t pid);
// Opens path for writing what a child prints, created or emptied; not passed
// on to a program other than through startProgram's streams.
int openForCapture(const std::filesystem::path& path);
int openDevNull();

// A format-1 file of tracks that play side by side, note-ons and note-offs
// taking turns: large enough for each step of its conversion to tell its
// progress many times.
Bytes manyTracksPlaying(unsigned tracks, std::uint32_t eventsPerTrack);

// The input read from its encoded bytes and merged; a read that fails fails the test.
Midi mergedFrom(const MidiModel& input, const KeepList& keep = {});
// The --keep list, "" for none beyond the defaults; a list that does not parse fails the test.
KeepList keepListOf(const std::string& list);

// Runs the built midi0 with these arguments (argument 0 is the binary's path
// unless argv0 is given), stdin from /dev/null, in directory cwd.
RunResult runMidi0(const std::vector<std::string>& args, const std::filesystem::path& cwd = ".");
RunResult runMidi0WithArgv0(const std::string& argv0, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd = ".");

// As runMidi0, with standard input and output on descriptors the caller
// keeps (and closes); only standard error is captured.
RunResult runMidi0WithStreams(const std::vector<std::string>& args, int in, int out,
                              const std::filesystem::path& cwd = ".");

// True when text is one fatal-log line: "YYYY/MM/DD HH:MM:SS " + message + "\n".
bool isLogLine(const std::string& text, const std::string& message);
// True when text is one log line per message, in this order (none: text is empty).
bool isLogLines(const std::string& text, const std::vector<std::string>& messages);

std::filesystem::path binaryPath();
std::filesystem::path examplePath(const std::string& name);
std::filesystem::path testDataPath(const std::string& name);
