#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/inquiry.h"

// What tavix-diagnostics makes of the boxes' answers: the facts it shows,
// the trouble it finds (in the words tavix-doctor uses on the box), and
// the three forms it prints.
namespace tavix::diagnostics {

struct BoxSummary {
    BoxAnswer answer;
    bool readable = false;  // the answer is a diagnostics document of a format this command reads
    nlohmann::json document;
    std::string version;
    std::int64_t uptimeSeconds = 0;
    std::uint64_t redials = 0;
    int stored = 0;                              // stored peripherals
    int present = 0;                             // of them present at the last pass
    int served = 0;                              // of them served now
    std::vector<std::string> printersInTrouble;  // "04b8:0e15: not accepting jobs, stopped (...)"
    // Everything that makes the box count as in trouble, in words; empty
    // for a box that answered and is well.
    std::vector<std::string> trouble;
    std::string lastProblem;  // the box's most recent failure line, as logged
};

// Reads one answer. A box that did not answer, has no queue, or answered
// with something unreadable is in trouble.
BoxSummary summarize(const BoxAnswer& answer);

// True when every box answered and none is in trouble.
bool allWell(const std::vector<BoxSummary>& boxes);

// One box, readable: its facts, each peripheral in the shared words, the
// failure lines.
std::string renderOne(const BoxSummary& box);

// Many boxes: a table (box, version, uptime, broker redials, peripherals
// present and served, printers in trouble, last problem), then the boxes
// that did not answer.
std::string renderTable(const std::vector<BoxSummary>& boxes);

// For scripts: {"format", "asked", "answered", "inTrouble", "boxes": [...]},
// each box with its outcome, its trouble and the document as it came.
std::string renderJson(const std::vector<BoxSummary>& boxes);

// "3d 4h", "5h 12m", "7m 3s", "42s".
std::string durationWords(std::int64_t seconds);

}  // namespace tavix::diagnostics
