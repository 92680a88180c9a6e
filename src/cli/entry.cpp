#include "cli/fatal.h"
#include "cli/files.h"
#include "cli/main.h"

#include <new>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments = startProgram(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    try {
        return runMidi0(static_cast<int>(arguments.size()), pointers.data());
    } catch (const std::bad_alloc&) {
        // A file too large for this machine's memory still ends with one log line.
        fatalStop("out of memory");
    }
}
