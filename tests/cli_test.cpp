// End-to-end: the built program in a scratch directory.
#include "support.h"

#include "cli/files.h"

#include <gtest/gtest.h>
#include <midi0.hpp>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

// A format-1 file: a tempo track with a name, a tempo and a time signature, and
// a note track written with running status.
Bytes twoTrackFile(std::uint16_t division)
{
    // Adding the deltas puts note 60 at tick 0, note 62 at 96, the note off and note 64 at 192,
    // and the last note event at 384: the two bytes 0x81 0x40 stand for 1 * 128 + 64 = 192. Note
    // 62 gets no note off, and the conversion does not add one.
    return cat({
    header(1, 2, division),
    trackChunk({0x00, 0xFF, 0x03, 0x04, 'P', 'i', 'a', 'n', // track name
                0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,   // tempo
                0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, // time signature
                0x00, 0xFF, 0x2F, 0x00}),
    trackChunk({0x00, 0x90, 0x3C, 0x28,   // note on, velocity 40
                0x60, 0x3E, 0x50,         // running status, velocity 80
                0x60, 0x80, 0x3C, 0x00,   // note off
                0x00, 0x90, 0x40, 0x64,   // velocity 100
                0x81, 0x40, 0x40, 0x00,   // note on velocity 0 as note off
                0x00, 0xFF, 0x2F, 0x00}),
    });
}
const Bytes TwoTrackFile = twoTrackFile(480);

// What midi0 makes of it: one track, tempo first, one end of track.
Bytes convertedTwoTrackFile(std::uint16_t division, Bytes velocities)
{
    // The name and the time signature are gone; the tempo, the notes and their deltas stay,
    // including the running status and the note on with velocity 0. velocities must hold at least
    // three values, as it is indexed without a check.
    return cat({header(0, 1, division),
                trackChunk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, //
                            0x00, 0x90, 0x3C, velocities[0],          //
                            0x60, 0x3E, velocities[1],                //
                            0x60, 0x80, 0x3C, 0x00,                   //
                            0x00, 0x90, 0x40, velocities[2],          //
                            0x81, 0x40, 0x40, 0x00,                   //
                            0x00, 0xFF, 0x2F, 0x00})});
}

// Placed in files before a run. Finding it unchanged afterwards shows that the file was neither
// emptied nor replaced.
const Bytes OldOutput = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};

// in and out are pasted exactly as given, so a path the program would quote must be passed in its
// quoted form.
std::string successLine(const std::string& in, const std::string& out)
{
    return "Processed file " + in + " and saved it to " + out + "\n";
}

const std::string UnknownMaxx = R"(warning: unknown option "--maxx" ignored (options: --max, --metadata FILE))";
const std::string MetadataWithoutFile = "warning: --metadata needs a settings file; nothing adjusted";

// quoted is the list as the program prints it: each argument in double quotes, already escaped,
// with a space between them.
std::string FurtherIgnored(const std::string& quoted)
{
    return "warning: further arguments ignored: " + quoted;
}

// Gives each test a scratch directory of its own with a convertible in.mid. The tests pass
// Dir.Path to the run as its working directory, which is why bare names such as in.mid work and
// appear unchanged in the messages.
struct CliTest : testing::Test {
    ScratchDir Dir;
    fs::path In = Dir / "in.mid";
    fs::path Out = Dir / "out.mid";
    void SetUp() override { writeFile(In, TwoTrackFile); }

    // A successful run has status 0, the success line alone on standard output and the given
    // warnings as log lines on standard error. The output file is not looked at here; the caller
    // compares it.
    void expectSuccess(const RunResult& run, const std::string& in, const std::string& out,
                       const std::vector<std::string>& warnings = {})
    {
        EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
        EXPECT_EQ(run.Stdout, successLine(in, out));
        EXPECT_TRUE(isLogLines(run.Stderr, warnings)) << run.Stderr;
    }
    // A failure means status 1, nothing on standard output and the message as a log line on
    // standard error. Whether the output file was left alone is for the caller to check.
    void expectFailure(const RunResult& run, const std::string& message)
    {
        EXPECT_EQ(run.ExitStatus, 1);
        EXPECT_EQ(run.Stdout, "");
        EXPECT_TRUE(isLogLine(run.Stderr, message)) << run.Stderr;
    }
};

TEST_F(CliTest, ConvertsToOneTrackAndReportsIt)
{
    const RunResult run = runMidi0({"in.mid", "out.mid"}, Dir.Path);
    expectSuccess(run, "in.mid", "out.mid");
    EXPECT_EQ(readFile(Out), convertedTwoTrackFile(480, {40, 80, 100}));
}

TEST_F(CliTest, CreatesTheOutputWithMode0664BeforeTheUmask)
{
    // Made as a temporary file first, which must end with the mode that
    // creating the output directly gives.
    const struct {
        mode_t Umask;
        mode_t Mode;
    } cases[] = {{0, 0664}, {022, 0644}, {027, 0640}, {077, 0600}};
    for (const auto& c : cases) {
        // Removed first, since the mode is worked out when a file is created: 0664 without the
        // bits of umask 027 is 0640. An existing file could bring its old mode along.
        fs::remove(Out);
        // The umask belongs to the whole process and is inherited by the program started here. It
        // is put back right after the run, before an ASSERT can leave the test.
        const mode_t old = umask(c.Umask);
        const RunResult run = runMidi0({"in.mid", "out.mid"}, Dir.Path);
        umask(old);
        ASSERT_EQ(run.ExitStatus, 0);
        struct stat info {};
        ASSERT_EQ(stat(Out.c_str(), &info), 0);
        // The mask removes the file type bits and keeps the permission bits along with
        // set-user-ID, set-group-ID and sticky, which must be clear.
        EXPECT_EQ(info.st_mode & 07777, c.Mode) << std::oct << c.Umask;
    }
}

TEST_F(CliTest, TruncatesALongerExistingOutput)
{
    writeFile(Out, Bytes(10000, 0xAA));
    ASSERT_EQ(runMidi0({"in.mid", "out.mid"}, Dir.Path).ExitStatus, 0);
    EXPECT_EQ(readFile(Out), convertedTwoTrackFile(480, {40, 80, 100}));
}

TEST_F(CliTest, ChoosesTheAdjustmentFromArgumentThreeOnly)
{
    // Present so that a --metadata honoured in a later position would show: the division would
    // double from 480 to 960.
    writeFile(Dir / "speed.txt", std::string("speed=2\n"));
    struct Case {
        std::vector<std::string> Extra;
        Bytes Expected;
        std::vector<std::string> Warnings;
    };
    const Bytes unchanged = convertedTwoTrackFile(480, {40, 80, 100});
    // With --max the loudest velocity, 100, becomes 127 and the others grow by the same factor,
    // rounded down: 40 * 127 / 100 = 50.8 gives 50, and 80 gives 101. Option names are
    // case-sensitive, and an unknown one still uses up the adjustment's place, so words after it
    // are reported as further arguments.
    const Case cases[] = {
        {{"--max"}, convertedTwoTrackFile(480, {50, 101, 127}), {}},
        {{"--max", "ignored.txt"}, convertedTwoTrackFile(480, {50, 101, 127}), {FurtherIgnored(R"("ignored.txt")")}},
        {{"--max", "--metadata", "speed.txt"}, convertedTwoTrackFile(480, {50, 101, 127}),
         {FurtherIgnored(R"("--metadata" "speed.txt")")}},
        {{"--MAX"}, unchanged, {R"(warning: unknown option "--MAX" ignored (options: --max, --metadata FILE))"}},
        {{"--maxx"}, unchanged, {UnknownMaxx}},
        {{"--metadata"}, unchanged, {MetadataWithoutFile}},
        {{"--Metadata", "speed.txt"}, unchanged,
         {R"(warning: unknown option "--Metadata" ignored (options: --max, --metadata FILE))",
          FurtherIgnored(R"("speed.txt")")}},
        {{"--metadata", "speed.txt", "--max"}, convertedTwoTrackFile(960, {40, 80, 100}), {FurtherIgnored(R"("--max")")}},
        {{"--maxx", "-", "", "a\tb"}, unchanged, {UnknownMaxx, FurtherIgnored(R"("-" "" "a\tb")")}},
        // A misplaced --keep (with its list) or --repair has its own warning.
        {{"--max", "--keep", "all", "x", "--repair", "y"}, convertedTwoTrackFile(480, {50, 101, 127}),
         {FurtherIgnored(R"("x" "y")"), "warning: --keep must come right after the two file names; ignored",
          "warning: --repair must come right after the two file names; ignored"}},
        {{"extra"}, unchanged, {R"(warning: unknown option "extra" ignored (options: --max, --metadata FILE))"}},
        {{"\x1b]0;x\a"}, unchanged,
         {R"(warning: unknown option "\x1b]0;x\x07" ignored (options: --max, --metadata FILE))"}},
        {{""}, unchanged, {R"(warning: unknown option "" ignored (options: --max, --metadata FILE))"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.mid", "out.mid"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        const RunResult run = runMidi0(args, Dir.Path);
        expectSuccess(run, "in.mid", "out.mid", c.Warnings);
        EXPECT_EQ(readFile(Out), c.Expected) << c.Extra[0];
    }
}

TEST_F(CliTest, AppliesASettingsFileAndWarnsAboutUnknownKeysBeforeTheSuccessLine)
{
    struct Case {
        const char* Name;
        std::string Settings;
        Bytes Expected;
        std::vector<std::string> Warnings;
    };
    // In the first case volume and channel volume multiply, 0.5 * 2 = 1, so the velocities stay
    // while 480 * 1.5 makes 720. Line numbers count blank lines too. A # does not shield a line
    // that has an equals sign: "# speed=3" is an unknown key. The byte-order mark is dropped at
    // the very start of the settings; elsewhere it becomes part of the key.
    const Case cases[] = {
        {"CR LF, a comment", "speed = 1.5\r\nvolume=0.5\nchannelVolume0 = 2\n# no sign\n",
         convertedTwoTrackFile(720, {40, 80, 100}), {}},
        {"a byte-order mark at the start", "\xEF\xBB\xBFspeed=2\r\n", convertedTwoTrackFile(960, {40, 80, 100}), {}},
        {"a byte-order mark elsewhere", "volume=0.5\n\xEF\xBB\xBFspeed=2\n", convertedTwoTrackFile(480, {20, 40, 50}),
         {"warning: settings line 2: unknown key \"\xEF\xBB\xBFspeed\" ignored"}},
        {"unknown keys in line order, escaped", "Volume=2\n\nspeed=2\n# speed=3\n\x1b[2J=1\r\n = \nchannelVolume16=0\n",
         convertedTwoTrackFile(960, {40, 80, 100}),
         {R"(warning: settings line 1: unknown key "Volume" ignored)",
          R"(warning: settings line 4: unknown key "# speed" ignored)",
          R"(warning: settings line 5: unknown key "\x1b[2J" ignored)",
          R"(warning: settings line 6: unknown key "" ignored)",
          R"(warning: settings line 7: unknown key "channelVolume16" ignored)"}},
        // A line without "=" that starts with a key is a setting mistyped; any other is a comment.
        {"lines without \"=\"", "speed: 2\n# volume is loud\n\t volume 0.5 \r\nVolume 2\ntempo=2\nchannelVolume9\n\nloud\n",
         convertedTwoTrackFile(480, {40, 80, 100}),
         {R"(warning: settings line 1: "speed: 2" has no "="; ignored)",
          R"(warning: settings line 3: "volume 0.5" has no "="; ignored)",
          R"(warning: settings line 5: unknown key "tempo" ignored)",
          R"(warning: settings line 6: "channelVolume9" has no "="; ignored)"}},
    };
    for (const Case& c : cases) {
        writeFile(Dir / "settings.txt", c.Settings);
        SCOPED_TRACE(c.Name);
        expectSuccess(runMidi0({"in.mid", "out.mid", "--metadata", "settings.txt"}, Dir.Path), "in.mid", "out.mid",
                      c.Warnings);
        EXPECT_EQ(readFile(Out), c.Expected);
    }
    // With the success line on standard error as well, the warnings come first.
    writeFile(Dir / "settings.txt", std::string("tempo=2\n"));
    // With - as the output the MIDI data takes standard output, here captured.mid, and the success
    // line moves to standard error.
    const int out = openForCapture(Dir / "captured.mid");
    const RunResult run = runMidi0WithStreams({"in.mid", "-", "--metadata", "settings.txt"}, openDevNull(), out, Dir.Path);
    ::close(out);
    EXPECT_EQ(run.ExitStatus, 0);
    const std::string warning = R"(warning: settings line 1: unknown key "tempo" ignored)";
    // The newline in front of the success line proves that the warning's line was finished first.
    // The next check cuts the success line off the end and expects a single log line in what
    // remains.
    EXPECT_TRUE(run.Stderr.ends_with("\n" + successLine("in.mid", "-"))) << run.Stderr;
    EXPECT_TRUE(isLogLine(run.Stderr.substr(0, run.Stderr.size() - successLine("in.mid", "-").size()), warning))
        << run.Stderr;
}

TEST_F(CliTest, ASpeedScalesTheDivisionOrIsRefused)
{
    struct Case {
        std::uint16_t Division;
        std::string Settings;
        // Read only when Message is empty. A 0 there is a real division: a speed of 1 leaves it as
        // it is, while a speed of 2 is refused.
        std::uint16_t Expected;
        std::string Message; // the refusal, or "" for Expected
    };
    // Up to 0x7FFF the division counts ticks per quarter note: 192 * 200 = 38400 is too large and
    // 480 * 0.001 = 0.48 too small. With the top bit set, the low byte counts ticks per frame,
    // 0x28 = 40, and is scaled alone: 40 * 6.375 = 255 fits, 40 * 6.4 = 256 does not, and 40 *
    // 0.025 = 1 fits.
    const Case cases[] = {
        {192, "speed=2", 384, ""},
        {192, "speed = 200 \r\n", 0, R"(speed "200" scales 192 ticks per quarter note outside 1 to 32767)"},
        {480, "speed=0.001", 0, R"(speed "0.001" scales 480 ticks per quarter note outside 1 to 32767)"},
        {480, "speed=-1", 0, R"(speed "-1" scales 480 ticks per quarter note outside 1 to 32767)"},
        {1, "speed=32767", 32767, ""},
        {1, "speed=32768", 0, R"(speed "32768" scales 1 ticks per quarter note outside 1 to 32767)"},
        {0, "speed=1", 0, ""},
        {0, "volume=1", 0, ""},
        {0, "speed=2", 0, R"(speed "2" scales 0 ticks per quarter note outside 1 to 32767)"},
        // Frames: 25 a second (0xE7), 40 ticks each; the frame rate stays.
        {0xE728, "speed=2", 0xE750, ""},
        {0xE728, "speed=6.375", 0xE7FF, ""},
        {0xE728, "speed=0.025", 0xE701, ""},
        {0xE728, "speed=6.4", 0, R"(speed "6.4" scales 40 ticks per frame outside 1 to 255)"},
        {0xE728, "speed=0.02", 0, R"(speed "0.02" scales 40 ticks per frame outside 1 to 255)"},
        {0xE700, "speed=1.0", 0xE700, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Division) + " with " + c.Settings);
        writeFile(In, twoTrackFile(c.Division));
        writeFile(Dir / "speed.txt", c.Settings);
        // A file left from the case before would hide that a refused run creates nothing.
        fs::remove(Out);
        const RunResult run = runMidi0({"in.mid", "out.mid", "--metadata", "speed.txt"}, Dir.Path);
        if (c.Message.empty()) {
            expectSuccess(run, "in.mid", "out.mid");
            EXPECT_EQ(readFile(Out), convertedTwoTrackFile(c.Expected, {40, 80, 100}));
        } else {
            expectFailure(run, c.Message);
            EXPECT_FALSE(fs::exists(Out));
        }
    }
}

TEST_F(CliTest, HelpAndVersionAsTheFirstArgument)
{
    const RunResult help = runMidi0({"--help"}, Dir.Path);
    EXPECT_EQ(help.ExitStatus, 0);
    EXPECT_EQ(help.Stderr, "");
    EXPECT_TRUE(help.Stdout.starts_with("Usage: midi0 INPUT.mid OUTPUT.mid [--repair] [--keep LIST]\n"
                                            "                                  [--max | --metadata SETTINGS]\n"))
        << help.Stdout;
    for (const char* part : {"\n  --keep LIST ", "\n  --max ", "\n  --metadata SETTINGS ", "\n  -h, --help ",
                             "\n  -V, --version ", "\n  volume ", "\n  speed ", "channelVolume0 ... channelVolume15",
                             "\nExamples:\n", "--keep karaoke",
                             "\"-\"", "man midi0\n"})
        EXPECT_NE(help.Stdout.find(part), std::string::npos) << part;
    // Lines of at most 79 characters fit an 80-column terminal without wrapping.
    std::istringstream lines(help.Stdout);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;

    const std::string version = std::string("midi0 ") + midi0::version() + "\n";
    // The first argument alone decides: whatever follows is ignored without a warning, and file
    // names given after it are not converted, which the check for Out below confirms.
    const std::vector<std::vector<std::string>> runs = {
        {"-h"}, {"--help", "in.mid", "out.mid"}, {"-h", "--max"}, {"--version"}, {"-V"}, {"-V", "in.mid", "out.mid"}};
    for (const auto& args : runs) {
        const RunResult run = runMidi0(args, Dir.Path);
        EXPECT_EQ(run.ExitStatus, 0) << args[0];
        EXPECT_EQ(run.Stdout, args[0].ends_with("h") || args[0].ends_with("help") ? help.Stdout : version) << args[0];
        EXPECT_EQ(run.Stderr, "") << args[0];
    }
    EXPECT_FALSE(fs::exists(Out));
    // Adjacent string literals are joined, so the macro must expand to a literal. The version
    // reported by the library has to match it.
    EXPECT_EQ(version, "midi0 " MIDI0_PROJECT_VERSION "\n");

    // Anywhere else they are file names or an unknown option.
    writeFile(Dir / "--help", TwoTrackFile);
    // The ./ in front keeps the name from being taken as the option, so the file called --help is
    // converted.
    expectSuccess(runMidi0({"./--help", "out.mid"}, Dir.Path), "./--help", "out.mid");
    expectSuccess(runMidi0({"in.mid", "out.mid", "--version"}, Dir.Path), "in.mid", "out.mid",
                  {R"(warning: unknown option "--version" ignored (options: --max, --metadata FILE))"});
    // A lone - is a file name, not an option, so the run ends for want of a second name.
    expectFailure(runMidi0WithArgv0("midi0", {"-"}, Dir.Path), "Usage: midi0 input.mid output.mid\n");
}

// AppendedFile is opened with O_APPEND and keeps what the file holds, while File is emptied at
// opening, as the shell does for >> and >.
enum class StandardOutput { File, AppendedFile, Pipe };

// Standard output as a file in Dir (or a pipe), and what arrived there.
struct Captured {
    int Fd = -1;
    // take() tells a pipe from a file by this: it remains -1 for a file.
    int PipeEnd = -1; // the reading end of a pipe
    fs::path Path;

    // Opening happens before the program starts, as with a shell's redirection, so with File an
    // existing file is already empty when the run begins. Close-on-exec keeps the program from
    // inheriting these descriptors besides the one it gets as its standard output.
    Captured(StandardOutput kind, const fs::path& path) : Path(path)
    {
        if (kind == StandardOutput::Pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) == 0)
                PipeEnd = ends[0], Fd = ends[1];
        } else {
            Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (kind == StandardOutput::AppendedFile ? O_APPEND : O_TRUNC), 0600);
        }
    }
    // Closes the writing end and gives what was written.
    Bytes take()
    {
        ::close(Fd);
        // The writing end has to be closed by now: reading a pipe reaches its end once no writer
        // is left. take() is good for one call, as it closes the descriptors. A pipe is read only
        // after the run has finished, so the output must fit into the pipe's buffer, as the few
        // dozen bytes here do.
        if (PipeEnd < 0)
            return readFile(Path);
        Bytes bytes;
        std::uint8_t block[4096];
        for (ssize_t n; (n = ::read(PipeEnd, block, sizeof block)) > 0;)
            bytes.insert(bytes.end(), block, block + n);
        ::close(PipeEnd);
        return bytes;
    }
};

TEST_F(CliTest, DashAndStandardOutputKeepTheSuccessLineOutOfTheData)
{
    const Bytes converted = convertedTwoTrackFile(480, {40, 80, 100});
    struct Case {
        std::vector<std::string> Args;
        bool InputOnStandardInput;
        StandardOutput Kind;
        const char* StandardOutputFile; // in Dir
        Bytes Expected;                 // in StandardOutputFile (or the pipe)
        // False when standard output is a separate file: the success line then goes there and
        // Expected is not read.
        bool LineOnStandardError;
    };
    // What counts is whether the output ends up in standard output, not how it is named: -,
    // /dev/stdout, /dev/fd/1 and a path to the file that standard output is redirected to all move
    // the success line to standard error.
    const Case cases[] = {
        {{"in.mid", "-"}, false, StandardOutput::File, "captured.mid", converted, true},
        {{"in.mid", "/dev/stdout"}, false, StandardOutput::File, "captured.mid", converted, true},
        {{"in.mid", "/dev/fd/1"}, false, StandardOutput::File, "captured.mid", converted, true},
        // midi0 in.mid out.mid > out.mid
        {{"in.mid", "out.mid"}, false, StandardOutput::File, "out.mid", converted, true},
        {{"in.mid", "./out.mid"}, false, StandardOutput::File, "out.mid", converted, true},
        {{"in.mid", "-"}, false, StandardOutput::Pipe, "", converted, true},
        {{"-", "/dev/stdout"}, true, StandardOutput::Pipe, "", converted, true},
        {{"-", "-"}, true, StandardOutput::File, "captured.mid", converted, true},
        // >> captured.mid: the output goes after what is there.
        {{"in.mid", "-"}, false, StandardOutput::AppendedFile, "captured.mid", cat({OldOutput, converted}), true},
        // Standard output elsewhere: the line stays there.
        {{"-", "out.mid"}, true, StandardOutput::File, "captured.mid", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1] + " > " + c.StandardOutputFile);
        writeFile(Dir / "captured.mid", OldOutput);
        // out.mid is removed before Captured opens it: removing it afterwards would leave the
        // program's standard output on a file that no longer has a name.
        fs::remove(Out);
        Captured standardOutput(c.Kind, Dir / c.StandardOutputFile);
        // Cases that name an input file get /dev/null as standard input, so reading from the wrong
        // source would give an empty file.
        const int in = c.InputOnStandardInput ? ::open(In.c_str(), O_RDONLY | O_CLOEXEC) : openDevNull();
        const RunResult run = runMidi0WithStreams(c.Args, in, standardOutput.Fd, Dir.Path);
        ::close(in);
        const Bytes arrived = standardOutput.take();
        const std::string line = successLine(c.Args[0], c.Args[1]);
        EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
        EXPECT_EQ(run.Stderr, c.LineOnStandardError ? line : "");
        if (c.LineOnStandardError) {
            EXPECT_EQ(arrived, c.Expected);
        } else {
            EXPECT_EQ(arrived, Bytes(line.begin(), line.end()));
            EXPECT_EQ(readFile(Out), converted);
        }
    }
}

TEST_F(CliTest, StandardInputFromAPipe)
{
    // The pipe is filled and its writing end closed before the program starts, so the program
    // finds the whole file and then the end of input. An open writing end would leave it waiting.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Small enough to wait in the pipe whole.
    ASSERT_EQ(::write(ends[1], TwoTrackFile.data(), TwoTrackFile.size()), static_cast<ssize_t>(TwoTrackFile.size()));
    ::close(ends[1]);
    const int out = openForCapture(Dir / "stdout.txt");
    const RunResult run = runMidi0WithStreams({"-", "out.mid"}, ends[0], out, Dir.Path);
    ::close(ends[0]);
    ::close(out);
    EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
    EXPECT_EQ(readFile(Out), convertedTwoTrackFile(480, {40, 80, 100}));
    const std::string line = successLine("-", "out.mid");
    EXPECT_EQ(readFile(Dir / "stdout.txt"), Bytes(line.begin(), line.end()));

    // An empty standard input is an empty file, and "-" the path in the message.
    const RunResult empty = runMidi0({"-", "out.mid"}, Dir.Path);
    expectFailure(empty, "EOF");
}

TEST_F(CliTest, FailuresLeaveTheOutputUntouched)
{
    fs::create_directory(Dir / "folder");
    writeFile(Dir / "bad.mid", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 7});
    writeFile(Dir / "bad-settings.txt", std::string("speed=1\nVolume=2\nvolume=loud\n"));
    writeFile(Dir / "bad-speed.txt", std::string("tempo=2\nspeed=200\n"));
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    const Case cases[] = {
        {{"missing.mid", "out.mid"}, "open missing.mid: no such file or directory"},
        {{"folder", "out.mid"}, "read folder: is a directory"},
        {{"bad.mid", "out.mid"}, "Invalid midi header length 7"},
        {{"in.mid", "out.mid", "--metadata", "nothing.txt"}, "open nothing.txt: no such file or directory"},
        {{"in.mid", "out.mid", "--metadata", "folder"}, "read folder: is a directory"},
        {{"in.mid", "out.mid", "--metadata", "bad-settings.txt"}, R"(parseFloat: parsing "loud": invalid syntax)"},
        // A failed run prints its one fatal line and none of the warnings it would have.
        {{"in.mid", "out.mid", "--metadata", "bad-speed.txt"},
         R"(speed "200" scales 480 ticks per quarter note outside 1 to 32767)"},
        {{"missing.mid", "out.mid", "--maxx"}, "open missing.mid: no such file or directory"},
        {{"bad.mid", "out.mid", "--metadata"}, "Invalid midi header length 7"},
    };
    for (const Case& c : cases) {
        // Neither emptied when it exists, nor created when it does not.
        writeFile(Out, OldOutput);
        // Each failure runs twice, once over an existing output and once without one, because
        // emptying a file and creating one can't both be seen in a single run.
        expectFailure(runMidi0(c.Args, Dir.Path), c.Message);
        EXPECT_EQ(readFile(Out), OldOutput) << c.Message;
        fs::remove(Out);
        expectFailure(runMidi0(c.Args, Dir.Path), c.Message);
        EXPECT_FALSE(fs::exists(Out)) << c.Message;
    }
}

TEST_F(CliTest, OutputFailuresNameTheOutput)
{
    expectFailure(runMidi0({"in.mid", "no/such/dir/out.mid"}, Dir.Path),
                  "open no/such/dir/out.mid: no such file or directory");
    // /dev/full can be opened but fails each write for lack of space, hence a message that starts
    // with "write" where the missing directory's starts with "open".
    expectFailure(runMidi0({"in.mid", "/dev/full"}, Dir.Path), "write /dev/full: no space left on device");
}

TEST_F(CliTest, UsageNamesTheProgramAsStarted)
{
    const std::vector<std::vector<std::string>> tooFew = {{}, {"in.mid"}};
    for (const auto& args : tooFew) {
        const RunResult run = runMidi0WithArgv0("my-midi0", args, Dir.Path);
        expectFailure(run, "Usage: my-midi0 input.mid output.mid\n");
    }
}

// The names in dir, to tell that a run created, removed or renamed nothing.
std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

const std::string OneFilePerRun = " after the two file names; midi0 converts one file per run";

TEST_F(CliTest, AStrayFileNameOrAnOptionInAFilesPlaceStopsTheRunBeforeAnythingIsOpened)
{
    writeFile(Out, OldOutput);
    writeFile(Dir / "c.mid", OldOutput);
    // A word in the adjustment's place is taken for a stray file name only if something of that
    // name exists, so this file must be there for the escaped message to appear.
    writeFile(Dir / "c\x1b[m.mid", OldOutput);
    fs::create_directory(Dir / "folder");
    // The link's target does not exist, yet the link itself counts as a file of that name.
    fs::create_symlink("nowhere.mid", Dir / "dangling.mid");
    writeFile(Dir / "settings.txt", std::string("speed=2\n"));
    // Taken once the setup is complete and compared after each case: a file created, removed or
    // renamed by a run would change the list.
    const std::vector<std::string> before = namesIn(Dir.Path);
    const std::string keepChoices = "lyrics, text, karaoke, markers, signatures, names, sysex, end, all";
    auto optionIn = [](const std::string& option, const std::string& place) {
        return "option \"" + option + "\" in place of the " + place +
               " file; options come after the two file names (a file of that name: ./" + option + ")";
    };
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    // Several cases contain two mistakes and show which is reported: --keep in the output's place
    // wins over its bogus list, and the bogus list wins over the stray c.mid. missing.mid is not
    // reported because the arguments are checked before the input is opened.
    const Case cases[] = {
        // midi0 *.mid in a folder of in.mid, out.mid and c.mid.
        {{"in.mid", "out.mid", "c.mid"}, "unexpected file name \"c.mid\"" + OneFilePerRun},
        {{"in.mid", "out.mid", "folder"}, "unexpected file name \"folder\"" + OneFilePerRun},
        {{"in.mid", "out.mid", "dangling.mid"}, "unexpected file name \"dangling.mid\"" + OneFilePerRun},
        {{"in.mid", "out.mid", "--keep", "karaoke", "c.mid", "--max"}, "unexpected file name \"c.mid\"" + OneFilePerRun},
        {{"in.mid", "out.mid", "c\x1b[m.mid"}, R"(unexpected file name "c\x1b[m.mid")" + OneFilePerRun},
        // Before the input is opened.
        {{"missing.mid", "out.mid", "c.mid"}, "unexpected file name \"c.mid\"" + OneFilePerRun},
        {{"in.mid", "--max", "out.mid"}, optionIn("--max", "output")},
        {{"in.mid", "-V"}, optionIn("-V", "output")},
        {{"in.mid", "--help", "--max"}, optionIn("--help", "output")},
        {{"--max", "in.mid", "out.mid"}, optionIn("--max", "input")},
        {{"--metadata", "settings.txt", "out.mid"}, optionIn("--metadata", "input")},
        // In order: the input's place, the output's, the --keep list, the adjustment's place.
        {{"--keep", "--max", "c.mid"}, optionIn("--keep", "input")},
        {{"in.mid", "--keep", "bogus", "c.mid"}, optionIn("--keep", "output")},
        {{"in.mid", "out.mid", "--keep", "bogus", "c.mid"}, "unknown --keep item \"bogus\"; choose from " + keepChoices},
        {{"in.mid", "out.mid", "--keep"}, "--keep needs a list: " + keepChoices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        expectFailure(runMidi0(c.Args, Dir.Path), c.Message);
        EXPECT_EQ(namesIn(Dir.Path), before);
        EXPECT_EQ(readFile(Out), OldOutput);
        EXPECT_EQ(readFile(Dir / "c.mid"), OldOutput);
    }

    // A word that names nothing is an unknown option, and what follows the
    // adjustment stays ignored.
    const Bytes converted = convertedTwoTrackFile(480, {40, 80, 100});
    const struct {
        std::vector<std::string> Args;
        Bytes Expected;
        std::vector<std::string> Warnings;
    } going[] = {
        {{"in.mid", "out.mid", "nothing.mid"}, converted,
         {R"(warning: unknown option "nothing.mid" ignored (options: --max, --metadata FILE))"}},
        {{"in.mid", "out.mid", "--max", "c.mid"}, convertedTwoTrackFile(480, {50, 101, 127}),
         {FurtherIgnored(R"("c.mid")")}},
        {{"in.mid", "out.mid", "--metadata", "settings.txt", "c.mid"}, convertedTwoTrackFile(960, {40, 80, 100}),
         {FurtherIgnored(R"("c.mid")")}},
        {{"in.mid", "out.mid", "-c.mid"}, converted,
         {R"(warning: unknown option "-c.mid" ignored (options: --max, --metadata FILE))"}},
    };
    // This file exists, but a word that starts with a dash is treated as an option all the same.
    writeFile(Dir / "-c.mid", OldOutput);
    for (const auto& c : going) {
        SCOPED_TRACE(c.Args[2]);
        expectSuccess(runMidi0(c.Args, Dir.Path), "in.mid", "out.mid", c.Warnings);
        EXPECT_EQ(readFile(Out), c.Expected);
        EXPECT_EQ(readFile(Dir / "c.mid"), OldOutput);
    }
}

TEST_F(CliTest, PathsWithControlCharactersAreQuotedWhereverTheyAreNamed)
{
    for (const char* name : {"a\x1b[31mb.mid", "back\\slash \"quoted\" \xC3\xA9t\xC3\xA9.mid", "bad\xFF.mid"})
        writeFile(Dir / name, TwoTrackFile);
    struct Case {
        std::vector<std::string> Args;
        std::string Line;    // the success line, or "" for a failure
        std::string Message; // the failure
    };
    // A control character, 0x7F included, is what triggers the quoting. Backslashes, double quotes
    // and bytes above 0x7F leave a path as it is, but inside a quoted path a byte such as 0xFF is
    // escaped as well.
    const Case cases[] = {
        {{"a\x1b[31mb.mid", "out.mid"}, R"(Processed file "a\x1b[31mb.mid" and saved it to out.mid)", ""},
        {{"in.mid", "o\tut.mid"}, R"(Processed file in.mid and saved it to "o\tut.mid")", ""},
        // Every other path exactly as given.
        {{"back\\slash \"quoted\" \xC3\xA9t\xC3\xA9.mid", "bad\xFF.mid"},
         "Processed file back\\slash \"quoted\" \xC3\xA9t\xC3\xA9.mid and saved it to bad\xFF.mid", ""},
        {{"mis\nsing.mid", "out.mid"}, "", R"(open "mis\nsing.mid": no such file or directory)"},
        // Once quoted, whatever else cannot be shown is escaped too.
        {{"x\x7F\xFF.mid", "out.mid"}, "", R"(open "x\x7f\xff.mid": no such file or directory)"},
        {{"in.mid", "out.mid", "--metadata", "s\x01.txt"}, "", R"(open "s\x01.txt": no such file or directory)"},
        {{"in.mid", "no\rdir/out.mid"}, "", R"(open "no\rdir/out.mid": no such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line + c.Message);
        const RunResult run = runMidi0(c.Args, Dir.Path);
        if (c.Line.empty()) {
            expectFailure(run, c.Message);
        } else {
            EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
            EXPECT_EQ(run.Stdout, c.Line + "\n");
        }
    }
    expectFailure(runMidi0WithArgv0("mid\x1bi0", {"in.mid"}, Dir.Path), "Usage: \"mid\\x1bi0\" input.mid output.mid\n");
}

// A pseudo-terminal: what the program sees as its terminal, and the end that
// reads what reached it.
struct PseudoTerminal {
    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    // On failure the constructor returns early and Slave stays -1, which the test checks. grantpt
    // and unlockpt have to come before the slave is opened, and O_NOCTTY keeps the terminal from
    // becoming the test process's controlling terminal. The master is made non-blocking for
    // received().
    PseudoTerminal()
    {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0)
            return;
        // ptsname returns a buffer that a later call may overwrite, so the name is copied.
        SlavePath = ::ptsname(Master);
        Slave = ::open(SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::fcntl(Master, F_SETFL, O_NONBLOCK);
    }
    ~PseudoTerminal()
    {
        ::close(Slave);
        ::close(Master);
    }
    // A copy would close the same two descriptors a second time.
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    // Whatever the terminal was sent.
    std::string received() const
    {
        std::string text;
        char block[4096];
        // Ends when nothing is waiting: the master does not block, so read then fails instead of
        // waiting for more. What was read is gone from the terminal, so a call gives just what
        // arrived since the one before.
        for (ssize_t n; (n = ::read(Master, block, sizeof block)) > 0;)
            text.append(block, static_cast<std::size_t>(n));
        return text;
    }
};

TEST_F(CliTest, RefusesToWriteMidiDataToATerminalBeforeReadingTheInput)
{
    const PseudoTerminal terminal;
    ASSERT_GE(terminal.Slave, 0) << std::strerror(errno);
    const std::string refusal =
        "refusing to write MIDI data to a terminal; redirect standard output or name an output file";
    struct Case {
        std::vector<std::string> Args;
        bool StandardOutputIsTheTerminal;
        bool Refused;
    };
    // The refusal depends on where the data would go, not on standard output alone: naming the
    // terminal's own device is refused while standard output is a file, and out.mid is accepted
    // while standard output is the terminal. The refusal also comes before missing.mid is looked
    // for.
    const Case cases[] = {
        {{"in.mid", "-"}, true, true},
        {{"-", "-"}, true, true},
        {{"missing.mid", "-"}, true, true},
        {{"in.mid", "/dev/stdout"}, true, true},
        {{"in.mid", terminal.SlavePath}, false, true},
        // Other character devices take the data.
        {{"in.mid", "/dev/null"}, true, false},
        {{"in.mid", "out.mid"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[0] + " " + c.Args[1]);
        // Standard input is a pipe holding a file: a refused run reads none of it.
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(::write(ends[1], TwoTrackFile.data(), TwoTrackFile.size()),
                  static_cast<ssize_t>(TwoTrackFile.size()));
        ::close(ends[1]);
        const int file = openForCapture(Dir / "stdout.txt");
        const RunResult run =
            runMidi0WithStreams(c.Args, ends[0], c.StandardOutputIsTheTerminal ? terminal.Slave : file, Dir.Path);
        ::close(file);
        std::uint8_t left[4096];
        // With the writing end closed, read returns what is left instead of blocking: the complete
        // file after a refused run, which must not have consumed a byte.
        const ssize_t unread = ::read(ends[0], left, sizeof left);
        ::close(ends[0]);
        const std::string shown = terminal.received();
        if (c.Refused) {
            expectFailure(run, refusal);
            EXPECT_EQ(shown, "");
            EXPECT_EQ(unread, static_cast<ssize_t>(TwoTrackFile.size()));
        } else {
            EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
            // The terminal turns the newline into carriage return and line feed on output.
            EXPECT_EQ(shown, "Processed file in.mid and saved it to " + c.Args[1] + "\r\n");
        }
        EXPECT_TRUE(readFile(Dir / "stdout.txt").empty());
    }
}

// A file with words: lyric events and text events beside its notes.
Bytes fileWithWords(unsigned lyrics, unsigned texts)
{
    TrackModel words;
    for (unsigned i = 0; i < lyrics; ++i)
        words.push_back(metaEvent(i * 10, MetaLyric, {'l', 'a'}));
    for (unsigned i = 0; i < texts; ++i)
        words.push_back(metaEvent(i * 10 + 5, MetaText, {'t'}));
    // Lyrics lie at 0, 10, 20 and texts at 5, 15, 25, so the two runs of events have to be put in
    // time order before they are encoded as deltas, which cannot be negative. With up to ten of
    // each, the end at 100 stays last.
    std::stable_sort(words.begin(), words.end(),
                     [](const OwnedEvent& a, const OwnedEvent& b) { return a.AbsoluteTime < b.AbsoluteTime; });
    words.push_back(endOfTrack(100));
    const TrackModel notes = {channelEvent(0, MidiOn, 0, 60, 100), channelEvent(50, MidiOff, 0, 60, 0),
                              endOfTrack(100)};
    return encodeFile({1, 96, {words, notes}});
}

std::string wordsDropped(int count)
{
    return "warning: the words are dropped (lyric or text events: " + std::to_string(count) +
           "); --keep karaoke keeps them";
}

TEST_F(CliTest, WarnsOnceAfterEveryOtherWarningWhenTheWordsAreDropped)
{
    writeFile(Dir / "settings.txt", std::string("tempo=2\nvolume=1\nkey=C\n"));
    // Two lyrics and three texts: the different counts let the warning's number tell which kinds
    // were dropped, 5 for both, 2 for lyrics and 3 for texts.
    const Bytes lyricsAndTexts = fileWithWords(2, 3);
    struct Case {
        const char* Name;
        Bytes Input;
        std::vector<std::string> Extra;
        std::vector<std::string> Warnings;
    };
    // The ending .kar decides whether texts count as words, and it has to be the last one:
    // song.kar.mid counts only its lyrics. Kinds named by --keep leave the count, so keeping the
    // lyrics of song.kar leaves 3.
    const Case cases[] = {
        // Text events count where the name says karaoke, in any case.
        {"song.kar", lyricsAndTexts, {}, {wordsDropped(5)}},
        {"SONG.Kar", lyricsAndTexts, {}, {wordsDropped(5)}},
        {"song.mid", lyricsAndTexts, {}, {wordsDropped(2)}},
        {"song.kar.mid", lyricsAndTexts, {}, {wordsDropped(2)}},
        {"song.mid", fileWithWords(0, 3), {}, {}},
        {"song.kar", fileWithWords(0, 1), {}, {wordsDropped(1)}},
        {"song.kar", lyricsAndTexts, {"--keep", "lyrics"}, {wordsDropped(3)}},
        {"song.kar", lyricsAndTexts, {"--keep", "text,end"}, {wordsDropped(2)}},
        {"song.kar", lyricsAndTexts, {"--keep", "karaoke"}, {}},
        {"song.kar", lyricsAndTexts, {"--keep", "all", "--max"}, {}},
        {"song.kar", fileWithWords(0, 0), {}, {}},
        // The order: the arguments', the settings file's, a misplaced --keep, the words.
        {"song.kar", lyricsAndTexts, {"--metadata", "settings.txt", "--keep", "all"},
         {R"(warning: settings line 1: unknown key "tempo" ignored)",
          R"(warning: settings line 3: unknown key "key" ignored)",
          "warning: --keep must come right after the two file names; ignored", wordsDropped(5)}},
        {"song.mid", lyricsAndTexts, {"--maxx", "--keep", "karaoke"},
         {UnknownMaxx, "warning: --keep must come right after the two file names; ignored", wordsDropped(2)}},
        {"song.mid", lyricsAndTexts, {"--metadata"}, {MetadataWithoutFile, wordsDropped(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Extra.empty() ? "" : " " + c.Extra[0]));
        writeFile(Dir / c.Name, c.Input);
        std::vector<std::string> args = {c.Name, "out.mid"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        expectSuccess(runMidi0(args, Dir.Path), c.Name, "out.mid", c.Warnings);
        fs::remove(Dir / c.Name);
    }
    // From standard input there is no name: the lyric events alone.
    writeFile(In, lyricsAndTexts);
    const int in = ::open(In.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = openForCapture(Dir / "stdout.txt");
    // An output called out.kar does not make the input karaoke, so the count stays at 2.
    const RunResult run = runMidi0WithStreams({"-", "out.kar"}, in, out, Dir.Path);
    for (int fd : {in, out})
        ::close(fd);
    EXPECT_EQ(run.ExitStatus, 0);
    EXPECT_TRUE(isLogLines(run.Stderr, {wordsDropped(2)})) << run.Stderr;
}

// Converts input with the built program: the exit status, and with success
// the output decoded; and compares it with the reference merge of the input.
void expectReferenceConversion(const fs::path& input, const fs::path& output)
{
    const std::string name = input.filename().string();
    MidiModel read;
    ASSERT_EQ(decodeFile(readFile(input), read), "") << name;
    MidiModel converted;
    ASSERT_EQ(decodeFile(readFile(output), converted), "") << name;
    EXPECT_TRUE(converted == referenceConversion(read)) << name;
}

// Converts each .mid file of folder with the built program: those for which
// expectedFailure gives a message fail with it, the others give the
// reference conversion (and there are more than ten of those).
void expectEachFileConvertsOrFails(const fs::path& folder,
                                   const std::function<std::string(const std::string&)>& expectedFailure)
{
    ScratchDir dir;
    int converted = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".mid")
            continue;
        const RunResult run = runMidi0({entry.path().string(), (dir / "out.mid").string()});
        const std::string expected = expectedFailure(name);
        if (expected.empty()) {
            EXPECT_EQ(run.ExitStatus, 0) << name << ": " << run.Stderr;
            expectReferenceConversion(entry.path(), dir / "out.mid");
            ++converted;
        } else {
            EXPECT_EQ(run.ExitStatus, 1) << name;
            EXPECT_TRUE(isLogLine(run.Stderr, expected)) << name << ": " << run.Stderr;
        }
        // Without this, a run that wrote nothing could be judged by the output of the file before.
        fs::remove(dir / "out.mid");
    }
    // A folder that is empty or holds no .mid files would otherwise pass without a single
    // conversion.
    EXPECT_GT(converted, 10);
}

TEST(Cli, ConvertsOrRejectsEachFileOfThePublicTestCollection)
{
    // What midi0 must do with each follows from the file format's rules, not
    // from what the files' names suggest a player should do.
    const std::map<std::string, std::string> failures = {
        {"test-corrupt-file-missing-byte.mid", "EOF"},
        {"test-empty-file.mid", "EOF"},
        {"test-non-midi-track.mid", "Invalid track header"},
        {"test-not-a-midi-file.mid", "Invalid midi header 6E6F7420"},
    };
    expectEachFileConvertsOrFails(testDataPath("test-midi-files"), [&failures](const std::string& name) {
        if (failures.count(name))
            return failures.at(name);
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        return std::string(name.rfind("test-illegal-message-", 0) == 0 ? "Invalid metadata chunk" : "");
    });
}

TEST(Cli, ConvertsEachExampleToTheReferenceMergeOrRejectsItAsExpected)
{
    // Odd as shipped (see examples/README.md).
    const std::map<std::string, std::string> failures = {
        {"npm-midifile__MIDIBadTrackLength.mid", "EOF"},
    };
    expectEachFileConvertsOrFails(examplePath(""), [&failures](const std::string& name) {
        return failures.count(name) ? failures.at(name) : std::string();
    });
}

TEST(OutputFile, RewritesWhatIsWritten)
{
    ScratchDir dir;
    Result<OutputFile> opened = openOutputDirectly((dir / "out.bin").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Message;
    OutputFile& file = opened.value();
    ASSERT_TRUE(file.Rewritable);
    EXPECT_FALSE(file.IsStandardOutput);
    // Written after something else: rewrites count from where the output starts.
    ASSERT_EQ(::write(file.Fd, "head", 4), 4);
    // A rewrite at position 2 must now land at offset 6 of the file, and "head" must survive.
    file.Start = 4;
    const midi0::Output output = outputTo(file);
    Bytes expected(10, 1);
    const Bytes big(1 << 19, 2); // beyond the buffer: written at once
    ASSERT_EQ(output.write(expected), std::nullopt);
    ASSERT_EQ(output.write(big), std::nullopt);
    expected.insert(expected.end(), big.begin(), big.end());
    ASSERT_EQ(output.write(Bytes(6, 3)), std::nullopt);
    expected.insert(expected.end(), 6, 3);
    // The total is 10 + 524288 + 6 = 524304 bytes, so this is 524296, two bytes before the end of
    // the big block. The four bytes rewritten there cover its last two and the first two of the
    // final write.
    const std::uint64_t across = expected.size() - 8;
    ASSERT_EQ(output.rewrite(across, Bytes(4, 9)), std::nullopt);
    ASSERT_EQ(output.rewrite(2, Bytes(3, 8)), std::nullopt);
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(across), 4, 9);
    std::fill_n(expected.begin() + 2, 3, 8);
    // Four bytes from two before the end would reach two past it. The rewrite has to fail and, as
    // the final comparison shows, change nothing.
    ASSERT_NE(output.rewrite(expected.size() - 2, Bytes(4, 7)), std::nullopt); // past the end
    ::close(file.Fd);
    EXPECT_EQ(readFile(dir / "out.bin"), cat({{'h', 'e', 'a', 'd'}, expected}));
}

TEST(OutputFile, DevicesAndPipesAreNotRewritten)
{
    Result<OutputFile> null = openOutputDirectly("/dev/null");
    ASSERT_TRUE(null.ok());
    EXPECT_FALSE(null.value().Rewritable);
    // rewrite converts to false when the output cannot be rewritten, so callers have to test it
    // before calling.
    EXPECT_FALSE(static_cast<bool>(outputTo(null.value()).rewrite));
    ::close(null.value().Fd);
}

TEST(MappedInput, MapsTheRestOfARegularFileUnlessStandardOutputWritesIntoIt)
{
    ScratchDir dir;
    const fs::path path = dir / "in.mid";
    Bytes bytes(20000);
    // 251 is prime and so out of step with page sizes: a mapping that starts at the wrong place
    // gives other values. Byte 5000 holds 231, for example, and byte 4096 holds 80.
    for (std::size_t at = 0; at < bytes.size(); ++at)
        bytes[at] = static_cast<std::uint8_t>(at % 251);
    writeFile(path, bytes);
    Result<InputFile> opened = openInputFile(path.string());
    ASSERT_TRUE(opened.ok());
    const InputFile& file = opened.value();
    // midi0 in.mid - >> in.mid writes into the mapped file; midi0 in.mid
    // in.mid writes a new file that replaces it.
    const int standardOutput = ::dup(STDOUT_FILENO);
    const int appended = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::dup2(appended, STDOUT_FILENO), STDOUT_FILENO);
    // The test's own standard output is the input file during this call. The answer is kept in a
    // variable and checked after standard output is restored, so that no test message is appended
    // to the file.
    const bool intoInput = mapInputFile(file, "-").empty();
    ::dup2(standardOutput, STDOUT_FILENO);
    ::close(standardOutput);
    ::close(appended);
    EXPECT_TRUE(intoInput);
    for (const fs::path& output : {path, dir / "out.mid"}) {
        const std::span<const std::uint8_t> whole = mapInputFile(file, output.string());
        EXPECT_EQ(Bytes(whole.begin(), whole.end()), bytes) << output;
    }
    // Standard input opened on the file and read from part way: off a page boundary.
    ASSERT_EQ(::lseek(file.Fd, 5000, SEEK_SET), 5000);
    const int standardInput = ::dup(STDIN_FILENO);
    // dup2 shares the file position, so standard input also starts at 5000. Mappings have to begin
    // on a page boundary, which 5000 is not, and the span must still start at that very byte.
    ASSERT_EQ(::dup2(file.Fd, STDIN_FILENO), STDIN_FILENO);
    Result<InputFile> reopened = openInputFile("-");
    const std::span<const std::uint8_t> rest =
        reopened.ok() ? mapInputFile(reopened.value(), (dir / "out.mid").string()) : std::span<const std::uint8_t>{};
    ::dup2(standardInput, STDIN_FILENO);
    ::close(standardInput);
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(bytes.begin() + 5000, bytes.end()));
    ::close(file.Fd);
}

TEST(MappedInput, ReadsZerosWhereTheFileIsCutShortUnderIt)
{
    ScratchDir dir;
    const fs::path path = dir / "in.mid";
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Three full pages and a part of a fourth: after the cut to 10 bytes the first page is still
    // backed by the file, and the others lie wholly beyond its end.
    writeFile(path, Bytes(3 * page + 100, 0xAA));
    Result<InputFile> opened = openInputFile(path.string());
    ASSERT_TRUE(opened.ok());
    const std::span<const std::uint8_t> mapped = mapInputFile(opened.value(), (dir / "out.mid").string());
    ASSERT_EQ(mapped.size(), 3 * page + 100);
    EXPECT_EQ(mapped[page + 1], 0xAA);
    EXPECT_FALSE(mappedInputCutShort());
    fs::resize_file(path, 10);
    const Bytes seen(mapped.begin(), mapped.end()); // a bus error without the guard
    // Checked after the copy, since touching the lost pages is what reveals the cut; the size of
    // the span does not change with the file.
    EXPECT_TRUE(mappedInputCutShort());
    EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 10), Bytes(10, 0xAA));
    EXPECT_EQ(Bytes(seen.begin() + 10, seen.end()), Bytes(seen.size() - 10, 0));
    ::close(opened.value().Fd);
}

} // namespace

#include "cli/fatal.h"

#include <cstdlib>
#include <ctime>

namespace {

// Sets TZ for this process and what it starts, and restores it on destruction.
struct TimeZone {
    explicit TimeZone(const char* zone)
    {
        // Copied into a string at once, because setenv may invalidate the pointer getenv gave.
        if (const char* saved = std::getenv("TZ"))
            Saved = saved;
        setenv("TZ", zone, 1);
        // Makes the C library reread TZ; localtime_r is not required to do so by itself.
        tzset();
    }
    ~TimeZone()
    {
        if (Saved)
            setenv("TZ", Saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Without a value when TZ was not set, in which case the destructor unsets it rather than
    // leaving an empty one.
    std::optional<std::string> Saved;
};

// "YYYY/MM/DD HH:MM:SS" of when, offset from UTC by offsetSeconds, without
// the C library's zone handling.
std::string stampAt(std::time_t when, long offsetSeconds)
{
    // The shifted time is formatted as if it were UTC, which gives the local reading of a zone
    // offsetSeconds east; a negative offset means west. The result has 19 characters, so it fits
    // text with its terminator.
    const std::time_t shifted = when + offsetSeconds;
    std::tm fields{};
    gmtime_r(&shifted, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &fields);
    return text;
}

TEST(FatalLine, StampsLocalTimeAndEndsWithOneNewline)
{
    // POSIX zone strings, which need no zone data: "XXX-14" is 14 hours
    // east of UTC, "XXX+5:30" five and a half hours west.
    const std::time_t when = 1615125909; // 2021-03-07 14:05:09 UTC
    {
        // The braces end each zone's lifetime before the next one is set, so the original TZ is
        // back in between.
        TimeZone utc("UTC0");
        EXPECT_EQ(fatalLine(when, "EOF"), "2021/03/07 14:05:09 EOF\n");
        EXPECT_EQ(fatalLine(when, "Usage: x input.mid output.mid\n"),
                  "2021/03/07 14:05:09 Usage: x input.mid output.mid\n");
    }
    {
        // 14:05 plus 14 hours is 04:05 on the next day, so the date has to move as well.
        TimeZone east("XXX-14");
        EXPECT_EQ(fatalLine(when, "x"), "2021/03/08 04:05:09 x\n");
    }
    {
        // 14:05 minus five and a half hours is 08:35 on the same day.
        TimeZone west("XXX+5:30");
        EXPECT_EQ(fatalLine(when, "x"), "2021/03/07 08:35:09 x\n");
    }
}

TEST(FatalLine, TheProgramStampsItsLogLineInLocalTime)
{
    // 14 hours east of UTC, the date and hour differ from UTC's at any moment.
    TimeZone east("XXX-14");
    ScratchDir dir;
    // The run lies between the two readings, so its stamp must too. The program inherits TZ from
    // this process.
    const std::time_t before = std::time(nullptr);
    const RunResult run = runMidi0({"missing.mid", "out.mid"}, dir.Path);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(isLogLine(run.Stderr, "open missing.mid: no such file or directory")) << run.Stderr;
    const std::string stamp = run.Stderr.substr(0, 19);
    constexpr long East = 14 * 3600;
    // Stamps are zero-padded with the largest unit first, so comparing them as text compares the
    // times.
    EXPECT_GE(stamp, stampAt(before, East)) << "UTC would be " << stampAt(before, 0);
    EXPECT_LE(stamp, stampAt(after, East));
}

} // namespace
