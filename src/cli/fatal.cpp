#include "cli/fatal.h"

#include "cli/files.h"
#include "cli/progressline.h"

#include <cstdlib>

std::string fatalLine(std::time_t when, std::string_view message)
{
    const std::tm local = localTime(when);
    char stamp[32];
    const size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, stampLength);
    line.append(message);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    return line;
}

void writeLogLine(std::string_view message)
{
    clearProgressLine(); // the log line starts on a line of its own
    const std::string line = fatalLine(std::time(nullptr), message);
    // One write, so the line cannot interleave with another process's output.
    writeToStandardError(line);
}

[[noreturn]] void fatalStop(std::string_view message)
{
    writeLogLine(message);
    std::exit(1);
}
