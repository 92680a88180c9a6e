// The command line's progress line: when standard error is a terminal and a
// conversion has run for a while, one line there saying what it is doing and
// how far it got ("converting 87%"), rewritten in place, and cleared before
// any other line is written (the success line, a warning, the failure).
#pragma once

#include <midi0.hpp>

#include <chrono>
#include <functional>
#include <string_view>

// How long a conversion runs before its line shows: a short run stays silent.
inline constexpr std::chrono::milliseconds ProgressLineDelay{1000};

// The progress function that shows the line, from `delay` after this call;
// an empty one when standard error is not a terminal (or a dumb one, which
// cannot clear a line).
std::function<void(const midi0::Progress&)> progressLine(std::chrono::milliseconds delay);

// Takes the line off the terminal, if it is shown, so that the next line
// starts on an empty one.
void clearProgressLine();

// Writes text to standard error in as few writes as it takes (one, unless
// cut short), looping on short ones; a standard error gone away is no
// reason to stop, so failures are let be. The log lines go through it too.
void writeToStandardError(std::string_view text);
