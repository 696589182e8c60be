#include "config/text.h"

#include <cctype>
#include <cstdio>

#include "base/unicode_space.h"
#include "base/utf8.h"

namespace tavix::config::text {
namespace {

bool isPrintable(char32_t rune)
{
    if (rune < 0x80)
        return rune >= 0x20 && rune < 0x7F;
    if (rune <= 0xA0 || rune == 0xAD || base::isUnicodeSpace(rune))
        return false;
    if ((rune >= 0x200B && rune <= 0x200F) || (rune >= 0x202A && rune <= 0x202E) ||
        (rune >= 0x2060 && rune <= 0x206F) || rune == 0xFEFF)
        return false;  // format characters
    if ((rune >= 0xE000 && rune <= 0xF8FF) || (rune & 0xFFFE) == 0xFFFE)
        return false;  // private use, non-characters
    return true;
}

}  // namespace

bool isBlank(std::string_view s)
{
    return base::isUnicodeBlank(s);
}

std::string quoteForError(std::string_view s)
{
    std::string out = "\"";
    char buffer[16];
    for (std::size_t i = 0; i < s.size();) {
        const base::Utf8Rune decoded = base::decodeUtf8(s, i);
        const auto [rune, length] = decoded;
        const unsigned char byte = static_cast<unsigned char>(s[i]);
        if (decoded.invalid() && byte >= 0x80) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            out += buffer;
        } else if (rune == U'"' || rune == U'\\') {
            out += '\\';
            out += static_cast<char>(rune);
        } else if (isPrintable(rune)) {
            out.append(s.substr(i, length));
        } else {
            switch (rune) {
            case U'\a':
                out += "\\a";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\v':
                out += "\\v";
                break;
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
