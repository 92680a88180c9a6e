// Text helpers for the settings file: Unicode white-space trimming over UTF-8,
// strict decimal float parsing, and quoting of user text for the log.
#pragma once

// The library's Result, without error.h: the errors' messages quote through here.
#include <midi0.hpp>

#include <string>
#include <string_view>

// Strips leading and trailing characters with the Unicode White_Space property,
// decoding UTF-8; invalid sequences and U+FEFF are not white space.
std::string_view trimSpace(std::string_view text);

// Decimal notation only: [+-] digits [. digits] [(e|E) [+-] digits], digits on at
// least one side of the point, rounded to the nearest float. Errors read
// `parseFloat: parsing "TEXT": invalid syntax` or `... value out of range`.
midi0::Result<float> parseFloat(std::string_view text);

// TEXT in double quotes with backslash, quote, control characters and invalid
// UTF-8 escaped (\\, \", \t, \x1b, \u009b), so it cannot steer a terminal.
std::string quoteText(std::string_view text);

// A file's path as messages name it: exactly as given, unless it holds a
// control character (a byte below 0x20, or 0x7F); then quoted as quoteText
// quotes, so that nothing in it reaches the terminal raw.
std::string shownPath(std::string_view path);
