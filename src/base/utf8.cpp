/*
 * Decodes one UTF-8 sequence by choosing a branch from its first byte, then checking the remaining
 * length and the continuation bytes. Whatever no branch accepts falls through to the invalid
 * result.
 */
#include "base/utf8.h"

namespace tavix::base {
namespace {

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

}  // namespace

Utf8Rune decodeUtf8(std::string_view text, std::size_t at)
{
    // Does no bounds check, so each branch must test `left` before reading past byte 0.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t left = text.size() - at;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return {b0, 1};
    // C0 and C1 are left out because they could only start overlong forms. Example: C3 A9 gives (3
    // << 6) | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && isContinuation(byte(1)))
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3) {
        // E0 needs A0..BF after it (no overlong form), ED 80..9F (no surrogate).
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (byte(1) >= lo && byte(1) <= hi && isContinuation(byte(2)))
            return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
        // F0 needs 90..BF after it (no overlong form), F4 80..8F (<= U+10FFFF).
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (byte(1) >= lo && byte(1) <= hi && isContinuation(byte(2)) && isContinuation(byte(3)))
            return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                          (byte(3) & 0x3F)),
                    4};
    }
    // Length 1, never 0, so a caller's decoding loop moves on.
    return {kInvalidUtf8, 1};
}

}  // namespace tavix::base
