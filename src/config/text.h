#pragma once

#include <string>
#include <string_view>

// Small text helpers shared by the key=value reader, the binder and the file
// writer. Internal to the config module.
namespace tavix::config::text {

// True when `s` is empty or holds only Unicode white space
// (base/unicode_space.h).
bool isBlank(std::string_view s);

// `s` in double quotes with escapes for quotes, backslashes, control bytes,
// invalid UTF-8 and non-printable code points, as the integer parser's error
// text quotes the offending input.
std::string quoteForError(std::string_view s);

}  // namespace tavix::config::text
