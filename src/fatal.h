// The fatal log: one stderr line "YYYY/MM/DD HH:MM:SS message", then exit status 1.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The line as written, local time; a newline is added unless the message has one.
std::string fatalLine(std::time_t when, std::string_view message);

[[noreturn]] void fatalStop(std::string_view message);
