#pragma once

#include <string>
#include <string_view>

namespace tavix::base {

// Quotes `value` as one word for a POSIX shell line: single quotes around it,
// each embedded single quote written as '\''. Whatever the value holds, the
// shell passes it through as one literal argument.
inline std::string shellQuote(std::string_view value)
{
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace tavix::base
