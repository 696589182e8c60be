#pragma once

#include <string>

namespace tavix::peripheral {

// A wide string from hidapi (one code point per wchar_t) as UTF-8 text. Null,
// or a string holding a value that is no Unicode scalar value (a surrogate,
// or above 10FFFF), gives empty text.
[[nodiscard]] std::string wideToUtf8(const wchar_t* text);

}  // namespace tavix::peripheral
