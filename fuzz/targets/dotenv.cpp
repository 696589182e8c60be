// The key=value reader of ".env" and "tavix.conf": whatever an installer or an
// older version left in the file.
//
// Invariants besides "no crash, no sanitizer report":
//   - a file fails exactly when a line is over-long or malformed or its
//     expansion passes the bound, and the error names a line of the file;
//   - the values hold no more than the file's bytes and what the expansion
//     bound lets in;
//   - names hold no separator and no surrounding (Unicode) white space;
//   - line ends: a file with CR LF line ends reads as the same file with LF;
//   - a comment line appended changes nothing;
//   - the lines before any line break read on their own, and assign a subset
//     of the names;
//   - every assignment read, written back by the line writer, reads back as
//     the same value.

#include "config/dotenv.h"

#include <string>

#include "base/unicode_space.h"
#include "fuzz_support.h"

namespace {

using tavix::config::DotenvMap;
using tavix::config::formatDotenvLine;
using tavix::config::kMaxExpandedBytes;
using tavix::config::kMaxLineBytes;
using tavix::config::parseDotenv;
using tavix::fuzz::shown;

// The longest line of the file with its line break, and the number of lines.
struct Lines {
    std::size_t longest = 0;
    std::size_t count = 0;
};

Lines measure(std::string_view bytes)
{
    Lines lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t feed = bytes.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        lines.longest = std::max(lines.longest, end - start);
        ++lines.count;
        start = end;
    }
    return lines;
}

bool isPlainName(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = tavix::fuzz::asText(data, size);
    const auto parsed = parseDotenv(bytes);
    const Lines lines = measure(bytes);

    if (!parsed) {
        const std::string& error = parsed.error().text();
        FUZZ_CHECK(error.starts_with("line "), error);
        const std::size_t number = std::stoul(error.substr(5));
        FUZZ_CHECK(number >= 1 && number <= lines.count, error);
        return 0;
    }
    FUZZ_CHECK(lines.longest <= kMaxLineBytes, "an over-long line was accepted");
    std::size_t held = 0;
    for (const auto& [name, value] : *parsed)
        held += value.size();
    FUZZ_CHECK(held <= bytes.size() + kMaxExpandedBytes, "the values hold " + std::to_string(held) + " bytes");

    for (const auto& [name, value] : *parsed) {
        FUZZ_CHECK(name.find('=') == std::string::npos, shown(name));
        FUZZ_CHECK(name.find('\n') == std::string::npos, shown(name));
        FUZZ_CHECK(tavix::base::trimUnicodeSpace(name) == name, shown(name));
    }

    // CR LF line ends read like LF ones (a file that holds no CR of its own,
    // and whose longer lines stay within the limit).
    if (bytes.find('\r') == std::string_view::npos && lines.longest < kMaxLineBytes) {
        std::string crlf;
        for (char c : bytes) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        const auto again = parseDotenv(crlf);
        FUZZ_CHECK(again.has_value(), again.error().text());
        FUZZ_CHECK(*again == *parsed, "CR LF line ends read differently");
    }

    // A comment line appended changes nothing (the last line gains a line
    // feed, which changes nothing either unless it ends with a CR).
    if (!bytes.ends_with('\r') && lines.longest < kMaxLineBytes) {
        std::string commented(bytes);
        if (!commented.empty() && !commented.ends_with('\n'))
            commented += '\n';
        commented += "# x=\"'#\n";
        const auto again = parseDotenv(commented);
        FUZZ_CHECK(again.has_value(), again.error().text());
        FUZZ_CHECK(*again == *parsed, "a trailing comment line changed the values");
    }

    // The whole lines before the last line feed read on their own.
    if (const std::size_t feed = bytes.rfind('\n'); feed != std::string_view::npos) {
        const auto head = parseDotenv(bytes.substr(0, feed + 1));
        FUZZ_CHECK(head.has_value(), head.error().text());
        for (const auto& [name, value] : *head)
            FUZZ_CHECK(parsed->contains(name), "a name of the first lines is lost: " + shown(name));
    }

    // The line writer carries every value read (those it accepts) back.
    for (const auto& [name, value] : *parsed) {
        if (!isPlainName(name))
            continue;
        const auto line = formatDotenvLine(name, value);
        if (!line)
            continue;
        const auto back = parseDotenv(*line + "\n");
        FUZZ_CHECK(back.has_value(), back.error().text());
        FUZZ_CHECK(back->size() == 1 && back->begin()->first == name && back->begin()->second == value,
                   "written " + shown(*line) + " for " + shown(value));
    }
    return 0;
}
