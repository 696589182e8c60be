#pragma once

#include <cstddef>
#include <string_view>

namespace tavix::base {

// What decodeUtf8 yields for a byte that does not start a well-formed UTF-8
// sequence (length 1). A well-formed U+FFFD is three bytes long, so the
// length tells the two apart.
inline constexpr char32_t kInvalidUtf8 = 0xFFFD;

struct Utf8Rune {
    char32_t rune;
    std::size_t length;  // bytes, 1..4

    bool invalid() const { return length == 1 && rune == kInvalidUtf8; }
};

// Decodes the UTF-8 sequence at text[at] (at < text.size()). Overlong
// forms, surrogates, code points past U+10FFFF and cut-off sequences are not
// well-formed: their first byte decodes as kInvalidUtf8 of length 1, and
// decoding goes on with the next byte.
Utf8Rune decodeUtf8(std::string_view text, std::size_t at);

}  // namespace tavix::base
