// The AMQP field table and message property codec: tables and properties
// arrive from the broker (consumer arguments, deliveries' properties).
//
// Input: a first byte choosing what the rest is, then the bytes.
//   even: the wire form of a field table, then that of a property list
//         (split at the NUL-free length the second byte gives);
//   odd:  a description of a table and of properties built by the target
//         (entries as key, kind byte, value, NUL between entries).
//
// Invariants besides "no crash, no sanitizer report":
//   - whatever decodes encodes again, and the encoding decodes to the same
//     table or properties;
//   - every table and every set of properties that encodes decodes back to
//     itself: an encoding never yields bytes that read differently.

#include "broker/internal/amqp_codec.h"

#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

using namespace tavix::broker;
using namespace tavix::broker::internal;
using tavix::fuzz::shown;

std::string describe(const Table& table)
{
    std::string out = "{";
    for (const auto& [key, value] : table) {
        out += shown(key) + ":";
        if (const auto* text = std::get_if<std::string>(&value))
            out += shown(*text);
        else if (const auto* number = std::get_if<std::int64_t>(&value))
            out += std::to_string(*number);
        else
            out += std::get<bool>(value) ? "true" : "false";
        out += ",";
    }
    return out + "}";
}

void roundTrip(const Table& table, bool mustEncode)
{
    const auto wire = encodeTable(table);
    if (!wire) {
        FUZZ_CHECK(!mustEncode, describe(table) + ": " + wire.error().text());
        return;
    }
    const auto back = decodeTable(*wire);
    FUZZ_CHECK(back.has_value(), describe(table) + " encodes to " + shown(*wire) + ": " + back.error().text());
    FUZZ_CHECK(*back == table, describe(table) + " reads back as " + describe(*back));
}

void roundTrip(const Properties& properties, bool mustEncode)
{
    const auto wire = encodeProperties(properties);
    if (!wire) {
        FUZZ_CHECK(!mustEncode, wire.error().text());
        return;
    }
    const auto back = decodeProperties(*wire);
    FUZZ_CHECK(back.has_value(), shown(*wire) + ": " + back.error().text());
    FUZZ_CHECK(*back == properties, shown(*wire) + " reads back differently");
}

// Builds a table from "key \x00 kind value \x00 ..." pieces: kind 't'/'f' a
// boolean, 'i' an integer from the next (up to) 8 bytes, anything else text.
Table tableFrom(std::string_view description)
{
    Table table;
    const auto pieces = tavix::fuzz::splitFields(description);
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        const std::string key(pieces[i]);
        const std::string_view value = pieces[i + 1];
        if (value.empty() || value[0] == 's') {
            table[key] = std::string(value.empty() ? value : value.substr(1));
        } else if (value[0] == 't' || value[0] == 'f') {
            table[key] = value[0] == 't';
        } else if (value[0] == 'i') {
            std::int64_t number = 0;
            std::memcpy(&number, value.data() + 1, std::min<std::size_t>(8, value.size() - 1));
            table[key] = number;
        } else {
            table[key] = std::string(value);
        }
    }
    return table;
}

Properties propertiesFrom(std::string_view description)
{
    const auto pieces = tavix::fuzz::splitFields(description, '\x01');
    Properties properties;
    auto text = [&](std::size_t i) -> std::optional<std::string> {
        if (i >= pieces.size() || pieces[i] == "-")
            return std::nullopt;
        return std::string(pieces[i]);
    };
    properties.contentType = text(0);
    properties.correlationId = text(1);
    properties.replyTo = text(2);
    if (pieces.size() > 3 && !pieces[3].empty())
        properties.deliveryMode = static_cast<std::uint8_t>(pieces[3][0]);
    return properties;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest = tavix::fuzz::asText(data + 1, size - 1);

    if ((data[0] & 1) == 0) {
        const std::size_t split = size >= 2 ? std::min<std::size_t>(data[1], rest.size()) : 0;
        const std::string_view tableWire = rest.substr(0, split);
        const std::string_view propertiesWire = rest.substr(split);
        for (std::string_view wire : {rest, tableWire, propertiesWire}) {
            if (const auto table = decodeTable(wire))
                roundTrip(*table, true);
            if (const auto properties = decodeProperties(wire))
                roundTrip(*properties, true);
        }
        return 0;
    }

    // Built: every part short enough for its wire field must encode.
    const std::size_t bar = rest.find('\x02');
    const Table table = tableFrom(rest.substr(0, bar));
    bool fits = true;
    for (const auto& [key, value] : table)
        fits = fits && key.size() <= 255;
    roundTrip(table, fits);
    if (bar != std::string_view::npos) {
        const Properties properties = propertiesFrom(rest.substr(bar + 1));
        bool shortTexts = true;
        for (const auto* text : {&properties.contentType, &properties.correlationId, &properties.replyTo})
            shortTexts = shortTexts && (!*text || (*text)->size() <= 255);
        roundTrip(properties, shortTexts);
    }
    return 0;
}
