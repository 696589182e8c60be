#include "config/text.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace tavix::config::text {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at s[i]: the code point and its length in bytes.
// A byte that does not start a valid sequence decodes as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char b0 = at(0);
    if (b0 < 0x80)
        return {b0, 1};
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && isContinuation(at(1)))
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (at(1) >= lo && at(1) <= hi && isContinuation(at(2)))
            return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)))
            return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                          (at(3) & 0x3F)),
                    4};
    }
    return {kInvalid, 1};
}

bool isPrintable(char32_t rune)
{
    if (rune < 0x80)
        return rune >= 0x20 && rune < 0x7F;
    if (rune <= 0xA0 || rune == 0xAD || isUnicodeSpace(rune))
        return false;
    if ((rune >= 0x200B && rune <= 0x200F) || (rune >= 0x202A && rune <= 0x202E) ||
        (rune >= 0x2060 && rune <= 0x206F) || rune == 0xFEFF)
        return false;  // format characters
    if ((rune >= 0xE000 && rune <= 0xF8FF) || (rune & 0xFFFE) == 0xFFFE)
        return false;  // private use, non-characters
    return true;
}

}  // namespace

bool isUnicodeSpace(char32_t rune)
{
    switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return rune >= 0x2000 && rune <= 0x200A;
    }
}

std::string_view trimLeadingSpace(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto [rune, length] = decode(s, i);
        if (!isUnicodeSpace(rune))
            break;
        i += length;
    }
    return s.substr(i);
}

bool isBlank(std::string_view s)
{
    return trimLeadingSpace(s).empty();
}

std::string quoteForError(std::string_view s)
{
    std::string out = "\"";
    char buffer[16];
    for (std::size_t i = 0; i < s.size();) {
        auto [rune, length] = decode(s, i);
        const unsigned char byte = static_cast<unsigned char>(s[i]);
        if (rune == kInvalid && length == 1 && byte >= 0x80) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            out += buffer;
        } else if (rune == U'"' || rune == U'\\') {
            out += '\\';
            out += static_cast<char>(rune);
        } else if (isPrintable(rune)) {
            out.append(s.substr(i, length));
        } else {
            switch (rune) {
            case U'\a': out += "\\a"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\v': out += "\\v"; break;
            default:
                if (rune < 0x20 || rune == 0x7F)
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(rune));
                else if (rune < 0x10000)
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(rune));
                else
                    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(rune));
                out += buffer;
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace tavix::config::text
