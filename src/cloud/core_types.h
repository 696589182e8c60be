#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The records of the Core API, after the API's schema names, with their JSON
// encoding and decoding.
namespace tavix::cloud {

// Kind of peripheral, as the API spells it.
using TavixPeripheralTypeENUM = std::string;
inline constexpr std::string_view kPeripheralTypeCashDrawer = "CASH_DRAWER";
inline constexpr std::string_view kPeripheralTypeBarcodePrinter = "BARCODE_PRINTER";
inline constexpr std::string_view kPeripheralTypeReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr std::string_view kPeripheralTypeRegularPrinter = "REGULAR_PRINTER";
inline constexpr std::string_view kPeripheralTypeUnknown = "unknown_type";

// Error code of a peripheral record; its values belong to the service.
using TavixPeripheralErrorENUM = std::string;

// Body of auto-registration: a JSON object of free-form members.
using PostTavixesJSONRequestBody = nlohmann::json;

// Answer of auto-registration.
struct TavixAutoRegisterResponse {
    std::string ActivationCode;    // "activationCode"
    std::string DeviceIdentifier;  // "deviceIdentifier"
    std::int32_t TavixId = 0;      // "tavixId"

    bool operator==(const TavixAutoRegisterResponse&) const = default;
};

// Body of the token operation.
struct PostTavixesTokenJSONRequestBody {
    std::string DeviceIdentifier;  // "deviceIdentifier", always written
};

// Answer of the token operation.
struct TavixTokenResponse {
    std::string ConnectionString;  // "connectionString"; empty until activation
    std::int32_t TavixId = 0;      // "tavixId"
    std::string TavixToken;        // "tavixToken"

    bool operator==(const TavixTokenResponse&) const = default;
};

// Body of peripheral creation.
struct TavixPeripheralCreate {
    std::string Identifier;           // "identifier", always written
    std::optional<std::string> Name;  // "name", left out when absent
    TavixPeripheralTypeENUM Type;     // "type", always written
};

// Answer of peripheral creation.
struct TavixPeripheral {
    std::optional<TavixPeripheralErrorENUM> Error;  // "error"
    std::int32_t TavixId = 0;                       // "tavixId"
    std::int32_t TavixPeripheralId = 0;             // "tavixPeripheralId"
    std::string Identifier;                         // "identifier"
    std::string Name;                               // "name"
    std::string Status;                             // "status"
    TavixPeripheralTypeENUM Type;                   // "type"

    bool operator==(const TavixPeripheral&) const = default;
};

// Compact JSON with the members in the order listed above.
[[nodiscard]] base::Result<std::string> encodeJson(const PostTavixesJSONRequestBody& body);
[[nodiscard]] base::Result<std::string> encodeJson(const PostTavixesTokenJSONRequestBody& body);
[[nodiscard]] base::Result<std::string> encodeJson(const TavixPeripheralCreate& body);

// Decoding of an answer body. The first JSON value of the body is read and
// anything after it is ignored. Keys match a field exactly or else without
// regard to letter case; unknown keys are ignored; an absent key or a null
// leaves the field empty (0, absent). A top-level null gives an empty record.
// Bytes that are not UTF-8 (a stray Latin-1 byte, say) and "\u" escapes of
// unpaired surrogates are read as U+FFFD, in any text.
// Failures: no JSON value at all, malformed JSON, a value of another JSON type
// than the field's (or a top-level value that is not an object), a number
// that is not an integer within 32 bits for an integer field. The error's
// text names the record, the key and the kinds of value, never a byte of the
// body: a truncated answer holds tokens and passwords.
[[nodiscard]] base::Result<TavixAutoRegisterResponse> decodeTavixAutoRegisterResponse(std::string_view body);
[[nodiscard]] base::Result<TavixTokenResponse> decodeTavixTokenResponse(std::string_view body);
[[nodiscard]] base::Result<TavixPeripheral> decodeTavixPeripheral(std::string_view body);

}  // namespace tavix::cloud
