// The settings parser on arbitrary text. A bad value is an error to check:
//   parseFloat: parsing "VALUE": invalid syntax   (or: value out of range)
// with VALUE escaped so the log line carries no raw control byte.
#include "check.h"
#include "adjust/adjust.h"
#include "base/text.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view Prefix = "parseFloat: parsing \"";
constexpr std::string_view Syntax = "\": invalid syntax";
constexpr std::string_view Range = "\": value out of range";

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the UTF-8 form of a code point below U+0800.
void appendUtf8(std::string& out, unsigned codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Undoes the escaping of the quoted value; false on an escape the quoting
// never produces.
bool unquote(std::string_view quoted, std::string& out)
{
    for (size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"')
            return false; // a quote inside must have been escaped
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == quoted.size())
            return false;
        const char kind = quoted[i];
        if (kind == '\\' || kind == '"') {
            out += kind;
        } else if (kind == 't' || kind == 'n' || kind == 'r') {
            out += kind == 't' ? '\t' : kind == 'n' ? '\n' : '\r';
        } else if (kind == 'x' || kind == 'u') {
            const size_t digits = kind == 'x' ? 2 : 4;
            if (quoted.size() - i - 1 < digits)
                return false;
            unsigned value = 0;
            for (size_t d = 0; d < digits; ++d) {
                const int digit = hexDigit(quoted[i + 1 + d]);
                if (digit < 0)
                    return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            i += digits;
            if (kind == 'x')
                out += static_cast<char>(value);
            else
                appendUtf8(out, value);
        } else {
            return false;
        }
    }
    return true;
}

// No C0 control, DEL or C1 control (U+0080..U+009F as UTF-8) reaches the log.
bool hasNoControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
    }
    return true;
}

// Checks the shape of a parse error and returns the value it quotes.
std::string checkError(std::string_view content, const std::string& message)
{
    FUZZ_CHECK(message.rfind(Prefix, 0) == 0);
    const bool syntax = endsWith(message, Syntax);
    FUZZ_CHECK(syntax || endsWith(message, Range));
    FUZZ_CHECK(hasNoControls(message));
    const std::string_view quoted = std::string_view(message).substr(
        Prefix.size(), message.size() - Prefix.size() - (syntax ? Syntax : Range).size());
    std::string value;
    FUZZ_CHECK(unquote(quoted, value));
    // The value is a piece of the text, and parsing it alone fails the same way.
    FUZZ_CHECK(content.find(value) != std::string_view::npos);
    Result<float> again = parseFloat(value);
    FUZZ_CHECK(!again.ok());
    FUZZ_CHECK(again.error().Message == message);
    return value;
}

void checkFactor(std::string_view content, std::string_view key, float value)
{
    FUZZ_CHECK(std::isfinite(value));
    // A factor other than 1 was set by a line holding its key.
    if (value != 1.0f)
        FUZZ_CHECK(content.find(key) != std::string_view::npos);
}

void checkTrimmed(std::string_view text)
{
    const std::string_view trimmed = trimSpace(text);
    FUZZ_CHECK(trimmed.data() >= text.data() &&
               trimmed.data() + trimmed.size() <= text.data() + text.size());
    FUZZ_CHECK(trimSpace(trimmed) == trimmed);
    if (!trimmed.empty()) {
        constexpr std::string_view asciiSpace = " \t\n\v\f\r";
        FUZZ_CHECK(asciiSpace.find(trimmed.front()) == std::string_view::npos);
        FUZZ_CHECK(asciiSpace.find(trimmed.back()) == std::string_view::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    checkTrimmed(content);

    // The whole text as one value: either a finite float or the error shape.
    Result<float> single = parseFloat(content);
    if (single.ok())
        FUZZ_CHECK(std::isfinite(single.value()));
    else
        FUZZ_CHECK(checkError(content, single.error().Message) == content);

    Result<Settings> parsed = readSettings(content);
    if (!parsed.ok()) {
        // A value of one line, trimmed.
        const std::string value = checkError(content, parsed.error().Message);
        FUZZ_CHECK(trimSpace(value) == value);
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        return 0;
    }
    const Settings& settings = parsed.value();
    checkFactor(content, "volume", settings.volume);
    checkFactor(content, "speed", settings.speed);
    for (int channel = 0; channel < 16; ++channel)
        checkFactor(content, "channelVolume" + std::to_string(channel),
                    settings.channels[channel].volumeChange);
    return 0;
}
