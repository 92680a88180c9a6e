// midi0 for C++: the conversion of the C API with spans, vectors and result
// values, and its three steps (read, adjust, write) for callers that stream
// from and to files. No global state; nothing here prints, exits or opens files.
#pragma once

// One clear stop in place of a page of errors from what follows.
#if !defined(__cplusplus) || (__cplusplus < 202002L && (!defined(_MSVC_LANG) || _MSVC_LANG < 202002L))
#error "midi0.hpp needs C++20: compile with -std=c++20 (or /std:c++20); C programs include midi0.h"
#else

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Marks what the shared library exports; everything else in it is hidden.
#include <midi0.h> // MIDI0_API

namespace midi0 {

struct Error {
    std::string Message;
    // A refusal of the output as a whole, whose message names no file (a
    // merged track longer than its chunk can hold): a caller that writes to
    // a file names it first, as the command line's "write PATH: ..." does.
    bool AboutOutput = false;
};

// Either a value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() { return *std::get_if<0>(&state_); }
    const T& value() const { return *std::get_if<0>(&state_); }
    const Error& error() const { return *std::get_if<1>(&state_); }

private:
    std::variant<T, Error> state_;
};

// Success (no value) or an error.
using Status = std::optional<Error>;

enum class Adjustment { Plain, Max, Settings };

// How far a long conversion has got, for a progress display.
struct Progress {
    enum class Stage { Checking, Converting };
    Stage stage = Stage::Checking;
    // Checking counts the input's bytes checked, Converting the output's
    // events written. total is 0 when it is not known (an input read
    // through an InputReader without its expected size).
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct Options {
    Adjustment adjustment = Adjustment::Plain;
    std::string_view settings; // the text of a settings file, for Adjustment::Settings
    std::string_view keep;     // a --keep list ("karaoke,sysex"); empty keeps the default only
    // The most threads one conversion uses: 1 works on the calling thread
    // alone, 0 takes as many as the machine has CPUs. The bytes and messages
    // are the same with any number; a file too small to gain starts none.
    unsigned threads = 1;
    // Told how far the conversion has got, on the calling thread, during
    // read and write: at coarse points (about every hundredth of a step
    // whose total is known), never once per event. Empty: nobody is told.
    std::function<void(const Progress&)> progress;
    // The input's file name, when there is one: a name ending in ".kar" (any
    // case) counts the text events it drops among the words (Report).
    std::string_view inputName;
    // A file that the normal reading refuses is read again by the lenient
    // reading of --repair, which gets past the damage players get past; a
    // file the normal reading accepts converts to the same bytes either way.
    // Used by read; each kind of repair made is a line of Report::repairs.
    bool repair = false;
};

struct Report {
    std::size_t tracksMerged = 0;      // track chunks in the input
    std::uint64_t eventsKept = 0;      // input events written to the output
    std::uint64_t eventsDropped = 0;   // input events left out
    // Lyric events left out, and text events too when inputName ends in
    // ".kar". When not 0, the last warning says so: "warning: the words are
    // dropped (lyric or text events: N); --keep karaoke keeps them".
    std::uint64_t wordsDropped = 0;
    std::vector<std::string> warnings; // "warning: settings line 3: unknown key \"x\" ignored", ...
    // With Options::repair, one line for each kind of repair the lenient
    // reading made, in file order ("warning: repaired: 3 data bytes above
    // 127 read as 127 (the first in track 2 at byte 1234)"); empty when the
    // normal reading accepted the file. The command line logs them after the
    // settings' warnings and before the words warning.
    std::vector<std::string> repairs;
};

struct Converted {
    std::vector<std::uint8_t> output;
    Report report;
};

// The whole conversion in memory; errors carry the command line's messages.
// Every option is used, threads and progress included.
MIDI0_API Result<Converted> convert(std::span<const std::uint8_t> input, const Options& options);

// "1.0.0"
MIDI0_API const char* version();

// Checks a --keep list without converting anything.
MIDI0_API Status checkKeepList(std::string_view list);

// The three steps of convert, for callers that read and write as they go.
namespace detail {
struct Plan;
}

// A checked input and what will be done with it.
struct Conversion {
    std::shared_ptr<detail::Plan> plan;
    Report report;
};

// Fills into with up to into.size() bytes and gives how many came; 0 at the end of the input.
using InputReader = std::function<Result<std::size_t>(std::span<std::uint8_t> into)>;

// Reads and checks a whole file, asking read for bytes only as far as the
// check gets, so an endless or damaged input stops at its first fault.
// expectedSize (for a regular file, its size) sizes the buffer at once.
MIDI0_API Result<Conversion> read(const InputReader& read, std::size_t expectedSize = 0);
// Checks bytes that stay alive and unchanged until the conversion is written.
MIDI0_API Result<Conversion> read(std::span<const std::uint8_t> input);
// As the two above, on options.threads and telling options.progress; both
// hold for the whole conversion (its write included: the progress function
// is kept until then). The other options are adjust's.
MIDI0_API Result<Conversion> read(const InputReader& read, std::size_t expectedSize, const Options& options);
MIDI0_API Result<Conversion> read(std::span<const std::uint8_t> input, const Options& options);

// Chooses what is kept and the adjustment, once per conversion; a bad keep
// list, settings value or speed is an error that leaves the conversion as it
// was read, to be adjusted again. Warnings go to conversion.report.warnings:
// the settings file's, then the words dropped. The threads and progress
// options are read's, and not looked at here.
MIDI0_API Status adjust(Conversion& conversion, const Options& options);

struct Output {
    // Takes the next bytes of the output.
    std::function<Status(std::span<const std::uint8_t>)> write;
    // Optional: overwrites bytes already taken, at their offset from the start.
    // With it the track's length is filled in afterwards; without it the
    // output is encoded in memory first.
    std::function<Status(std::uint64_t offset, std::span<const std::uint8_t>)> rewrite;
};

// Writes the converted file, on the threads and telling the progress function
// given to read; the first failing write or rewrite is returned. A merged
// track longer than a track chunk's 32-bit length can say is refused, "the
// merged track is N bytes, more than the 4294967295 a track chunk can hold":
// output then took none of the track past that many bytes (without rewrite,
// none of it), and N is the whole track's length, counted to its end.
MIDI0_API Status write(const Conversion& conversion, const Output& output);

} // namespace midi0

#endif
