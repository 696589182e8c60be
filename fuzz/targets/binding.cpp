// Binding of the environment into the configuration record: the variables
// come from ".env", "tavix.conf" and the starting environment.
//
// Input: the seven variables in binding order (connection string, id,
// identifier, activation code, peripherals, token, Core API address), NUL
// between them; a variable whose value is the single byte 0x01 is unset, as
// is every variable past the end of the input.
//
// Invariants besides "no crash, no sanitizer report":
//   - binding fails at the first unset variable with its "missing value"
//     error, else with the id's conversion error, else succeeds;
//   - text fields bind unchanged; the peripheral list joined with "," gives
//     the value back (the empty list for a blank value);
//   - the id agrees with an independent reading of the integer literal
//     grammar, value, range and kind of error alike;
//   - every int32 written in decimal, hexadecimal, octal or binary, with or
//     without digit separators, reads back as itself.

#include "config/binding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "config/environment.h"
#include "config/text.h"
#include "fuzz_support.h"

namespace {

using namespace tavix::config;
using tavix::fuzz::shown;

enum class Outcome { Value, Syntax, Range };

struct Expected {
    Outcome outcome;
    std::int64_t value = 0;
};

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// The literal grammar, read independently of the binder:
//   sign? ( "0" [bB] ("_"? bin)+ | "0" [oO] ("_"? oct)+ | "0" [xX] ("_"? hex)+
//         | "0" ("_"? oct)* | [1-9] ("_"? dec)* )
// A literal whose digits overflow 32 bits before the first byte that breaks
// the grammar is out of range even when bytes after it break the grammar.
Expected referenceInteger(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return {Outcome::Syntax};
    int base = 10;
    bool prefixed = false;
    std::string_view digits = s;
    if (s[0] == '0' && s.size() >= 3 && std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
        base = (s[1] | 0x20) == 'b' ? 2 : (s[1] | 0x20) == 'o' ? 8 : 16;
        prefixed = true;
        digits = s.substr(2);
    } else if (s[0] == '0') {
        base = 8;
        digits = s.substr(1);
    }

    // Value of the digits up to the first byte that is neither a digit of the
    // base nor '_'; overflow there means out of range.
    unsigned __int128 magnitude = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < digits.size(); ++i) {
        if (digits[i] == '_')
            continue;
        const int d = digitValue(digits[i]);
        if (d >= base)
            break;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (magnitude > 0xFFFFFFFFu) {
            overflow = true;
            break;
        }
    }
    if (overflow)
        return {Outcome::Range};
    if (i < digits.size())
        return {Outcome::Syntax};

    // Separators: each '_' between two digits, or right after a base prefix.
    bool lastWasDigit = prefixed || s[0] == '0';
    if (prefixed && digits.empty())
        return {Outcome::Syntax};
    for (char c : digits) {
        if (c == '_') {
            if (!lastWasDigit)
                return {Outcome::Syntax};
            lastWasDigit = false;
        } else {
            lastWasDigit = true;
        }
    }
    if (!lastWasDigit)
        return {Outcome::Syntax};

    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < INT32_MIN || value > INT32_MAX)
        return {Outcome::Range};
    return {Outcome::Value, value};
}

void checkInteger(std::string_view text)
{
    const auto parsed = parseIntegerLiteral(text);
    const Expected expected = referenceInteger(text);
    const std::string prefix = "strconv.ParseInt: parsing " + text::quoteForError(text) + ": ";
    switch (expected.outcome) {
    case Outcome::Value:
        FUZZ_CHECK(parsed.has_value(), shown(text) + ": " + parsed.error().text());
        FUZZ_CHECK(*parsed == expected.value, shown(text) + " gives " + std::to_string(*parsed));
        break;
    case Outcome::Syntax:
        FUZZ_CHECK(!parsed.has_value(), shown(text) + " accepted as " + std::to_string(*parsed));
        FUZZ_CHECK(parsed.error().text() == prefix + "invalid syntax", parsed.error().text());
        break;
    case Outcome::Range:
        FUZZ_CHECK(!parsed.has_value(), shown(text) + " accepted as " + std::to_string(*parsed));
        FUZZ_CHECK(parsed.error().text() == prefix + "value out of range", parsed.error().text());
        break;
    }
}

// `value` in `base` with a separator after every `every` digits (0: none).
std::string formatted(std::int32_t value, unsigned base, unsigned every, bool upper)
{
    const char* const alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::uint64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    std::string digits;
    do {
        digits.insert(digits.begin(), alphabet[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    if (every != 0)
        for (std::size_t at = digits.size() - 1; at > 0; --at)
            if ((digits.size() - at) % every == 0)
                digits.insert(at, "_");
    std::string prefix = base == 16 ? "0x" : base == 8 ? "0o" : base == 2 ? "0b" : "";
    if (upper)
        for (char& c : prefix)
            c = static_cast<char>(c == 'x' ? 'X' : c == 'o' ? 'O' : c == 'b' ? 'B' : c);
    return (value < 0 ? "-" : "") + prefix + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = tavix::fuzz::asText(data, size);
    const auto fields = tavix::fuzz::splitFields(input);

    std::array<std::optional<std::string>, 7> values;
    std::map<std::string, std::string> variables;
    for (std::size_t i = 0; i < values.size() && i < fields.size(); ++i) {
        if (fields[i] == "\x01")
            continue;
        values[i] = std::string(fields[i]);
        variables.emplace(std::string(kVariableNames[i]), values[i].value());
    }
    const Environment environment(variables);
    const auto config = bindConfig(environment);

    std::optional<std::string> expectedError;
    for (std::size_t i = 0; i < values.size() && !expectedError; ++i) {
        if (!values[i]) {
            expectedError = "required key " + std::string(kVariableNames[i]) + " missing value";
        } else if (i == 1) {
            if (auto id = parseIntegerLiteral(*values[1]); !id)
                expectedError = "envconfig.Process: assigning TAVIX_TAVIX_ID to TavixId: converting '" + *values[1] +
                                "' to type int32. details: " + id.error().text();
        }
    }
    if (expectedError) {
        FUZZ_CHECK(!config.has_value(), "bound despite " + *expectedError);
        FUZZ_CHECK(config.error().text() == *expectedError, config.error().text());
    } else {
        FUZZ_CHECK(config.has_value(), config.error().text());
        FUZZ_CHECK(config->ConnectionString == *values[0] && config->Identifier == *values[2] &&
                       config->ActivationCode == *values[3] && config->Token == *values[5] &&
                       config->CoreApiUrl == *values[6],
                   "a text field binds differently");
        FUZZ_CHECK(config->TavixId == *parseIntegerLiteral(*values[1]), "id");
        if (text::isBlank(*values[4])) {
            FUZZ_CHECK(config->Peripherals.empty(), shown(*values[4]));
        } else {
            std::string joined;
            for (std::size_t i = 0; i < config->Peripherals.size(); ++i)
                joined += (i > 0 ? "," : "") + config->Peripherals[i];
            FUZZ_CHECK(joined == *values[4], shown(*values[4]) + " joins back as " + shown(joined));
            FUZZ_CHECK(config->Peripherals.size() == static_cast<std::size_t>(std::ranges::count(*values[4], ',')) + 1,
                       "entry count");
        }
    }

    // The integer reader against the grammar, on every field and the whole input.
    for (std::string_view field : fields)
        checkInteger(field);
    checkInteger(input);

    // Every int32 written in each notation reads back.
    if (size >= 5) {
        std::int32_t value;
        std::memcpy(&value, data, sizeof value);
        const unsigned bases[] = {10, 16, 8, 2};
        const unsigned base = bases[data[4] & 3];
        const unsigned every = (data[4] >> 2) & 7;
        const bool upper = (data[4] & 0x20) != 0;
        std::string text = formatted(value, base, every, upper);
        if (base == 8 && (data[4] & 0x40) != 0)  // the old octal form, "0" and digits
            text.replace(text.find("0o") == std::string::npos ? text.find("0O") : text.find("0o"), 2, "0");
        if (base == 10 && value >= 0 && (data[4] & 0x80) != 0)
            text.insert(0, "+");
        const auto parsed = parseIntegerLiteral(text);
        FUZZ_CHECK(parsed.has_value() && *parsed == value,
                   text + " reads as " + (parsed ? std::to_string(*parsed) : parsed.error().text()));
        checkInteger(text);
    }
    return 0;
}
