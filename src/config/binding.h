#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "config/environment.h"

namespace tavix::config {

// Binds the environment into a record: the fields in declared order, each
// from its variable. A variable that is not set fails with "required key
// <NAME> missing value" (set to the empty text counts as set). Text fields
// take the value unchanged; TavixId parses as an integer literal (see
// parseIntegerLiteral); Peripherals is the empty list for a blank value, else
// the value cut at every ',' (entries not trimmed, empty ones kept). The first
// error stops binding.
[[nodiscard]] base::Result<Config> bindConfig(const Environment& environment);

// A signed 32-bit integer literal: optional sign, then decimal digits, or
// "0x"/"0o"/"0b" (either case) and digits of base 16/8/2, or a leading "0"
// and octal digits; single underscores may separate digits (and follow a base
// prefix). The error text is the cause, e.g.
// `strconv.ParseInt: parsing "0x": invalid syntax` or `... value out of range`.
[[nodiscard]] base::Result<std::int32_t> parseIntegerLiteral(std::string_view text);

}  // namespace tavix::config
