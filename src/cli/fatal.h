// The log: one stderr line "YYYY/MM/DD HH:MM:SS message" per warning, and the
// fatal stop, which writes the last one and ends the process with status 1.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The line as written, local time; a newline is added unless the message has one.
std::string fatalLine(std::time_t when, std::string_view message);

// Writes one log line and goes on.
void writeLogLine(std::string_view message);

[[noreturn]] void fatalStop(std::string_view message);
