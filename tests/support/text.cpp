/*
 * Counts substrings and splits text into lines, without keeping state.
 */
#include "support/text.h"

namespace tavix::test {

int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // Advances one character, not the length of `part`, so "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::vector<std::string> nonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // An empty line has end equal to start: "a\n\nb" gives "a" and "b".
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tavix::test
