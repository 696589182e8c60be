#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::config {

// Everything the box knows about itself. Fields in their declared order,
// which is also the order of binding and of missing-variable reports.
struct Config {
    std::string ConnectionString;          // TAVIX_CONNECTION_STRING: broker AMQP URL, empty until issued
    std::int32_t TavixId = 0;              // TAVIX_TAVIX_ID: the box's id in the cloud, 0 until registered
    std::string Identifier;                // TAVIX_IDENTIFIER: device identifier from registration
    std::string ActivationCode;            // TAVIX_ACTIVATION_CODE
    std::vector<std::string> Peripherals;  // TAVIX_PERIPHERALS: registered peripheral identifiers
    std::string Token;                     // TAVIX_TOKEN: bearer token for the Core API
    std::string CoreApiUrl;                // TAVIX_CORE_API_URL: Core API base address (never written)

    bool operator==(const Config&) const = default;
};

// The environment variable of each field, in the fields' order: "TAVIX_" and
// the field name split into upper-case words.
inline constexpr std::array<std::string_view, 7> kVariableNames = {
    "TAVIX_CONNECTION_STRING", "TAVIX_TAVIX_ID", "TAVIX_IDENTIFIER",   "TAVIX_ACTIVATION_CODE",
    "TAVIX_PERIPHERALS",       "TAVIX_TOKEN",    "TAVIX_CORE_API_URL",
};

}  // namespace tavix::config
