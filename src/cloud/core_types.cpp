#include "cloud/core_types.h"

#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <variant>

namespace tavix::cloud {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <typename J>
base::Result<std::string> dump(const J& value)
{
    try {
        // Invalid UTF-8 in a text becomes U+FFFD instead of failing.
        return value.dump(-1, ' ', false, J::error_handler_t::replace);
    } catch (const std::exception& e) {
        return base::fail(std::string("encoding JSON: ") + e.what());
    }
}

// ---- decoding ----

// Where a decoded value goes.
using Target = std::variant<std::string*, std::int32_t*, std::optional<std::string>*>;

struct Field {
    std::string_view key;
    Target target;
};

// Upper-case form of one character of a key for case-insensitive matching,
// or 0 for a character that cannot match an ASCII letter, digit or sign.
// Besides ASCII, the Kelvin sign folds to 'K' and the long s to 'S'.
// Advances `i` past the character.
char foldedAt(std::string_view key, std::size_t& i)
{
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
        ++i;
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    }
    std::string_view rest = key.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
        i += 3;
        return 'K';
    }
    if (rest.starts_with("\xC5\xBF")) {
        i += 2;
        return 'S';
    }
    ++i;
    return 0;
}

bool equalFold(std::string_view key, std::string_view name)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < key.size() && j < name.size()) {
        char a = foldedAt(key, i);
        char b = foldedAt(name, j);
        if (a == 0 || a != b)
            return false;
    }
    return i == key.size() && j == name.size();
}

const char* kindName(const Target& target)
{
    return std::holds_alternative<std::int32_t*>(target) ? "a 32-bit integer" : "a string";
}

// The text of a JSON syntax error without any byte of the input. The
// parser's own message ends in "; last read: '<input>'" for some errors and
// names numbers that overflow by their digits: a truncated answer would put
// part of a token or password into the log. Only the parser's fixed
// description of a syntax error (id 101, up to that quote) is kept.
std::string syntaxErrorText(const nlohmann::detail::exception& e)
{
    constexpr std::string_view kPrefix = "malformed JSON";
    if (e.id != 101)
        return e.id == 406 ? std::string(kPrefix) + ": number out of range" : std::string(kPrefix);
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: <description>"
    std::size_t start = what.find(": ");
    if (start == std::string_view::npos)
        return std::string(kPrefix);
    std::string_view description = what.substr(start + 2);
    description = description.substr(0, description.find("; last read:"));
    return std::string(kPrefix) + ": " + std::string(description);
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when none starts
// there (a stray byte, a truncated sequence, an overlong form, a surrogate or
// a code point above U+10FFFF).
std::size_t utf8SequenceAt(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    auto within = [](unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; };
    unsigned c0 = byte(i);
    if (c0 < 0x80)
        return 1;
    if (within(c0, 0xC2, 0xDF))
        return within(byte(i + 1), 0x80, 0xBF) ? 2 : 0;
    if (within(c0, 0xE0, 0xEF)) {
        unsigned low = c0 == 0xE0 ? 0xA0 : 0x80;
        unsigned high = c0 == 0xED ? 0x9F : 0xBF;
        return within(byte(i + 1), low, high) && within(byte(i + 2), 0x80, 0xBF) ? 3 : 0;
    }
    if (within(c0, 0xF0, 0xF4)) {
        unsigned low = c0 == 0xF0 ? 0x90 : 0x80;
        unsigned high = c0 == 0xF4 ? 0x8F : 0xBF;
        return within(byte(i + 1), low, high) && within(byte(i + 2), 0x80, 0xBF) && within(byte(i + 3), 0x80, 0xBF) ? 4
                                                                                                                    : 0;
    }
    return 0;
}

// The code unit of a "\uXXXX" escape starting at text[i], if one does.
std::optional<unsigned> escapedUnitAt(std::string_view text, std::size_t i)
{
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        char c = text[k];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The body with what the JSON reader would refuse although it is no fault of
// the JSON's shape replaced by U+FFFD: bytes that are not UTF-8 (a Latin-1
// "é" from the service, say) and "\u" escapes of unpaired surrogates. Nothing
// else changes, so malformed JSON stays malformed.
std::string repairText(std::string_view body)
{
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(body.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < body.size()) {
        char c = body[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::size_t length = utf8SequenceAt(body, i);
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(body.substr(i, length));
                i += length;
            }
            continue;
        }
        if (!inString) {
            inString = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (auto unit = escapedUnitAt(body, i)) {
            bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
            bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
            if (high) {
                auto next = escapedUnitAt(body, i + 6);
                if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                    out.append(body.substr(i, 12));
                    i += 12;
                    continue;
                }
            }
            if (high || low)
                out += "\\uFFFD";
            else
                out.append(body.substr(i, 6));
            i += 6;
            continue;
        }
        // Another escape: the backslash and an ASCII character after it are
        // taken together, so an escaped quote does not end the string.
        out += c;
        ++i;
        if (i < body.size() && static_cast<unsigned char>(body[i]) < 0x80) {
            out += body[i];
            ++i;
        }
    }
    return out;
}

// SAX reader that decodes the first JSON value of a body straight into the
// fields of one record, members in document order.
class RecordReader {
public:
    RecordReader(std::string_view record, std::span<const Field> fields) : record_(record), fields_(fields) {}

    bool null()
    {
        // A null leaves the field as it is, and a null body an empty record.
        if (depth_ == 1)
            pending_ = nullptr;
        return true;
    }
    bool boolean(bool)
    {
        return scalar("a boolean", [](const Target&) { return false; });
    }
    bool number_integer(Json::number_integer_t value)
    {
        return scalar("an integer", [&](const Target& t) { return setInteger(t, value); });
    }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        return scalar("an integer", [&](const Target& t) {
            return value <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int32_t>::max()) &&
                   setInteger(t, static_cast<std::int64_t>(value));
        });
    }
    bool number_float(Json::number_float_t, const Json::string_t&)
    {
        return scalar("a number with a fraction or an exponent", [](const Target&) { return false; });
    }
    bool string(Json::string_t& value)
    {
        return scalar("a string", [&](const Target& t) {
            if (auto* text = std::get_if<std::string*>(&t)) {
                **text = value;
                return true;
            }
            if (auto* optionalText = std::get_if<std::optional<std::string>*>(&t)) {
                **optionalText = value;
                return true;
            }
            return false;
        });
    }
    bool binary(Json::binary_t&)
    {
        return scalar("binary data", [](const Target&) { return false; });
    }

    bool start_object(std::size_t) { return open("an object"); }
    bool end_object()
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return open("an array"); }
    bool end_array()
    {
        --depth_;
        return true;
    }
    bool key(Json::string_t& name)
    {
        if (depth_ == 1)
            pending_ = match(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        syntaxError_ = syntaxErrorText(e);
        return false;
    }

    [[nodiscard]] const std::optional<std::string>& syntaxError() const { return syntaxError_; }
    [[nodiscard]] const std::optional<std::string>& typeError() const { return typeError_; }

private:
    const Field* match(std::string_view name) const
    {
        for (const Field& field : fields_)
            if (field.key == name)
                return &field;
        for (const Field& field : fields_)
            if (equalFold(name, field.key))
                return &field;
        return nullptr;
    }

    void noteTypeError(std::string message)
    {
        if (!typeError_)
            typeError_ = "decoding " + std::string(record_) + ": " + std::move(message);
    }

    // A scalar value; `assign` stores it into a field and says whether its
    // type fits.
    template <typename Assign>
    bool scalar(const std::string& shown, Assign assign)
    {
        if (depth_ == 0) {
            noteTypeError("the body holds " + shown + ", not an object");
        } else if (depth_ == 1 && pending_ != nullptr) {
            const Field* field = std::exchange(pending_, nullptr);
            if (!assign(field->target))
                noteTypeError("\"" + std::string(field->key) + "\" holds " + shown + ", want " +
                              kindName(field->target));
        }
        return true;
    }

    bool open(const char* shown)
    {
        if (depth_ == 0 && std::string_view(shown) != "an object")
            noteTypeError(std::string("the body holds ") + shown + ", not an object");
        if (depth_ == 1 && pending_ != nullptr) {
            const Field* field = std::exchange(pending_, nullptr);
            noteTypeError("\"" + std::string(field->key) + "\" holds " + shown + ", want " + kindName(field->target));
        }
        ++depth_;
        return true;
    }

    static bool setInteger(const Target& target, std::int64_t value)
    {
        auto* integer = std::get_if<std::int32_t*>(&target);
        if (integer == nullptr || value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            return false;
        **integer = static_cast<std::int32_t>(value);
        return true;
    }

    std::string_view record_;
    std::span<const Field> fields_;
    int depth_ = 0;
    const Field* pending_ = nullptr;
    std::optional<std::string> syntaxError_;
    std::optional<std::string> typeError_;
};

base::Status decodeRecord(std::string_view body, std::string_view record, std::span<const Field> fields)
{
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return base::fail("decoding " + std::string(record) + ": the body holds no JSON value");
    const std::string text = repairText(body);
    RecordReader reader(record, fields);
    bool ok = false;
    try {
        // Not strict: whatever follows the first value is left unread.
        ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, false);
    } catch (const std::exception&) {
        // The exception's text may quote the input.
        return base::fail("decoding " + std::string(record) + ": malformed JSON");
    }
    if (!ok || reader.syntaxError())
        return base::fail("decoding " + std::string(record) + ": " + reader.syntaxError().value_or("malformed JSON"));
    if (reader.typeError())
        return base::fail(*reader.typeError());
    return {};
}

}  // namespace

base::Result<std::string> encodeJson(const PostTavixesJSONRequestBody& body)
{
    return dump(body);
}

base::Result<std::string> encodeJson(const PostTavixesTokenJSONRequestBody& body)
{
    OrderedJson json = OrderedJson::object();
    json["deviceIdentifier"] = body.DeviceIdentifier;
    return dump(json);
}

base::Result<std::string> encodeJson(const TavixPeripheralCreate& body)
{
    OrderedJson json = OrderedJson::object();
    json["identifier"] = body.Identifier;
    if (body.Name)
        json["name"] = *body.Name;
    json["type"] = body.Type;
    return dump(json);
}

base::Result<TavixAutoRegisterResponse> decodeTavixAutoRegisterResponse(std::string_view body)
{
    TavixAutoRegisterResponse record;
    const Field fields[] = {
        {"activationCode", &record.ActivationCode},
        {"deviceIdentifier", &record.DeviceIdentifier},
        {"tavixId", &record.TavixId},
    };
    if (auto status = decodeRecord(body, "TavixAutoRegisterResponse", fields); !status)
        return base::fail(status.error());
    return record;
}

base::Result<TavixTokenResponse> decodeTavixTokenResponse(std::string_view body)
{
    TavixTokenResponse record;
    const Field fields[] = {
        {"connectionString", &record.ConnectionString},
        {"tavixId", &record.TavixId},
        {"tavixToken", &record.TavixToken},
    };
    if (auto status = decodeRecord(body, "TavixTokenResponse", fields); !status)
        return base::fail(status.error());
    return record;
}

base::Result<TavixPeripheral> decodeTavixPeripheral(std::string_view body)
{
    TavixPeripheral record;
    const Field fields[] = {
        {"error", &record.Error},
        {"tavixId", &record.TavixId},
        {"tavixPeripheralId", &record.TavixPeripheralId},
        {"identifier", &record.Identifier},
        {"name", &record.Name},
        {"status", &record.Status},
        {"type", &record.Type},
    };
    if (auto status = decodeRecord(body, "TavixPeripheral", fields); !status)
        return base::fail(status.error());
    return record;
}

}  // namespace tavix::cloud
