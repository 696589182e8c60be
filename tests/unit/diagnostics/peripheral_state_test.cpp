// The words in which tavix-doctor and tavix-diagnostics describe a printer
// and a drawer, and when they count as in trouble.
#include <gtest/gtest.h>

#include "diagnostics/peripheral_state.h"

namespace tavix::diagnostics {
namespace {

using Kind = PeripheralState::Kind;

// Jobs held defaults to 0, so a case names a count only where it matters to the wording.
PrinterQueueState spooler(bool accepting, std::string state, std::vector<std::string> reasons, int held = 0)
{
    PrinterQueueState said;
    said.accepting = accepting;
    said.state = std::move(state);
    said.reasons = std::move(reasons);
    said.jobsHeld = held;
    return said;
}

TEST(PrinterQueueWords, SayWhatTheSpoolerSaid)
{
    // The words repeat the reasons as given, except that none is left out and an empty state reads
    // as unknown. Trouble depends on state and reason together: media-empty-error counts on a
    // stopped queue but not on an idle one, where it is left over from the last job. Refusing jobs
    // is trouble even when idle with no reason given.
    struct Case {
        const char* name;
        PrinterQueueState said;
        const char* words;
        bool trouble;
    } cases[] = {
        {"working", spooler(true, "idle", {"none"}), "accepting jobs, idle, no jobs held", false},
        {"printing", spooler(true, "processing", {}, 1), "accepting jobs, processing, 1 job held", false},
        {"out of paper", spooler(true, "stopped", {"media-empty-error"}, 2),
         "accepting jobs, stopped (media-empty-error), 2 jobs held", true},
        {"refusing", spooler(false, "idle", {"none"}), "not accepting jobs, idle, no jobs held", true},
        {"offline while printing", spooler(true, "processing", {"offline-report"}, 1),
         "accepting jobs, processing (offline-report), 1 job held", true},
        {"the last job's fault, idle since", spooler(true, "idle", {"media-empty-error"}),
         "accepting jobs, idle (media-empty-error), no jobs held", false},
        {"warning only", spooler(true, "idle", {"media-low-warning"}),
         "accepting jobs, idle (media-low-warning), no jobs held", false},
        {"bare -error is no reason", spooler(true, "processing", {"-error"}),
         "accepting jobs, processing (-error), no jobs held", false},
        {"state unknown", spooler(true, "", {}), "accepting jobs, state unknown, no jobs held", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printerQueueWords(c.said), c.words) << c.name;
        EXPECT_EQ(printerQueueInTrouble(c.said), c.trouble) << c.name;
    }
}

TEST(PeripheralWords, KnownFactsOnlyAndTroubleWithItsReason)
{
    // The state's members are kind, present, served, spooler and the drawer's last reply. One that
    // is nullopt is unknown and gets no words, whereas false is spelled out: with served unknown a
    // printer is just present, but with served false it is present, not served, and in trouble.
    // For the last reply, an empty string differs from nullopt: the drawer was asked and stayed
    // silent, which is trouble.
    struct Case {
        const char* name;
        PeripheralState state;
        const char* words;
        // An empty string means no trouble. When there are several, they are joined by a
        // semicolon, with the missing service before the spooler, as the last case shows.
        const char* trouble;
    } cases[] = {
        {"nothing known", {}, "state unknown", ""},
        {"served printer",
         {Kind::kReceiptPrinter, true, true, spooler(true, "idle", {"none"}), std::nullopt},
         "present, served; spooler: accepting jobs, idle, no jobs held",
         ""},
        {"present, not served",
         {Kind::kReceiptPrinter, true, false, std::nullopt, std::nullopt},
         "present, not served",
         "present but not served"},
        {"absent is no trouble",
         {Kind::kCashDrawer, false, false, std::nullopt, std::nullopt},
         "absent, not served",
         ""},
        {"doctor without the broker",
         {Kind::kReceiptPrinter, true, std::nullopt, std::nullopt, std::nullopt},
         "present",
         ""},
        {"printer out of paper",
         {Kind::kReceiptPrinter, true, true, spooler(true, "stopped", {"media-empty-error"}), std::nullopt},
         "present, served; spooler: accepting jobs, stopped (media-empty-error), no jobs held",
         "spooler: accepting jobs, stopped (media-empty-error), no jobs held"},
        {"drawer answered",
         {Kind::kCashDrawer, true, true, std::nullopt, "closed"},
         "present, served; last reply: closed",
         ""},
        {"drawer silent",
         {Kind::kCashDrawer, true, true, std::nullopt, ""},
         "present, served; last reply: none (no answer)",
         "last request got no answer from the drawer"},
        {"both at once",
         {Kind::kReceiptPrinter, true, false, spooler(false, "stopped", {}), std::nullopt},
         "present, not served; spooler: not accepting jobs, stopped, no jobs held",
         "present but not served; spooler: not accepting jobs, stopped, no jobs held"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stateWords(c.state), c.words) << c.name;
        EXPECT_EQ(troubleWords(c.state), c.trouble) << c.name;
    }
}

// An empty or unknown indicator is not an error; it falls back to the general word. So
// barcode_printer gives peripheral, even though its name ends like that of a known kind.
TEST(PeripheralWords, KindsFromTheAgentsTypeIndicators)
{
    EXPECT_EQ(kindWords(kindOf("receipt_printer")), "receipt printer");
    EXPECT_EQ(kindWords(kindOf("cash_drawer")), "cash drawer");
    EXPECT_EQ(kindWords(kindOf("")), "peripheral");
    EXPECT_EQ(kindWords(kindOf("barcode_printer")), "peripheral");
}

}  // namespace
}  // namespace tavix::diagnostics
