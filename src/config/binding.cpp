/*
 * Fills a Config from environment variables, one field at a time in the order of kVariableNames,
 * and stops at the first variable that is missing or does not convert. Text values are moved in as
 * they are, the peripheral list is cut at commas, and the id goes through an integer parser that
 * works out the base from the prefix, gathers the digits and then checks underscores and range.
 * The record is built locally, so a failed binding hands out no half-filled one.
 */
#include "config/binding.h"

#include <limits>

#include "config/text.h"

namespace tavix::config {
namespace {

using base::fail;

char lower(char c)
{
    // Setting this bit turns 'X' (0x58) into 'x' (0x78). It alters some other characters too, so
    // the result is fit only for comparison with letters.
    return static_cast<char>(c | 0x20);
}

std::string numberError(std::string_view text, std::string_view reason)
{
    return "strconv.ParseInt: parsing " + text::quoteForError(text) + ": " + std::string(reason);
}

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool underscoresWellPlaced(std::string_view s)
{
    // Remembers the kind of the last character. "1__2" fails at the second '_' because the first
    // is not a digit, "_1" fails at the start, and "1_" fails at the final test.
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        s.remove_prefix(1);
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        // The prefix counts as a digit, which lets "0x_1F" pass.
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0')
                return false;
            saw = '_';
            continue;
        }
        if (saw == '_')
            return false;
        saw = '!';
    }
    return saw != '_';
}

std::vector<std::string> splitPeripherals(std::string_view value)
{
    std::vector<std::string> entries;
    if (text::isBlank(value))
        return entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            // The rest after the last comma is an entry even when empty: "a," gives "a" and "".
            entries.emplace_back(value.substr(start));
            return entries;
        }
        entries.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace

base::Result<std::int32_t> parseIntegerLiteral(std::string_view text)
{
    if (text.empty())
        return fail(numberError(text, "invalid syntax"));
    // `s` is consumed step by step; `text` stays whole for the error messages and the underscore
    // check.
    std::string_view s = text;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return fail(numberError(text, "invalid syntax"));

    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" falls through to the octal
        // case, where 'x' is no digit and fails; a lone "0" leaves no digits there and gives 0.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }

    // Digits accumulate in 64 bits; anything past 32 bits is out of range.
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t magnitude = 0;
    bool underscores = false;
    bool outOfRange = false;
    for (char c : s) {
        unsigned digit;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            // Letters up to 'z' become 10 to 35, so the one test against the base below refuses
            // 'g' in hexadecimal as well as '8' in octal.
            digit = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return fail(numberError(text, "invalid syntax"));
        }
        if (digit >= base)
            return fail(numberError(text, "invalid syntax"));
        magnitude = magnitude * base + digit;
        // Testing after each digit keeps the 64-bit product from overflowing. The rest of the text
        // is then not examined, so "99999999999x" is out of range, not a syntax error.
        if (magnitude > kLimit) {
            outOfRange = true;
            break;
        }
    }
    // Takes the whole text because the prefix matters: "0_7" is valid, but the loop above saw only
    // "_7".
    if (!outOfRange && underscores && !underscoresWellPlaced(text))
        return fail(numberError(text, "invalid syntax"));

    constexpr std::uint64_t kCutoff = std::uint64_t{1} << 31;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    if (outOfRange || (!negative && magnitude >= kCutoff) || (negative && magnitude > kCutoff))
        return fail(numberError(text, "value out of range"));
    // Negated in 64 bits, since 2147483648 does not fit the 32-bit result before its sign is
    // applied.
    const auto signedMagnitude = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -signedMagnitude : signedMagnitude);
}

base::Result<Config> bindConfig(const Environment& environment)
{
    Config config;
    for (std::size_t field = 0; field < kVariableNames.size(); ++field) {
        const std::string_view name = kVariableNames[field];
        std::optional<std::string> value = environment.get(name);
        if (!value)
            return fail("required key " + std::string(name) + " missing value");
        // The case numbers are positions in kVariableNames, so a change of order there must be
        // made here too.
        switch (field) {
        case 0:
            config.ConnectionString = std::move(*value);
            break;
        case 1: {
            // An id set to the empty text fails here, while an empty text field is accepted.
            auto id = parseIntegerLiteral(*value);
            if (!id)
                return fail("envconfig.Process: assigning " + std::string(name) + " to TavixId: converting '" + *value +
                            "' to type int32. details: " + id.error().text());
            config.TavixId = *id;
            break;
        }
        case 2:
            config.Identifier = std::move(*value);
            break;
        case 3:
            config.ActivationCode = std::move(*value);
            break;
        case 4:
            config.Peripherals = splitPeripherals(*value);
            break;
        case 5:
            config.Token = std::move(*value);
            break;
        case 6:
            config.CoreApiUrl = std::move(*value);
            break;
        }
    }
    return config;
}

}  // namespace tavix::config
