#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The box's diagnostics document: what the box's queue answers to the
// request "diagnostics", and what tavix-diagnostics reads. Its keys are
// listed in the README ("Diagnostics").
namespace tavix::diagnostics {

// The request, exactly (as "version" is exact).
inline constexpr std::string_view kRequest = "diagnostics";
inline constexpr std::string_view kContentType = "application/json";
// Raised when a key changes meaning or goes away; new keys leave it.
inline constexpr int kFormatVersion = 1;
// The document is always smaller: older failure lines, then peripherals
// beyond what fits, are left out (and counted under "omitted").
inline constexpr std::size_t kMaxBytes = 16 * 1024;
// A failure line longer than this is cut (at a character boundary) and ends
// with "..." in the document; the log holds it whole.
inline constexpr std::size_t kMaxLineBytes = 512;

// "2024-05-01T09:30:00Z": UTC, to the second.
std::string isoTime(std::chrono::system_clock::time_point at);

}  // namespace tavix::diagnostics
