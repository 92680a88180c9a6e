// Writes the benchmark inputs into a directory and prints, for each, its name,
// its number of events and its size in bytes.
#include "generator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Returns false after printing the system's message. A file that was only partly written stays on
// disk.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes buffered data, so a full disk may only show up here.
    if (std::fclose(out) != 0 || !written) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string one = argc == 4 ? argv[2] : "";
    if (argc != 2 && one != "--huge" && one != "--taking-turns") {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY [--huge | --taking-turns EVENTS_PER_TRACK]\n",
                     argc > 0 ? argv[0] : "midi0_generate");
        return 2;
    }
    const std::string directory = argv[1];
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", directory.c_str(), error.message().c_str());
        return 1;
    }
    const struct {
        const char* Name;
        GeneratedFile (*Generate)();
    } inputs[] = {
        {"large-16-tracks.mid", generateLargeFile},
        {"nine-million-events.mid", [] { return generateHugeFile(600000); }},
        {"many-tracks.mid", generateManyTracksFile},
        {"playing-4096-tracks.mid", [] { return generatePlayingTracksFile(4096, 3900); }},
        {"playing-65535-tracks.mid", [] { return generatePlayingTracksFile(65535, 30); }},
        {"small.mid", generateSmallFile},
        // Shapes whose merge is not like the others': many short tracks
        // ending early beside one long conductor track (and without it),
        // tracks starting late, every track at once on the same ticks, and
        // tracks whose times go back.
        {"short-tracks-beside-a-long-one.mid", [] { return generateShortTracksBesideALongOne(30, 10000); }},
        {"short-tracks-ending-early.mid", [] { return generateShortTracksBesideALongOne(30, 0); }},
        {"late-starts-2048-tracks.mid", [] { return generateLateStartsFile(2048, 4000); }},
        {"bursts-4096-tracks.mid", [] { return generateBurstsFile(4096, 1000); }},
        {"times-go-back.mid", [] { return generateTimesGoBackFile(300000); }},
    };
    if (argc == 4) {
        // One file only, for a run by hand: 15 instrument tracks of that many
        // events each, or two tracks taking turns.
        const std::uint64_t events = std::strtoull(argv[3], nullptr, 10);
        const bool turns = one == "--taking-turns";
        const GeneratedFile file = turns ? generateTakingTurnsFile(events) : generateHugeFile(events);
        const char* const name = turns ? "taking-turns.mid" : "huge.mid";
        if (!writeFile(directory + "/" + name, file.Bytes))
            return 1;
        std::printf("%s %llu %zu\n", name, static_cast<unsigned long long>(file.EventCount), file.Bytes.size());
        return 0;
    }
    for (const auto& input : inputs) {
        const GeneratedFile file = input.Generate();
        if (!writeFile(directory + "/" + input.Name, file.Bytes))
            return 1;
        std::printf("%s %llu %zu\n", input.Name, static_cast<unsigned long long>(file.EventCount),
                    file.Bytes.size());
    }
    return 0;
}
