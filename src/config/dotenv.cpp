#include "config/dotenv.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/unicode_space.h"

namespace tavix::config {
namespace {

using base::fail;

bool isVariableNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Cuts the comment off a line. Quote characters are counted per piece
// between '#' signs, whatever escapes stand before them.
std::string cutComment(std::string_view line)
{
    if (line.find('#') == std::string_view::npos)
        return std::string(line);
    std::vector<std::string_view> kept;
    bool open = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t hash = line.find('#', start);
        const std::string_view piece =
            line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
        const bool toggles = std::ranges::count(piece, '"') == 1 || std::ranges::count(piece, '\'') == 1;
        if (toggles) {
            if (open) {
                open = false;
                kept.push_back(piece);
            } else {
                open = true;
            }
        }
        if (kept.empty() || open)
            kept.push_back(piece);
        if (hash == std::string_view::npos)
            break;
        start = hash + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            joined += '#';
        joined.append(kept[i]);
    }
    return joined;
}

// The name: without the white space around it and without a leading
// "export" that white space follows. White space is Unicode's (a no-break
// space or a vertical tab that an editor left around a name counts), unlike
// around values, where only spaces are cut.
std::string parseName(std::string_view raw)
{
    raw = base::trimLeadingUnicodeSpace(raw);
    constexpr std::string_view kExport = "export";
    if (raw.starts_with(kExport)) {
        const std::string_view rest = raw.substr(kExport.size());
        const std::string_view afterSpace = base::trimLeadingUnicodeSpace(rest);
        if (afterSpace.size() < rest.size())
            raw = afterSpace;
    }
    return std::string(base::trimTrailingUnicodeSpace(raw));
}

// The backslash rules of a double-quoted value, in two passes: first "\n"
// and "\r" (every other backslash pair passes unchanged), then every
// backslash not followed by '$' is dropped and the byte after it kept.
std::string undoEscapes(std::string_view v)
{
    std::string first;
    first.reserve(v.size());
    for (std::size_t i = 0; i < v.size();) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char next = v[i + 1];
            if (next == 'n') {
                first += '\n';
            } else if (next == 'r') {
                first += '\r';
            } else {
                first += '\\';
                first += next;
            }
            i += 2;
        } else {
            first += v[i++];
        }
    }
    std::string second;
    second.reserve(first.size());
    for (std::size_t i = 0; i < first.size();) {
        if (first[i] == '\\' && (i + 1 == first.size() || first[i + 1] != '$')) {
            // Dropped; a trailing backslash has nothing after it to keep.
            if (i + 1 < first.size())
                second += first[i + 1];
            i += 2;
        } else {
            second += first[i++];
        }
    }
    return second;
}

// Replaces the "$NAME" forms of `v`, adding what they bring in to
// `expandedBytes`; nothing once that passes kMaxExpandedBytes.
std::optional<std::string> expandVariables(std::string_view v, const DotenvMap& earlier, std::size_t& expandedBytes)
{
    std::string out;
    out.reserve(v.size());
    std::size_t i = 0;
    while (i < v.size()) {
        const bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
        const std::size_t dollar = escaped ? i + 1 : i;
        if (v[dollar] != '$') {
            out += v[i++];
            continue;
        }
        std::size_t end = dollar + 1;
        if (end < v.size() && v[end] == '(')
            ++end;
        if (end < v.size() && v[end] == '{')
            ++end;
        const std::size_t nameStart = end;
        while (end < v.size() && isVariableNameChar(v[end]))
            ++end;
        const std::string_view name = v.substr(nameStart, end - nameStart);
        if (end < v.size() && v[end] == '}')
            ++end;
        if (escaped) {
            out.append(v.substr(dollar, end - dollar));
        } else if (!name.empty()) {
            if (auto it = earlier.find(name); it != earlier.end()) {
                if (it->second.size() > kMaxExpandedBytes - expandedBytes)
                    return std::nullopt;
                expandedBytes += it->second.size();
                out += it->second;
            }
        } else {
            out.append(v.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

std::optional<std::string> parseValue(std::string_view raw, const DotenvMap& earlier, std::size_t& expandedBytes)
{
    while (!raw.empty() && raw.front() == ' ')
        raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == ' ')
        raw.remove_suffix(1);
    if (raw.size() < 2)
        return std::string(raw);
    const bool singleQuoted = raw.front() == '\'' && raw.back() == '\'';
    const bool doubleQuoted = raw.front() == '"' && raw.back() == '"';
    std::string value;
    if (singleQuoted || doubleQuoted)
        raw = raw.substr(1, raw.size() - 2);
    value = doubleQuoted ? undoEscapes(raw) : std::string(raw);
    if (!singleQuoted)
        return expandVariables(value, earlier, expandedBytes);
    return value;
}

// The double-quoted form: every byte that the value rules would change is
// escaped, so the escapes and the expansion give the value back.
std::string doubleQuoted(std::string_view value)
{
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '$':
            out += "\\$";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

base::Result<std::optional<DotenvAssignment>> DotenvLineReader::read(std::string_view line)
{
    const std::string_view rest = base::trimLeadingUnicodeSpace(line);
    if (rest.empty() || rest.front() == '#')
        return std::optional<DotenvAssignment>{};

    const std::string cut = cutComment(line);
    const std::size_t equals = cut.find('=');
    const std::size_t colon = cut.find(':');
    std::size_t separator = equals;
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals))
        separator = colon;
    if (separator == std::string::npos)
        return fail("can't separate key from value");

    const std::string_view view = cut;
    auto value = parseValue(view.substr(separator + 1), values_, expandedBytes_);
    if (!value)
        return fail("expansion brings in more than " + std::to_string(kMaxExpandedBytes) + " bytes");
    DotenvAssignment assignment{parseName(view.substr(0, separator)), std::move(*value)};
    values_.insert_or_assign(assignment.name, assignment.value);
    return std::optional<DotenvAssignment>{std::move(assignment)};
}

base::Result<DotenvMap> parseDotenv(std::string_view bytes)
{
    DotenvLineReader reader;
    std::size_t start = 0;
    for (std::size_t number = 1; start < bytes.size(); ++number) {
        const std::size_t feed = bytes.find('\n', start);
        const bool terminated = feed != std::string_view::npos;
        const std::size_t end = terminated ? feed : bytes.size();
        if (end - start + (terminated ? 1 : 0) > kMaxLineBytes)
            return fail("line " + std::to_string(number) + ": longer than " + std::to_string(kMaxLineBytes) + " bytes");
        std::string_view line = bytes.substr(start, end - start);
        if (terminated && line.ends_with('\r'))
            line.remove_suffix(1);
        if (auto parsed = reader.read(line); !parsed)
            return fail("line " + std::to_string(number) + ": " + parsed.error().text());
        start = terminated ? feed + 1 : bytes.size();
    }
    return std::move(reader).values();
}

// Which values no form can carry: none without a '#' (the double-quoted form
// always reads back, as the comment rule leaves a line without '#' alone),
// none with '#' but without quote characters (the opening quote then opens
// the stretch that the closing quote closes). A value holding '#' and quote
// characters may fail in every form, because the comment rule counts the
// quote characters between '#' signs without regard to backslashes, and a
// quote character cannot be written any other way.
std::optional<std::string> formatDotenvLine(std::string_view name, std::string_view value)
{
    if (value.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> candidates;
    candidates.emplace_back(value);
    candidates.push_back(doubleQuoted(value));
    if (value.find('\n') == std::string_view::npos)
        candidates.push_back("'" + std::string(value) + "'");

    for (const std::string& candidate : candidates) {
        std::string line(name);
        line += '=';
        line += candidate;
        if (line.size() + 1 > kMaxLineBytes || line.find('\n') != std::string::npos)
            continue;
        // Read back the way a file holding this line is read. Expansion only
        // differs with earlier lines for a "$NAME" left unescaped, and such a
        // candidate already fails here (the name expands to nothing).
        auto parsed = parseDotenv(line + "\n");
        if (!parsed || parsed->size() != 1)
            continue;
        const auto& [readName, readValue] = *parsed->begin();
        if (readName == name && readValue == value)
            return line;
    }
    return std::nullopt;
}

}  // namespace tavix::config
