#pragma once

#include <string>
#include <vector>

namespace tavix::test {

// How often `part` occurs in `text` (overlapping occurrences count).
int occurrences(const std::string& text, const std::string& part);

// The lines of `text` without their line feeds, empty ones left out.
std::vector<std::string> nonEmptyLines(const std::string& text);

}  // namespace tavix::test
