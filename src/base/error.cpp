/*
 * Builds the message for a failed file operation from the system's text for errorNumber, lowered
 * byte by byte, and the printable path.
 */
#include "base/error.h"

#include "base/text.h"

#include <cctype>
#include <cstring>

Error fileError(std::string_view operation, std::string_view path, int errorNumber)
{
    std::string text = std::strerror(errorNumber);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string message(operation);
    message.append(" ").append(shownPath(path)).append(": ").append(text);
    return Error{std::move(message)};
}
