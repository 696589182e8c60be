/*
 * Classifies code points as white space and trims UTF-8 text by decoding it one sequence at a
 * time. The trimming functions return views into the caller's text, so that text must outlive
 * them.
 */
#include "base/unicode_space.h"

#include "base/utf8.h"

namespace tavix::base {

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

std::string_view trimLeadingUnicodeSpace(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Rune next = decodeUtf8(text, at);
        // An invalid byte ends the trimming even though its replacement rune is an ordinary code
        // point.
        if (next.invalid() || !isUnicodeSpace(next.rune))
            break;
        at += next.length;
    }
    return text.substr(at);
}

std::string_view trimTrailingUnicodeSpace(std::string_view text)
{
    // Forwards, as only a forward decoding tells where each sequence starts:
    // the end of the last code point that is not white space.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Rune next = decodeUtf8(text, at);
        // Advancing first makes `end` fall just past the current code point: "a b " ends at 3, and
        // text of only spaces keeps 0.
        at += next.length;
        if (next.invalid() || !isUnicodeSpace(next.rune))
            end = at;
    }
    return text.substr(0, end);
}

std::string_view trimUnicodeSpace(std::string_view text)
{
    return trimTrailingUnicodeSpace(trimLeadingUnicodeSpace(text));
}

bool isUnicodeBlank(std::string_view text)
{
    return trimLeadingUnicodeSpace(text).empty();
}

}  // namespace tavix::base
