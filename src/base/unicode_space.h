#pragma once

#include <string_view>

namespace tavix::base {

// White space as Unicode defines it (the White_Space property), for trimming
// names and texts that may come from any editor or device: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Text is decoded as UTF-8 (base/utf8.h); a byte that is
// not part of a well-formed sequence is never white space, so trimming never
// cuts into or through invalid bytes. Reentrant.

bool isUnicodeSpace(char32_t rune);

// `text` without its leading, trailing, or leading and trailing white space.
// The result is a view into `text`.
std::string_view trimLeadingUnicodeSpace(std::string_view text);
std::string_view trimTrailingUnicodeSpace(std::string_view text);
std::string_view trimUnicodeSpace(std::string_view text);

// True when `text` is empty or holds only white space.
bool isUnicodeBlank(std::string_view text);

}  // namespace tavix::base
