/*
 * Trims, parses and quotes text that may hold damaged UTF-8. Trimming and quoting share one strict
 * decoder, which reports a bad sequence as a single invalid byte, so quoting moves on past damage
 * and trimming stops at it. Number parsing checks the grammar by hand before the C library
 * converts, and its errors show the refused text through the same quoting.
 */
#include "base/text.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char32_t Invalid = 0xFFFFFFFF;

struct Decoded {
    char32_t CodePoint = Invalid; // Invalid for a byte that starts no valid sequence
    size_t Length = 1;
};

// Decodes one UTF-8 sequence at the start of text, rejecting overlong forms,
// surrogates and values above U+10FFFF.
Decoded decodeUtf8(std::string_view text)
{
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byteAt(0);
    if (lead < 0x80)
        return {lead, 1};
    size_t length;
    char32_t value;
    char32_t minimum;
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
    // both are refused along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    if (text.size() < length)
        return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byteAt(i) & 0xC0) != 0x80)
            return {};
        value = (value << 6) | (byteAt(i) & 0x3F);
    }
    // The lead byte alone lets through E0 80 80, which decodes to 0, below its minimum of 0x800,
    // and ED A0 80, the surrogate U+D800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {};
    return {value, length};
}

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character that ends text, or 0.
size_t trailingSpaceLength(std::string_view text)
{
    // A UTF-8 sequence is at most 4 bytes; try each possible start.
    for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const Decoded decoded = decodeUtf8(text.substr(text.size() - length));
        // The sequence must fill the whole suffix. Otherwise a space followed by a stray byte 80
        // would decode as a space at length 2, and both bytes would be cut.
        if (decoded.CodePoint != Invalid && decoded.Length == length)
            return isWhiteSpace(decoded.CodePoint) ? length : 0;
    }
    return 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

size_t skipDigits(std::string_view text, size_t at)
{
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at;
}

// Takes an optional sign, digits on at least one side of an optional point, and an optional
// exponent that needs digits: "5.", ".5" and "1e-3" pass, "." and "1e" fail. So do "inf", "nan"
// and "0x10", which strtof would accept.
bool isDecimalNumber(std::string_view text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const size_t integerStart = at;
    at = skipDigits(text, at);
    bool hasDigits = at > integerStart;
    if (at < text.size() && text[at] == '.') {
        const size_t fractionStart = ++at;
        at = skipDigits(text, at);
        hasDigits = hasDigits || at > fractionStart;
    }
    if (!hasDigits)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        const size_t exponentStart = at;
        at = skipDigits(text, at);
        if (at == exponentStart)
            return false;
    }
    return at == text.size();
}

midi0::Error parseError(std::string_view text, const char* reason)
{
    return midi0::Error{"parseFloat: parsing " + quoteText(text) + ": " + reason};
}

void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits)
{
    // A two-character prefix, at most eight hex digits and the terminator need 11 bytes.
    char escape[12];
    std::snprintf(escape, sizeof escape, "%s%0*x", prefix, digits, value);
    out += escape;
}

} // namespace

std::string_view trimSpace(std::string_view text)
{
    for (;;) {
        if (text.empty())
            return text;
        const Decoded decoded = decodeUtf8(text);
        if (decoded.CodePoint == Invalid || !isWhiteSpace(decoded.CodePoint))
            break;
        text.remove_prefix(decoded.Length);
    }
    while (const size_t length = trailingSpaceLength(text))
        text.remove_suffix(length);
    return text;
}

midi0::Result<float> parseFloat(std::string_view text)
{
    if (!isDecimalNumber(text))
        return parseError(text, "invalid syntax");
    // The syntax check leaves only what strtof reads the same in every locale
    // we run in (the program never changes the "C" locale). strtof rounds
    // directly to float, and returns a subnormal or zero on underflow.
    const std::string terminated(text);
    errno = 0;
    const float value = std::strtof(terminated.c_str(), nullptr);
    // The syntax check has refused a spelled-out infinity, so one here means overflow, as from
    // "1e39".
    if (std::isinf(value))
        return parseError(text, "value out of range");
    return value;
}

std::string quoteText(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const Decoded decoded = decodeUtf8(text);
        const char32_t c = decoded.CodePoint;
        if (c == Invalid) {
            appendHexEscape(out, "\\x", static_cast<unsigned char>(text[0]), 2);
        } else if (c == '\\' || c == '"') {
            // Escaping the backslash keeps real escapes distinct: the byte FF becomes \xff, while
            // the four typed characters \xff become \\xff.
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, "\\x", static_cast<unsigned>(c), 2);
        } else if (c >= 0x80 && c <= 0x9F) {
            // C1 controls: some terminals act on them (U+009B starts a sequence).
            appendHexEscape(out, "\\u", static_cast<unsigned>(c), 4);
        } else {
            out.append(text.substr(0, decoded.Length));
        }
        // Length is 1 for an invalid byte, so decoding resumes at the very next one: E2 41 gives
        // \xe2A.
        text.remove_prefix(decoded.Length);
    }
    out += '"';
    return out;
}

// One control byte gets the whole path quoted, so a newline in a name cannot split the message;
// spaces or quotes alone leave it as it is.
std::string shownPath(std::string_view path)
{
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return quoteText(path);
    }
    return std::string(path);
}
