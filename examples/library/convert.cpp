// convert.c with the C++ API: midi0::convert on the bytes of IN, written to OUT.
//
//   convert++ IN OUT [--max | --metadata SETTINGS]
#include <midi0.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// An empty file gives an empty string, which callers can tell apart from the nullopt of a file
// that does not open.
std::optional<std::string> readFile(const char* path)
{
    // Binary mode matters on Windows, where text mode would alter bytes that look like line ends.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(file), {}};
    if (file.bad())
        return std::nullopt;
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    midi0::Options options;
    // Declared outside the branch so that the settings text outlives the conversion that uses it.
    std::optional<std::string> settings;
    // An unknown option with four or five arguments matches neither branch and ends at the usage
    // message, while exactly three arguments keep the default options.
    if (argc == 4 && std::string_view(argv[3]) == "--max") {
        options.adjustment = midi0::Adjustment::Max;
    } else if (argc == 5 && std::string_view(argv[3]) == "--metadata") {
        settings = readFile(argv[4]);
        if (!settings) {
            std::cerr << "cannot read " << argv[4] << "\n";
            return 1;
        }
        options.adjustment = midi0::Adjustment::Settings;
        options.settings = *settings;
    } else if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " IN OUT [--max | --metadata SETTINGS] (midi0 "
                  << midi0::version() << ")\n";
        return 2;
    }
    const std::optional<std::string> input = readFile(argv[1]);
    if (!input) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    // Bytes above 0x7F may be negative as char; the conversion wraps them back, so -1 becomes
    // 0xFF.
    const std::vector<std::uint8_t> bytes(input->begin(), input->end());
    const midi0::Result<midi0::Converted> converted = midi0::convert(bytes, options);
    if (!converted.ok()) {
        std::cerr << converted.error().Message << "\n";
        return 1;
    }
    const std::vector<std::uint8_t>& output = converted.value().output;
    // Opened only after the conversion succeeded, because opening truncates: bad input leaves an
    // existing OUT as it was.
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
    // Closing flushes the buffer, so the test below covers opening, writing and errors that appear
    // only at the flush.
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
