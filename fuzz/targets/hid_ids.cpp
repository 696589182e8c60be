// USB ids and HID strings: the ids come from the USB listing, hot-plug events
// and tavix.conf; the strings (manufacturer, product, serial number) from the
// device's descriptors, through hidapi as wide characters.
//
// Input: a first byte choosing what the rest is.
//   even: an id as text;
//   odd:  wide characters, four bytes each (the first zero one ends them).
//
// Invariants besides "no crash, no sanitizer report":
//   - an id parses exactly when it is one or more hexadecimal digits of value
//     at most ffff, to that value; a failure is "invalid syntax" or, for hex
//     digits only, "value out of range", quoting the text;
//   - a wide string of Unicode scalar values becomes the UTF-8 text of those
//     code points (decoded back here), any other becomes empty text.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "peripheral/hid_layer.h"
#include "peripheral/hid_text.h"

namespace {

using tavix::fuzz::shown;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes UTF-8 strictly; nothing on any fault.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view s)
{
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > s.size())
            return std::nullopt;
        char32_t c = length == 1 ? b : b & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3f);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return std::nullopt;
        out.push_back(c);
        i += length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest = tavix::fuzz::asText(data + 1, size - 1);

    if ((data[0] & 1) == 0) {
        const auto id = tavix::peripheral::parseUsbId(rest);
        bool hex = !rest.empty();
        unsigned long value = 0;
        for (char c : rest) {
            hex = hex && isHex(c);
            if (hex && value <= 0xffff)
                value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        const std::string quoted = "parsing \"" + std::string(rest) + "\": ";
        if (hex && value <= 0xffff) {
            FUZZ_CHECK(id.has_value() && *id == value, shown(rest));
        } else {
            FUZZ_CHECK(!id.has_value(), shown(rest) + " parsed");
            FUZZ_CHECK(id.error().text() == quoted + "invalid syntax" ||
                           (hex && id.error().text() == quoted + "value out of range"),
                       id.error().text());
        }
        return 0;
    }

    std::vector<wchar_t> wide;
    bool scalar = true;
    for (std::size_t at = 0; at + 4 <= rest.size(); at += 4) {
        std::uint32_t c;
        std::memcpy(&c, rest.data() + at, 4);
        if (c == 0)
            break;
        scalar = scalar && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
        wide.push_back(static_cast<wchar_t>(c));
    }
    wide.push_back(L'\0');
    const std::string text = tavix::peripheral::wideToUtf8(wide.data());
    if (!scalar) {
        FUZZ_CHECK(text.empty(), shown(text));
        return 0;
    }
    const auto decoded = decodeUtf8(text);
    FUZZ_CHECK(decoded.has_value(), shown(text) + " is not UTF-8");
    FUZZ_CHECK(decoded->size() + 1 == wide.size(), shown(text));
    for (std::size_t i = 0; i < decoded->size(); ++i)
        FUZZ_CHECK((*decoded)[i] == static_cast<char32_t>(wide[i]), shown(text));
    FUZZ_CHECK(tavix::peripheral::wideToUtf8(nullptr).empty(), "null");
    return 0;
}
