#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

// Reader (and line writer) for the key=value files ".env" and "tavix.conf".
//
// The rules, in the order they apply to each line:
//   - lines end at a line feed; a carriage return right before the line feed
//     is dropped; the last line needs no line feed. A line with its line break
//     may hold at most kMaxLineBytes bytes, a longer one fails the file.
//   - blank lines and lines whose first non-blank character is '#' are skipped.
//   - comments: the line is cut at every '#'. A piece holding exactly one '"'
//     or exactly one '\'' opens a quoted stretch, or closes the open one. The
//     first piece is kept, and so is every piece that opens a stretch, lies
//     inside one or closes one; the kept pieces are joined again with '#'.
//   - separator: the first '=', unless a ':' comes before it (or there is no
//     '='); then the first ':'. A line with neither is malformed.
//   - name: the text before the separator, stripped of white space and of a
//     leading "export" followed by white space.
//   - value: the text after the separator stripped of spaces (only spaces).
//     Values of two or more bytes lose a pair of enclosing '\'' or '"'. Inside
//     double quotes "\n" and "\r" become LF and CR, and any other backslash is
//     dropped (the byte after it kept) unless a '$' follows it. Unless the value
//     was single-quoted, '$', an optional '(', an optional '{', a NAME of A-Z,
//     0-9 and '_' and an optional '}' become the value an earlier line of the
//     same file gave NAME, or nothing ("$(NAME)" thus keeps its ')'); a
//     backslash before the '$' keeps the text and is itself dropped; a '$'
//     without a name stays.
//   - the last assignment of a name wins.
//   - the expansions of one file may bring in kMaxExpandedBytes in all; more
//     fails the file.
// The functions are pure and thread-safe; a DotenvLineReader serves one file
// on one thread.
namespace tavix::config {

// Name -> value as the lines of one file assigned them.
using DotenvMap = std::map<std::string, std::string, std::less<>>;

// The longest line a file may hold, its line break included.
inline constexpr std::size_t kMaxLineBytes = 65536;

struct DotenvAssignment {
    std::string name;
    std::string value;

    bool operator==(const DotenvAssignment&) const = default;
};

// How many bytes the "$NAME" expansions of one file may bring into its values
// in all: as much as one line may hold. Without a bound a few dozen lines that
// each name the previous value twice would double it line by line, past any
// memory.
inline constexpr std::size_t kMaxExpandedBytes = kMaxLineBytes;

// Parses the whole content of a file. A malformed or over-long line, or one
// whose expansion goes past kMaxExpandedBytes, fails the whole file; the error
// text names the line number.
[[nodiscard]] base::Result<DotenvMap> parseDotenv(std::string_view bytes);

// Reads the lines of one file in order, each already cut from the file
// without its line break (and its carriage return): a line's "$NAME" sees the
// values of the lines read before it, and all of them share the expansion
// bound.
class DotenvLineReader {
public:
    // The line's assignment, also recorded for the lines after it; nothing for
    // a skipped line.
    [[nodiscard]] base::Result<std::optional<DotenvAssignment>> read(std::string_view line);

    // The values assigned so far (the last assignment of each name).
    const DotenvMap& values() const& { return values_; }
    DotenvMap values() && { return std::move(values_); }

private:
    DotenvMap values_;
    std::size_t expandedBytes_ = 0;
};

// A line (without line break) that assigns `value` to `name` and reads back as
// exactly that under the rules above, in whatever earlier lines precede it:
// the value verbatim when it reads back unchanged so, else in double quotes
// with backslash escapes, else in single quotes. Nothing when no form reads
// back unchanged (see the .cpp for which values those are), when the value
// holds a NUL byte, or when the line would exceed kMaxLineBytes.
[[nodiscard]] std::optional<std::string> formatDotenvLine(std::string_view name, std::string_view value);

}  // namespace tavix::config
