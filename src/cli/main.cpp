#include "cli/main.h"

#include "base/text.h"
#include "cli/fatal.h"
#include "cli/files.h"
#include "merge/select.h"

#include <midi0.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

template <class T>
T valueOrFatal(Result<T> result)
{
    if (!result.ok())
        fatalStop(result.error().Message);
    return std::move(result.value());
}

// A mapped input cut short under the conversion read zeros instead of its
// bytes: whatever came of them is not the file's.
void stopIfInputCutShort(const InputFile& input)
{
    if (mappedInputCutShort())
        fatalStop("read " + shownPath(input.Path) + ": the file was cut short while it was converted");
}

constexpr std::string_view HelpText = R"(Usage: midi0 INPUT.mid OUTPUT.mid [--repair] [--keep LIST]
                                  [--max | --metadata SETTINGS]
       midi0 --help | --version

Converts a Standard MIDI File of format 0, 1 or 2 into a format-0 file with
one track: every channel event and tempo change of every track, in time order.
INPUT.mid is read whole before OUTPUT.mid is written. A regular OUTPUT.mid (the
input file itself too) is written to a temporary file beside it that takes its
name only once complete. "-" as INPUT.mid reads standard input, as
OUTPUT.mid writes standard output (the success line then goes to standard
error); MIDI data is never written to a terminal.
A large file is converted on every CPU midi0 may use (taskset -c 0 keeps it
to one); on a terminal, a run past a second shows its progress there.

Options (after the two file names, exactly as written here):
  --repair             convert a damaged file the way players get past its
                       damage (comes first, before or after --keep LIST);
                       each kind of repair made is a warning
  --keep LIST          keep more than channel events and tempo changes (comes
                       first, or after --repair); LIST is comma-separated:
                       lyrics, text, karaoke (lyrics and text), markers (and
                       cue points), signatures (time and key), names
                       (copyright, track, instrument), sysex (and escapes),
                       end (the input's own track end, so trailing silence
                       stays), all
  --max                scale note-on velocities so that the loudest is 127
  --metadata SETTINGS  apply a settings file of key=value lines
  -h, --help           print this help and exit (first argument only)
  -V, --version        print the version and exit (first argument only)

Settings keys (each a decimal factor, 1 when not given):
  volume               every note-on velocity
  speed                the ticks per quarter note (2 plays twice as fast)
  channelVolume0 ... channelVolume15
                       the note-on velocities of that channel (from 0)

Examples:
  printf 'speed=1.25\nchannelVolume9=0.5\n' > tune.txt
  midi0 song.mid song-format0.mid --metadata tune.txt
  midi0 song.kar song-format0.kar --keep karaoke,end --max
  midi0 damaged.mid fixed.mid --repair --keep karaoke --max

An input file named like an option is given as ./--help.
The full manual: man midi0
)";

int printText(std::string_view text)
{
    // Like the success line, a failure to print it is not reported.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

// The adjustment that the argument at `at` (and the one after it) chooses;
// what is ignored there is warned about.
midi0::Options chosenAdjustment(int argc, char** argv, int at, std::vector<std::string>& warnings)
{
    midi0::Options options;
    if (argc <= at)
        return options;
    const std::string_view option = argv[at];
    if (option == "--max")
        options.adjustment = midi0::Adjustment::Max;
    else if (option == "--metadata" && argc > at + 1)
        options.adjustment = midi0::Adjustment::Settings;
    else if (option == "--metadata")
        warnings.push_back("warning: --metadata needs a settings file; nothing adjusted");
    else if (option != "--keep" && option != "--repair") // these draw the warnings on a misplaced one
        warnings.push_back("warning: unknown option " + quoteText(option) +
                           " ignored (options: --max, --metadata FILE)");
    return options;
}

// The command line's options; a file named like one is reached as ./NAME.
constexpr std::string_view OptionNames[] = {"--max",  "--metadata", "--keep",   "--repair",
                                            "--help", "-h",         "--version", "-V"};

// An option where a file name belongs is a mistake (midi0 song.mid --max
// out.mid), never a file to create or read.
void refuseOptionInPlaceOf(const char* argument, std::string_view file)
{
    const std::string_view text = argument;
    if (std::find(std::begin(OptionNames), std::end(OptionNames), text) != std::end(OptionNames))
        fatalStop("option " + quoteText(text) + " in place of the " + std::string(file) +
                  " file; options come after the two file names (a file of that name: ./" + std::string(text) + ")");
}

// `midi0 *.mid` would convert the first file over the second: a third name
// that is there in the adjustment's place stops the run. A word that names
// nothing stays an unknown option.
void refuseStrayFileName(int argc, char** argv, int at)
{
    if (at >= argc || argv[at][0] == '-' || !namesDirectoryEntry(argv[at]))
        return;
    fatalStop("unexpected file name " + quoteText(argv[at]) +
              " after the two file names; midi0 converts one file per run");
}

// What arguments 3 and on choose: --repair and --keep LIST first (in either
// order), if at all, then the adjustment. A bad or missing list, or a file name in the adjustment's
// place, stops the run before anything is opened.
struct ChosenOptions {
    midi0::Options Options;
    int SettingsArgument = 0; // where the settings file's name is, when one is used
    std::string MisplacedKeep; // the warning about a --keep elsewhere, when there is one
    std::string MisplacedRepair; // and about a --repair
};

ChosenOptions chosenOptions(int argc, char** argv, std::vector<std::string>& warnings)
{
    std::string_view keep;
    bool repair = false;
    int adjustmentAt = 3;
    const auto takeRepair = [&] {
        if (!repair && argc > adjustmentAt && std::string_view(argv[adjustmentAt]) == "--repair") {
            repair = true;
            ++adjustmentAt;
        }
    };
    takeRepair();
    if (argc > adjustmentAt && std::string_view(argv[adjustmentAt]) == "--keep") {
        if (argc < adjustmentAt + 2)
            fatalStop(missingKeepList().Message);
        if (Status failed = midi0::checkKeepList(argv[adjustmentAt + 1]))
            fatalStop(failed->Message);
        keep = argv[adjustmentAt + 1];
        adjustmentAt += 2;
    }
    takeRepair();
    refuseStrayFileName(argc, argv, adjustmentAt);
    ChosenOptions chosen;
    chosen.Options = chosenAdjustment(argc, argv, adjustmentAt, warnings);
    chosen.Options.keep = keep;
    chosen.Options.repair = repair;
    if (chosen.Options.adjustment == midi0::Adjustment::Settings)
        chosen.SettingsArgument = adjustmentAt + 1;
    // Past the adjustment, every argument is ignored: a misplaced --keep (with
    // its list) or --repair says so in its own words, the rest in one line.
    std::string ignored;
    for (int at = adjustmentAt; at < argc; ++at) {
        if (at == chosen.SettingsArgument)
            continue;
        const std::string_view argument = argv[at];
        if (argument == "--keep") {
            chosen.MisplacedKeep = "warning: --keep must come right after the two file names; ignored";
            ++at;
        } else if (argument == "--repair") {
            chosen.MisplacedRepair = "warning: --repair must come right after the two file names; ignored";
        } else if (at > adjustmentAt) { // the adjustment's own place has its warning, if any
            ignored += ' ' + quoteText(argument);
        }
    }
    if (!ignored.empty())
        warnings.push_back("warning: further arguments ignored:" + ignored);
    return chosen;
}

constexpr std::string_view TerminalRefusal =
    "refusing to write MIDI data to a terminal; redirect standard output or name an output file";

// The order of the log: what the arguments choose (and those they leave
// unused), the settings file's warnings, a misplaced --keep, a misplaced
// --repair, the repairs made, and last the words dropped (the library's last
// warning when it counts any).
std::vector<std::string> warningsInOrder(std::vector<std::string> warnings, const ChosenOptions& chosen,
                                         const midi0::Report& report)
{
    const auto words = report.warnings.end() - (report.wordsDropped > 0 ? 1 : 0);
    warnings.insert(warnings.end(), report.warnings.begin(), words);
    if (!chosen.MisplacedKeep.empty())
        warnings.push_back(chosen.MisplacedKeep);
    if (!chosen.MisplacedRepair.empty())
        warnings.push_back(chosen.MisplacedRepair);
    warnings.insert(warnings.end(), report.repairs.begin(), report.repairs.end());
    warnings.insert(warnings.end(), words, report.warnings.end());
    return warnings;
}

} // namespace

int runMidi0(int argc, char** argv, std::chrono::milliseconds progressDelay, std::uint64_t trackBytes)
{
    if (argc >= 2) {
        const std::string_view first = argv[1];
        if (first == "--help" || first == "-h")
            return printText(HelpText);
        if (first == "--version" || first == "-V")
            return printText(std::string("midi0 ") + midi0::version() + "\n");
    }
    if (argc < 3)
        fatalStop("Usage: " + shownPath(argc > 0 && argv[0] ? argv[0] : "") + " input.mid output.mid\n");
    refuseOptionInPlaceOf(argv[1], "input");
    refuseOptionInPlaceOf(argv[2], "output");

    std::vector<std::string> warnings;
    const ChosenOptions chosen = chosenOptions(argc, argv, warnings);
    midi0::Options options = chosen.Options;
    options.inputName = argv[1];
    if (outputIsTerminal(argv[2]))
        fatalStop(TerminalRefusal);
    options.threads = cpusAllowed();
    options.progress = progressLine(progressDelay);

    InputFile input = valueOrFatal(openInputFile(argv[1]));
    const std::span<const std::uint8_t> mapped = mapInputFile(input, argv[2]);
    Result<midi0::Conversion> read =
        mapped.empty() ? midi0::read(readerOf(input), input.ExpectedSize, options) : midi0::read(mapped, options);
    stopIfInputCutShort(input);
    midi0::Conversion conversion = valueOrFatal(std::move(read));
    conversionWork(conversion).TrackBytes = trackBytes;
    std::string settings;
    if (options.adjustment == midi0::Adjustment::Settings) {
        settings = valueOrFatal(readTextFile(argv[chosen.SettingsArgument]));
        options.settings = settings;
    }
    if (Status failed = midi0::adjust(conversion, options))
        fatalStop(failed->Message);

    letWritesPastSizeLimitFail();
    // Opened only now, after everything that can fail on the input side. A
    // regular file (the input itself too) is replaced or made only by
    // finishOutput, once the whole result is there.
    OutputFile output = valueOrFatal(openOutputFile(argv[2], input));
    // A temporary file made for the output is no terminal.
    if (output.Replaced.empty() && isTerminal(output))
        fatalStop(TerminalRefusal);
    Status written = midi0::write(conversion, outputTo(output));
    stopIfInputCutShort(input);
    if (written)
        fatalStop(outputError(output, std::move(*written)).Message);
    if (Status finished = finishOutput(output))
        fatalStop(finished->Message);

    clearProgressLine();
    for (const std::string& warning : warningsInOrder(std::move(warnings), chosen, conversion.report))
        writeLogLine(warning);
    // Never into the MIDI data: with the output on standard output, the line
    // goes to standard error.
    writeToStandard(output.IsStandardOutput ? StandardStream::Error : StandardStream::Output,
                    "Processed file " + shownPath(argv[1]) + " and saved it to " + shownPath(argv[2]) + "\n");
    return 0;
}
