// The print bound setting as the installer writes it: decimal seconds in
// 0.1..600, read exactly at the edges and rounded to the millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/environment.h"
#include "peripheral/print_settings.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::peripheral {
namespace {

using std::chrono::milliseconds;

TEST(PrintBound, ReadAsDecimalSecondsWithinItsRange)
{
    struct Case {
        std::string value;
        std::optional<milliseconds> bound;  // nothing: refused, the default applies
    };
    const Case cases[] = {
        {"8", milliseconds(8000)},
        {"0.1", milliseconds(100)},
        {".1", milliseconds(100)},
        {"600", milliseconds(600'000)},
        {"600.000", milliseconds(600'000)},
        {"007.5", milliseconds(7500)},
        {"2.", milliseconds(2000)},
        {"1.2345", milliseconds(1235)},  // rounded half up
        {"1.2344999", milliseconds(1234)},
        {"0.0999", std::nullopt},    // just under the least
        {"0.09999", std::nullopt},   // rounds to 0.1 but is less
        {"600.0001", std::nullopt},  // just over the most
        {"1000", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1e2", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 5", std::nullopt},
        {"5s", std::nullopt},
        {"inf", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        config::Environment environment;
        ASSERT_TRUE(environment.set(kPrintBoundVariable, c.value));
        SpoolerSnapshots complaints;
        EXPECT_EQ(printSettings(&environment, complaints).bound, c.bound.value_or(kDefaultPrintBound));
        // A refused value is noted as complained about; a taken one is not.
        EXPECT_EQ(complaints.firstComplaint(std::string(kPrintBoundVariable) + c.value), c.bound.has_value());
    }
}

}  // namespace
}  // namespace tavix::peripheral
