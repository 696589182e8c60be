// Decoding of the Core API's answers: the bodies come from a cloud service
// the agent does not control. Each input is decoded as each of the three
// answer records.
//
// Invariants besides "no crash, no sanitizer report":
//   - decoding never throws out of the module;
//   - where the body's first JSON value reads (checked by an independent
//     reading: a recording of the top-level members in document order), the
//     decoder succeeds or fails with it, and fills the fields as that reading
//     gives them: keys matched exactly or else without regard to case, the
//     last member naming a field wins, null leaves a field alone, a wrong
//     JSON type or a number outside int32 fails;
//   - a body with bytes that are not UTF-8 decodes as the same body with
//     U+FFFD in place of each such byte;
//   - a body with no JSON value at all fails.

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/core_types.h"
#include "fuzz_support.h"

namespace {

using namespace tavix::cloud;
using tavix::fuzz::shown;
using Json = nlohmann::json;

// A top-level member as the independent reading saw it.
struct Member {
    std::string key;
    enum Kind { Null, Bool, Integer, Float, String, Composite } kind = Null;
    std::optional<std::int64_t> integer;  // for Integer, when within int64
    std::string text;                     // for String
};

// Records the top level of the first JSON value.
class Recorder {
public:
    bool null() { return scalar(Member::Null); }
    bool boolean(bool) { return scalar(Member::Bool); }
    bool number_integer(Json::number_integer_t v)
    {
        return scalar(Member::Integer, [&](Member& m) { m.integer = v; });
    }
    bool number_unsigned(Json::number_unsigned_t v)
    {
        return scalar(Member::Integer, [&](Member& m) {
            if (v <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                m.integer = static_cast<std::int64_t>(v);
        });
    }
    bool number_float(Json::number_float_t, const std::string&) { return scalar(Member::Float); }
    bool string(std::string& v)
    {
        return scalar(Member::String, [&](Member& m) { m.text = v; });
    }
    bool binary(Json::binary_t&) { return scalar(Member::Composite); }
    bool start_object(std::size_t)
    {
        if (depth == 0)
            topLevel = Member::Composite, topIsObject = true;
        else if (depth == 1 && topIsObject)
            members.back().kind = Member::Composite;
        ++depth;
        return true;
    }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t)
    {
        if (depth == 0)
            topLevel = Member::Composite;
        else if (depth == 1 && topIsObject)
            members.back().kind = Member::Composite;
        ++depth;
        return true;
    }
    bool end_array() { return --depth, true; }
    bool key(std::string& k)
    {
        if (depth == 1 && topIsObject)
            members.push_back(Member{k, Member::Null, std::nullopt, {}});
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    int depth = 0;
    std::optional<Member::Kind> topLevel;
    bool topIsObject = false;
    std::vector<Member> members;

private:
    bool scalar(Member::Kind kind, auto fill)
    {
        if (depth == 0) {
            topLevel = kind;
        } else if (depth == 1 && topIsObject) {
            members.back().kind = kind;
            fill(members.back());
        }
        return true;
    }
    bool scalar(Member::Kind kind)
    {
        return scalar(kind, [](Member&) {});
    }
};

// Case-insensitive key comparison: ASCII letters fold; the Kelvin sign is a
// 'K' and the long s an 'S'; no other byte matches a letter of another case.
std::string folded(std::string_view key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size();) {
        if (key.substr(i).starts_with("\xE2\x84\xAA")) {
            out += 'K';
            i += 3;
        } else if (key.substr(i).starts_with("\xC5\xBF")) {
            out += 'S';
            i += 2;
        } else {
            const char c = key[i++];
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
    }
    return out;
}

using Slot = std::variant<std::string*, std::int32_t*, std::optional<std::string>*>;
struct Field {
    std::string_view key;
    Slot slot;
};

// Applies the recorded members to the fields; false where decoding must fail.
bool applyMembers(const Recorder& reading, const std::vector<Field>& fields)
{
    if (reading.topLevel == Member::Null)
        return true;
    if (!reading.topIsObject)
        return false;
    bool ok = true;
    for (const Member& member : reading.members) {
        const Field* field = nullptr;
        for (const Field& f : fields)
            if (f.key == member.key)
                field = &f;
        if (field == nullptr)
            for (const Field& f : fields)
                if (field == nullptr && folded(f.key) == folded(member.key))
                    field = &f;
        if (field == nullptr || member.kind == Member::Null)
            continue;
        if (auto* integer = std::get_if<std::int32_t*>(&field->slot)) {
            if (member.kind == Member::Integer && member.integer && *member.integer >= INT32_MIN &&
                *member.integer <= INT32_MAX)
                **integer = static_cast<std::int32_t>(*member.integer);
            else
                ok = false;
        } else if (member.kind != Member::String) {
            ok = false;
        } else if (auto* text = std::get_if<std::string*>(&field->slot)) {
            **text = member.text;
        } else {
            *std::get<std::optional<std::string>*>(field->slot) = member.text;
        }
    }
    return ok;
}

template <typename Record, typename Decode>
void check(std::string_view body, const char* name, Decode decode, const Recorder* reading,
           std::vector<Field> (*fieldsOf)(Record&))
{
    std::optional<tavix::base::Result<Record>> decoded;
    try {
        decoded.emplace(decode(body));
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, std::string(name) + " threw: " + e.what());
    } catch (...) {
        FUZZ_CHECK(false, std::string(name) + " threw");
    }
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        FUZZ_CHECK(!decoded->has_value(), std::string(name) + ": an empty body decoded");
        return;
    }
    if (reading == nullptr)
        return;
    Record expected;
    const bool ok = applyMembers(*reading, fieldsOf(expected));
    FUZZ_CHECK(decoded->has_value() == ok,
               std::string(name) + (ok ? " failed: " + decoded->error().text() : " decoded"));
    if (ok)
        FUZZ_CHECK(**decoded == expected, std::string(name) + ": fields differ");
}

std::vector<Field> autoRegisterFields(TavixAutoRegisterResponse& r)
{
    return {{"activationCode", &r.ActivationCode}, {"deviceIdentifier", &r.DeviceIdentifier}, {"tavixId", &r.TavixId}};
}

std::vector<Field> tokenFields(TavixTokenResponse& r)
{
    return {{"connectionString", &r.ConnectionString}, {"tavixId", &r.TavixId}, {"tavixToken", &r.TavixToken}};
}

std::vector<Field> peripheralFields(TavixPeripheral& r)
{
    return {{"error", &r.Error},
            {"tavixId", &r.TavixId},
            {"tavixPeripheralId", &r.TavixPeripheralId},
            {"identifier", &r.Identifier},
            {"name", &r.Name},
            {"status", &r.Status},
            {"type", &r.Type}};
}

// The body with every byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD, one for each such byte.
std::string withReplacements(std::string_view body)
{
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        const auto b = static_cast<unsigned char>(body[i]);
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length <= 1 ? b : b & (0x7f >> length);
        for (std::size_t k = 1; length > 1 && k < length; ++k) {
            const auto next = i + k < body.size() ? static_cast<unsigned char>(body[i + k]) : 0;
            if ((next & 0xc0) != 0x80) {
                length = 0;
                break;
            }
            c = (c << 6) | (next & 0x3f);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (length == 0 || c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(body.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body = tavix::fuzz::asText(data, size);

    Recorder reading;
    bool read = false;
    try {
        read = Json::sax_parse(body.begin(), body.end(), &reading, Json::input_format_t::json, false);
    } catch (const std::exception&) {
        read = false;
    }
    const Recorder* reference = read ? &reading : nullptr;

    // Stray bytes that are not UTF-8 read as U+FFFD, in texts as anywhere.
    Recorder repairedReading;
    if (!read) {
        const std::string repaired = withReplacements(body);
        bool readRepaired = false;
        if (repaired != body) {
            try {
                readRepaired = Json::sax_parse(repaired.begin(), repaired.end(), &repairedReading,
                                               Json::input_format_t::json, false);
            } catch (const std::exception&) {
                readRepaired = false;
            }
        }
        if (readRepaired)
            reference = &repairedReading;
    }

    check<TavixAutoRegisterResponse>(body, "TavixAutoRegisterResponse", decodeTavixAutoRegisterResponse, reference,
                                     autoRegisterFields);
    check<TavixTokenResponse>(body, "TavixTokenResponse", decodeTavixTokenResponse, reference, tokenFields);
    check<TavixPeripheral>(body, "TavixPeripheral", decodeTavixPeripheral, reference, peripheralFields);
    return 0;
}
