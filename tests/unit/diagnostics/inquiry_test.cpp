// What tavix-diagnostics takes for boxes, and what it makes of their answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/box_report.h"
#include "diagnostics/inquiry.h"

namespace tavix::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BoxIds, SinglesRangesAndListsInTheOrderNamed)
{
    // Ids keep the order in which they are named, and a repeat is dropped where it comes up again:
    // 2-3, 3, 1-2 expands to 2, 3, 3, 1, 2 and leaves 2, 3, 1. The largest id is the int32
    // maximum, 2147483647.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::int32_t> ids;
    } cases[] = {
        {{"17"}, {17}},
        {{"3-5"}, {3, 4, 5}},
        {{"9", "1-2"}, {9, 1, 2}},
        {{"4,1-2,7"}, {4, 1, 2, 7}},
        {{"2-3", "3", "1-2"}, {2, 3, 1}},  // each once
        {{"0"}, {0}},
        {{"2147483647"}, {2147483647}},
        {{"5-5"}, {5}},
    };
    for (const Case& c : cases) {
        auto ids = parseBoxIds(c.args);
        ASSERT_TRUE(ids) << c.args.front() << ": " << ids.error().text();
        EXPECT_EQ(*ids, c.ids) << c.args.front();
    }
}

TEST(BoxIds, RefusesWhatIsNoIdOrRange)
{
    // A range that runs backwards is an error, not an empty range, and 2147483648 is one past the
    // largest id. Blanks and a hex prefix are not accepted.
    for (const std::string arg :
         {"", "x", "-3", "5-", "-", "5-3", "1.5", "2147483648", "1,,2", " 7", "0x10", "1-2-3"}) {
        auto ids = parseBoxIds({arg});
        EXPECT_FALSE(ids) << '"' << arg << '"';
    }
    EXPECT_FALSE(parseBoxIds({}));
    // The limit is inclusive: with 50, the range 1-50 passes and 1-100 does not.
    EXPECT_FALSE(parseBoxIds({"1-100"}, 50));
    EXPECT_TRUE(parseBoxIds({"1-50"}, 50));
}

// The document goes in as serialized text, so summarize has to parse it as it would a real reply.
BoxAnswer answered(std::int32_t id, nlohmann::json document)
{
    BoxAnswer answer;
    answer.boxId = id;
    answer.outcome = BoxAnswer::Outcome::kAnswered;
    answer.body = document.dump();
    answer.contentType = "application/json";
    return answer;
}

nlohmann::json wellBox()
{
    return nlohmann::json::parse(R"({
      "format": 1,
      "box": {"version": "v0.3.0", "uptimeSeconds": 3700, "architecture": "arm64", "identifier": "dev-1"},
      "cloud": {"lastHealthCheck": {"at": "2026-01-01T00:00:00Z", "ok": true}, "lastRegistration": null},
      "broker": {"connected": true, "redials": 2, "heartbeatSeconds": 10, "queueType": "classic"},
      "peripherals": [
        {"identifier": "04b80e15", "vendorId": "04b8", "productId": "0e15", "queue": "17-04b8-0e15",
         "kind": "receipt_printer", "present": true, "served": true,
         "spooler": {"accepting": true, "state": "idle", "reasons": ["none"], "jobsHeld": 0}},
        {"identifier": "0a120001", "vendorId": "0a12", "productId": "0001", "queue": "17-0a12-0001",
         "kind": "cash_drawer", "present": false, "served": false}
      ],
      "recentFailures": ["2026/01/01 00:00:00 Failed to publish a message: x"]
    })");
}

TEST(BoxReport, AWellBoxIsReadAndNotInTrouble)
{
    BoxSummary box = summarize(answered(17, wellBox()));
    ASSERT_TRUE(box.readable);
    EXPECT_EQ(box.version, "v0.3.0");
    EXPECT_EQ(box.uptimeSeconds, 3700);
    EXPECT_EQ(box.redials, 2u);
    // Both peripherals count as stored, but only the printer is present and served. The missing
    // drawer lowers the counts without being reported as trouble.
    EXPECT_EQ(box.stored, 2);
    EXPECT_EQ(box.present, 1);
    EXPECT_EQ(box.served, 1);
    EXPECT_TRUE(box.printersInTrouble.empty());
    EXPECT_TRUE(box.trouble.empty());
    // The recent failure is shown for information; it does not stop allWell from holding.
    EXPECT_EQ(box.lastProblem, "2026/01/01 00:00:00 Failed to publish a message: x");
    EXPECT_TRUE(allWell({box}));
    const std::string one = renderOne(box);
    EXPECT_THAT(one, HasSubstr("receipt printer 04b8:0e15 (queue 17-04b8-0e15): present, served; spooler: accepting "
                               "jobs, idle, no jobs held\n"));
    EXPECT_THAT(one, HasSubstr("cash drawer 0a12:0001 (queue 17-0a12-0001): absent, not served\n"));
    EXPECT_THAT(one, HasSubstr("no trouble"));
}

TEST(BoxReport, TroubleOfEveryKindMakesTheRunFail)
{
    nlohmann::json printerDown = wellBox();
    // The JSON library takes a brace list as an object when each element is a pair that starts
    // with a string. The outer list therefore becomes the spooler object, and the inner braces
    // around the reason a one-element array.
    printerDown["peripherals"][0]["spooler"] =
        nlohmann::json{{"accepting", true}, {"state", "stopped"}, {"reasons", {"media-empty-error"}}, {"jobsHeld", 1}};
    nlohmann::json unserved = wellBox();
    unserved["peripherals"][0]["served"] = false;
    nlohmann::json cloudDown = wellBox();
    cloudDown["cloud"]["lastHealthCheck"]["ok"] = false;
    nlohmann::json future = wellBox();
    future["format"] = 2;

    BoxAnswer missing;
    missing.boxId = 20;
    missing.outcome = BoxAnswer::Outcome::kNoQueue;
    BoxAnswer silent;
    // Only the id is set, so this case relies on a new BoxAnswer starting out as one that got no
    // answer.
    silent.boxId = 21;
    BoxAnswer old;
    old.boxId = 22;
    old.outcome = BoxAnswer::Outcome::kAnswered;
    // The box did answer, but with plain text instead of JSON, which must end up as trouble and
    // not as a parse exception.
    old.body = "unknown action";

    struct Case {
        const char* name;
        BoxAnswer answer;
        const char* trouble;
    } cases[] = {
        {"printer out of paper", answered(1, printerDown),
         "receipt printer 04b8:0e15: spooler: accepting jobs, stopped (media-empty-error), 1 job held"},
        {"printer present, not served", answered(2, unserved), "receipt printer 04b8:0e15: present but not served"},
        {"cloud health failed", answered(3, cloudDown), "cloud: the last health check failed"},
        {"other format", answered(4, future), "diagnostics format 2, this command reads 1"},
        {"no queue", missing, "no queue 20-main on the broker"},
        {"no answer", silent, "no answer within the time-out"},
        {"older box", old, "no diagnostics document"},
    };
    for (const Case& c : cases) {
        BoxSummary box = summarize(c.answer);
        ASSERT_FALSE(box.trouble.empty()) << c.name;
        EXPECT_THAT(box.trouble.front(), HasSubstr(c.trouble)) << c.name;
        // A well box is put beside the bad one to show that a single box in trouble is enough to
        // fail the whole run.
        EXPECT_FALSE(allWell({summarize(answered(9, wellBox())), box})) << c.name;
    }
    // This list leaves out the kind and the word spooler, both of which the trouble text carries.
    EXPECT_THAT(summarize(answered(1, printerDown)).printersInTrouble,
                ElementsAre("04b8:0e15: accepting jobs, stopped (media-empty-error), 1 job held"));
}

TEST(BoxReport, TableListsAnsweringBoxesThenTheSilentOnes)
{
    BoxAnswer missing;
    missing.boxId = 20;
    missing.outcome = BoxAnswer::Outcome::kNoQueue;
    const std::string table = renderTable({summarize(answered(17, wellBox())), summarize(missing)});
    // The spacing is part of the match, so a change of column width breaks it. 3700 seconds is 1h
    // 1m 40s and shows as 1h 1m; 1/1 of 2 comes from one present, one served and two stored.
    EXPECT_THAT(table, HasSubstr("17         v0.3.0   1h 1m           2 1/1 of 2        ok       2026/01/01"));
    EXPECT_THAT(table,
                HasSubstr("2 asked, 1 answered, 0 of them in trouble, 1 did not answer:\n  20: no queue 20-main"));

    auto json = nlohmann::json::parse(renderJson({summarize(answered(17, wellBox())), summarize(missing)}));
    EXPECT_EQ(json["asked"], 2);
    EXPECT_EQ(json["answered"], 1);
    // The table's closing line counts trouble among the boxes that answered and says 0 for the
    // same input; this figure includes the box without a queue.
    EXPECT_EQ(json["inTrouble"], 1);
    EXPECT_EQ(json["boxes"][0]["document"]["box"]["version"], "v0.3.0");
    EXPECT_EQ(json["boxes"][1]["outcome"], "no queue");
}

// At most two units are shown and the remainder is cut off, not rounded: 5h 12m 9s loses its 9
// seconds, and 3 days, 4 hours and 1 second gives 3d 4h.
TEST(BoxReport, Durations)
{
    EXPECT_EQ(durationWords(42), "42s");
    EXPECT_EQ(durationWords(423), "7m 3s");
    EXPECT_EQ(durationWords(5 * 3600 + 12 * 60 + 9), "5h 12m");
    EXPECT_EQ(durationWords(3 * 86400 + 4 * 3600 + 1), "3d 4h");
}

}  // namespace
}  // namespace tavix::diagnostics
