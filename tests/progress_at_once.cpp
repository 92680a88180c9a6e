// midi0 with its progress line shown from the start of a conversion, for the
// tests of that line: any conversion then shows it, however fast it runs.
#include "cli/main.h"

int main(int argc, char** argv)
{
    return runMidi0(argc, argv, std::chrono::milliseconds{0});
}
