// Errors as values: every operation that can fail returns a Result or a Status,
// and only the driver turns the first error into the fatal log line. The types
// are the library's own (include/midi0.hpp), so its callers see the same ones.
#pragma once

#include <midi0.hpp>

#include <string_view>

using midi0::Error;
using midi0::Result;
using midi0::Status;

// "OPERATION PATH: system error text in lower case", e.g.
// "open in.mid: no such file or directory"; PATH as shownPath shows it.
Error fileError(std::string_view operation, std::string_view path, int errorNumber);
