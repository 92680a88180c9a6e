// The progress line on a terminal's standard error: shown while a conversion
// runs, rewritten in place, cleared before the success, warning or failure
// line; never on a file, a dumb terminal or in a short run. The program
// under test shows the line from the start (MIDI0_PROGRESS_AT_ONCE), so that
// no conversion has to run past the real delay.
#include "support.h"

#include <midi0.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What a run under a pseudo-terminal left on it, and how it ended.
struct TerminalRun {
    int ExitStatus = -1;
    std::string Terminal; // standard output and error, as one terminal shows them
    std::string Stderr;   // when standard error went to a file instead
};

enum class ErrorTo { Terminal, File };

// Runs program with argv, its standard output (and error, or a file)
// on a raw pseudo-terminal, standard input from `input` (a pipe fed with
// its bytes) or /dev/null. TERM is given, so the caller's does not count.
TerminalRun runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, ErrorTo errorTo, const std::string& term,
                          const Bytes* input = nullptr)
{
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw); // newlines as written, no "\r\n"
    TerminalRun run;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    ScratchDir capture;
    const int err = errorTo == ErrorTo::File ? openForCapture(capture / "stderr") : slave;
    int in = openDevNull();
    int feed = -1;
    if (input) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(in);
        in = ends[0];
        feed = ends[1];
    }
    std::vector<std::string> argv = {"env", "TERM=" + term, program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = startProgram("/usr/bin/env", argv, {in, slave, err}, cwd);
    for (int fd : {in, slave})
        ::close(fd);
    if (err != slave)
        ::close(err);
    std::thread feeder;
    if (input)
        feeder = std::thread([feed, input] {
            std::size_t done = 0;
            while (done < input->size()) {
                const ssize_t n = ::write(feed, input->data() + done, input->size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(feed);
        });
    // Read as it comes, so a full terminal never holds the program up; the
    // read fails (EIO) once the program's side is closed.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.Terminal.append(buffer, static_cast<std::size_t>(n));
    }
    run.ExitStatus = waitForExit(pid);
    if (feeder.joinable())
        feeder.join();
    ::close(master);
    if (errorTo == ErrorTo::File) {
        const Bytes bytes = readFile(capture / "stderr");
        run.Stderr.assign(bytes.begin(), bytes.end());
    }
    return run;
}

const std::string AtOnce = MIDI0_PROGRESS_AT_ONCE;

// Whether text is what the line may say: a stage, a number and "%" or " MB".
bool isLineText(const std::string& text)
{
    for (const std::string_view stage : {"checking ", "converting "}) {
        if (!text.starts_with(stage))
            continue;
        std::string_view rest = std::string_view(text).substr(stage.size());
        const std::size_t digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos)
            return false;
        rest.remove_prefix(digits);
        return rest == "%" || rest == " MB";
    }
    return false;
}

// Splits what the terminal shows into the progress line's writes (each
// "\r" TEXT "\033[K", the last one TEXT empty: the clearing) and the lines
// after them. False when anything else is there.
bool splitProgress(const std::string& terminal, std::vector<std::string>& shown, std::string& after)
{
    const std::string_view erase = "\033[K";
    std::size_t at = 0;
    while (at < terminal.size() && terminal[at] == '\r') {
        const std::size_t end = terminal.find(erase, at);
        if (end == std::string::npos)
            return false;
        std::string text = terminal.substr(at + 1, end - at - 1);
        if (!text.empty() && !isLineText(text))
            return false;
        shown.push_back(std::move(text));
        at = end + erase.size();
    }
    after = terminal.substr(at);
    return true;
}

struct ProgressTest : testing::Test {
    ScratchDir Dir;
};

// Checking, then converting, each in rising steps and cleared before the
// lines that follow: the success line alone, or warnings and then it.
TEST_F(ProgressTest, ShownWhileConvertingAndClearedBeforeTheNextLine)
{
    writeFile(Dir / "in.mid", manyTracksPlaying(64, 3000));
    writeFile(Dir / "settings.txt", std::string("volume=0.5\ntempo=2\n"));
    const struct {
        std::vector<std::string> Args;
        std::string Warning; // "" for none
    } cases[] = {
        {{"in.mid", "out.mid"}, ""},
        {{"in.mid", "out.mid", "--metadata", "settings.txt"},
         "warning: settings line 2: unknown key \"tempo\" ignored"},
    };
    for (const auto& c : cases) {
        const TerminalRun run = runOnTerminal(AtOnce, c.Args, Dir.Path, ErrorTo::Terminal, "xterm");
        ASSERT_EQ(run.ExitStatus, 0) << run.Terminal;
        std::vector<std::string> shown;
        std::string after;
        ASSERT_TRUE(splitProgress(run.Terminal, shown, after)) << run.Terminal;
        ASSERT_GE(shown.size(), 4u) << run.Terminal;
        EXPECT_EQ(shown.front(), "checking 0%");
        EXPECT_EQ(shown.back(), "") << "not cleared";
        // Each write changes what the line says; the steps only go forward.
        bool converting = false;
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            EXPECT_TRUE(i == 0 || shown[i] != shown[i - 1]) << shown[i];
            converting = converting || shown[i].starts_with("converting");
            EXPECT_EQ(shown[i].starts_with("converting"), converting) << shown[i];
        }
        EXPECT_TRUE(converting);
        const std::string success = "Processed file in.mid and saved it to out.mid\n";
        ASSERT_TRUE(after.ends_with(success)) << after;
        after.resize(after.size() - success.size());
        EXPECT_TRUE(c.Warning.empty() ? after.empty() : isLogLine(after, c.Warning)) << after;
        if (c.Warning.empty()) {
            EXPECT_EQ(readFile(Dir / "out.mid"), midi0::convert(readFile(Dir / "in.mid"), {}).value().output)
                << "the line goes nowhere near the output";
        }
    }
}

TEST_F(ProgressTest, ClearedBeforeTheFailureLine)
{
    // The last track cut short: the check has told its progress on the
    // tracks before it when it fails.
    Bytes damaged = manyTracksPlaying(64, 3000);
    damaged.resize(damaged.size() - 2);
    writeFile(Dir / "in.mid", damaged);
    const midi0::Result<midi0::Converted> expected = midi0::convert(damaged, midi0::Options{});
    ASSERT_FALSE(expected.ok());

    const TerminalRun run = runOnTerminal(AtOnce, {"in.mid", "out.mid"}, Dir.Path, ErrorTo::Terminal, "xterm");
    EXPECT_EQ(run.ExitStatus, 1);
    std::vector<std::string> shown;
    std::string after;
    ASSERT_TRUE(splitProgress(run.Terminal, shown, after)) << run.Terminal;
    ASSERT_GE(shown.size(), 2u) << run.Terminal;
    EXPECT_EQ(shown.back(), "");
    EXPECT_TRUE(isLogLine(after, expected.error().Message)) << after;
    EXPECT_FALSE(std::filesystem::exists(Dir / "out.mid"));
}

// From a pipe the size is not known: the line counts what was checked.
TEST_F(ProgressTest, CountsMegabytesOfAnInputOfUnknownSize)
{
    const Bytes input = manyTracksPlaying(16, 60000);
    const TerminalRun run = runOnTerminal(AtOnce, {"-", "out.mid"}, Dir.Path, ErrorTo::Terminal, "xterm", &input);
    ASSERT_EQ(run.ExitStatus, 0) << run.Terminal;
    std::vector<std::string> shown;
    std::string after;
    ASSERT_TRUE(splitProgress(run.Terminal, shown, after)) << run.Terminal;
    ASSERT_GE(shown.size(), 3u) << run.Terminal;
    EXPECT_EQ(shown.front(), "checking 0 MB");
    EXPECT_EQ(shown.back(), "");
    EXPECT_EQ(after, "Processed file - and saved it to out.mid\n");
}

// Only a terminal that can take the line back gets it, and only on a run
// that lasts: the product's own delay keeps a short conversion silent.
TEST_F(ProgressTest, AbsentOnAFileADumbTerminalAndAShortRun)
{
    writeFile(Dir / "in.mid", manyTracksPlaying(64, 3000));
    const std::string success = "Processed file in.mid and saved it to out.mid\n";

    const TerminalRun toFile = runOnTerminal(AtOnce, {"in.mid", "out.mid"}, Dir.Path, ErrorTo::File, "xterm");
    EXPECT_EQ(toFile.ExitStatus, 0);
    EXPECT_EQ(toFile.Stderr, "");
    EXPECT_EQ(toFile.Terminal, success);

    const TerminalRun dumb = runOnTerminal(AtOnce, {"in.mid", "out.mid"}, Dir.Path, ErrorTo::Terminal, "dumb");
    EXPECT_EQ(dumb.ExitStatus, 0);
    EXPECT_EQ(dumb.Terminal, success);

    const TerminalRun shortRun =
        runOnTerminal(binaryPath().string(), {"in.mid", "out.mid"}, Dir.Path, ErrorTo::Terminal, "xterm");
    EXPECT_EQ(shortRun.ExitStatus, 0);
    EXPECT_EQ(shortRun.Terminal, success);
}

} // namespace
