// End-to-end: the built program in a scratch directory.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

// A format-1 file: a tempo track with a name, a tempo and a time signature, and
// a note track written with running status.
const Bytes TwoTrackFile = cat({
    header(1, 2, 480),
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

// What midi0 makes of it: one track, tempo first, one end of track.
Bytes convertedTwoTrackFile(std::uint16_t division, Bytes velocities)
{
    return cat({header(0, 1, division),
                trackChunk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, //
                            0x00, 0x90, 0x3C, velocities[0],          //
                            0x60, 0x3E, velocities[1],                //
                            0x60, 0x80, 0x3C, 0x00,                   //
                            0x00, 0x90, 0x40, velocities[2],          //
                            0x81, 0x40, 0x40, 0x00,                   //
                            0x00, 0xFF, 0x2F, 0x00})});
}

const Bytes OldOutput = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};

struct CliTest : testing::Test {
    ScratchDir Dir;
    fs::path In = Dir / "in.mid";
    fs::path Out = Dir / "out.mid";
    void SetUp() override { writeFile(In, TwoTrackFile); }

    void expectSuccess(const RunResult& run, const std::string& in, const std::string& out)
    {
        EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
        EXPECT_EQ(run.Stdout, "Processed file " + in + " and saved it to " + out + "\n");
        EXPECT_EQ(run.Stderr, "");
    }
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
    const mode_t old = umask(0);
    const RunResult run = runMidi0({"in.mid", "out.mid"}, Dir.Path);
    umask(old);
    ASSERT_EQ(run.ExitStatus, 0);
    struct stat info {};
    ASSERT_EQ(stat(Out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u);
}

TEST_F(CliTest, TruncatesALongerExistingOutput)
{
    writeFile(Out, Bytes(10000, 0xAA));
    ASSERT_EQ(runMidi0({"in.mid", "out.mid"}, Dir.Path).ExitStatus, 0);
    EXPECT_EQ(readFile(Out), convertedTwoTrackFile(480, {40, 80, 100}));
}

TEST_F(CliTest, ConvertsInPlace)
{
    expectSuccess(runMidi0({"in.mid", "in.mid"}, Dir.Path), "in.mid", "in.mid");
    EXPECT_EQ(readFile(In), convertedTwoTrackFile(480, {40, 80, 100}));
}

TEST_F(CliTest, ChoosesTheAdjustmentFromArgumentThreeOnly)
{
    writeFile(Dir / "speed.txt", std::string("speed=2\n"));
    struct Case {
        std::vector<std::string> Extra;
        Bytes Expected;
    };
    const Case cases[] = {
        {{"--max"}, convertedTwoTrackFile(480, {50, 101, 127})},
        {{"--max", "ignored.txt"}, convertedTwoTrackFile(480, {50, 101, 127})},
        {{"--MAX"}, convertedTwoTrackFile(480, {40, 80, 100})},
        {{"--maxx"}, convertedTwoTrackFile(480, {40, 80, 100})},
        {{"--metadata"}, convertedTwoTrackFile(480, {40, 80, 100})},
        {{"--Metadata", "speed.txt"}, convertedTwoTrackFile(480, {40, 80, 100})},
        {{"--metadata", "speed.txt", "--max"}, convertedTwoTrackFile(960, {40, 80, 100})},
        {{"extra"}, convertedTwoTrackFile(480, {40, 80, 100})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.mid", "out.mid"};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        const RunResult run = runMidi0(args, Dir.Path);
        expectSuccess(run, "in.mid", "out.mid");
        EXPECT_EQ(readFile(Out), c.Expected) << c.Extra[0];
    }
}

TEST_F(CliTest, AppliesASettingsFile)
{
    writeFile(Dir / "settings.txt", std::string("speed = 1.5\r\nvolume=0.5\nchannelVolume0 = 2\n# no = sign\n"));
    expectSuccess(runMidi0({"in.mid", "out.mid", "--metadata", "settings.txt"}, Dir.Path), "in.mid", "out.mid");
    EXPECT_EQ(readFile(Out), convertedTwoTrackFile(720, {40, 80, 100}));
}

TEST_F(CliTest, FailuresLeaveTheOutputUntouched)
{
    fs::create_directory(Dir / "folder");
    writeFile(Dir / "bad.mid", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 7});
    writeFile(Dir / "bad-settings.txt", std::string("speed=1\nvolume=loud\n"));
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
    };
    for (const Case& c : cases) {
        // Neither emptied when it exists, nor created when it does not.
        writeFile(Out, OldOutput);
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

TEST(Cli, ConvertsOrRejectsEachFileOfThePublicTestCollection)
{
    // What midi0 must do with each follows from the file format's rules, not
    // from what the files' names suggest a player should do.
    const std::map<std::string, std::string> failures = {
        {"test-corrupt-file-missing-byte.mid", "EOF"},
        {"test-empty-file.mid", "EOF"},
        {"test-non-midi-track.mid", "Invalid track header"},
        {"test-not-a-midi-file.mid", "Invalid midi header 6E6F7420"},
        // Running status after a meta or sysex event continues class 15.
        {"test-running-status-metaevent.mid", "Could not read data"},
        {"test-running-status-sysex.mid", "Could not read data"},
    };
    ScratchDir dir;
    int converted = 0;
    for (const auto& entry : fs::directory_iterator(testDataPath("test-midi-files"))) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".mid")
            continue;
        const RunResult run = runMidi0({entry.path().string(), (dir / "out.mid").string()});
        std::string expected;
        if (failures.count(name))
            expected = failures.at(name);
        else if (name.rfind("test-illegal-message-", 0) == 0)
            expected = "Invalid metadata chunk";
        if (expected.empty()) {
            EXPECT_EQ(run.ExitStatus, 0) << name << ": " << run.Stderr;
            expectReferenceConversion(entry.path(), dir / "out.mid");
            ++converted;
        } else {
            EXPECT_EQ(run.ExitStatus, 1) << name;
            EXPECT_TRUE(isLogLine(run.Stderr, expected)) << name << ": " << run.Stderr;
        }
        fs::remove(dir / "out.mid");
    }
    EXPECT_GT(converted, 10);
}

TEST(Cli, ConvertsEachExampleToTheReferenceMergeOrRejectsItAsExpected)
{
    // Odd as shipped (see examples/README.md).
    const std::map<std::string, std::string> failures = {
        {"npm-midifile__MIDIBadTrackLength.mid", "EOF"},
        {"freedink-data__104.mid", "Could not read data"},
    };
    ScratchDir dir;
    int converted = 0;
    for (const auto& entry : fs::directory_iterator(examplePath(""))) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".mid")
            continue;
        const RunResult run = runMidi0({entry.path().string(), (dir / "out.mid").string()});
        if (failures.count(name)) {
            EXPECT_EQ(run.ExitStatus, 1) << name;
            EXPECT_TRUE(isLogLine(run.Stderr, failures.at(name))) << name << ": " << run.Stderr;
            continue;
        }
        EXPECT_EQ(run.ExitStatus, 0) << name << ": " << run.Stderr;
        expectReferenceConversion(entry.path(), dir / "out.mid");
        ++converted;
        fs::remove(dir / "out.mid");
    }
    EXPECT_GT(converted, 10);
}

} // namespace

#include "fatal.h"

#include <cstdlib>
#include <ctime>

namespace {

// Sets TZ for this process and what it starts, and restores it on destruction.
struct TimeZone {
    explicit TimeZone(const char* zone)
    {
        if (const char* saved = std::getenv("TZ"))
            Saved = saved;
        setenv("TZ", zone, 1);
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
    std::optional<std::string> Saved;
};

// "YYYY/MM/DD HH:MM:SS" of when, offset from UTC by offsetSeconds, without
// the C library's zone handling.
std::string stampAt(std::time_t when, long offsetSeconds)
{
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
        TimeZone utc("UTC0");
        EXPECT_EQ(fatalLine(when, "EOF"), "2021/03/07 14:05:09 EOF\n");
        EXPECT_EQ(fatalLine(when, "Usage: x input.mid output.mid\n"),
                  "2021/03/07 14:05:09 Usage: x input.mid output.mid\n");
    }
    {
        TimeZone east("XXX-14");
        EXPECT_EQ(fatalLine(when, "x"), "2021/03/08 04:05:09 x\n");
    }
    {
        TimeZone west("XXX+5:30");
        EXPECT_EQ(fatalLine(when, "x"), "2021/03/07 08:35:09 x\n");
    }
}

TEST(FatalLine, TheProgramStampsItsLogLineInLocalTime)
{
    // 14 hours east of UTC, the date and hour differ from UTC's at any moment.
    TimeZone east("XXX-14");
    ScratchDir dir;
    const std::time_t before = std::time(nullptr);
    const RunResult run = runMidi0({"missing.mid", "out.mid"}, dir.Path);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(isLogLine(run.Stderr, "open missing.mid: no such file or directory")) << run.Stderr;
    const std::string stamp = run.Stderr.substr(0, 19);
    constexpr long East = 14 * 3600;
    EXPECT_GE(stamp, stampAt(before, East)) << "UTC would be " << stampAt(before, 0);
    EXPECT_LE(stamp, stampAt(after, East));
}

} // namespace
