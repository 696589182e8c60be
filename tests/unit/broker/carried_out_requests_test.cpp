#include <gtest/gtest.h>

#include <string>

#include "broker/carried_out_requests.h"
#include "support/scratch_dir.h"

namespace tavix::broker {
namespace {

using test::ScratchDir;

Delivery request(std::string body, std::optional<std::string> correlationId, std::optional<std::string> messageId)
{
    Delivery delivery;
    delivery.body = std::move(body);
    delivery.correlationId = std::move(correlationId);
    delivery.messageId = std::move(messageId);
    return delivery;
}

TEST(RequestIdentity, MessageIdWhenSetElseCorrelationIdWithTheBody)
{
    // The message id alone decides when it is set.
    EXPECT_EQ(requestIdentity(request("a", "c1", "m1")), requestIdentity(request("b", "c2", "m1")));
    EXPECT_NE(requestIdentity(request("a", "c1", "m1")), requestIdentity(request("a", "c1", "m2")));
    // Otherwise correlation id and body together.
    EXPECT_EQ(requestIdentity(request("a", "c1", std::nullopt)), requestIdentity(request("a", "c1", "")));
    EXPECT_NE(requestIdentity(request("a", "c1", std::nullopt)), requestIdentity(request("b", "c1", std::nullopt)));
    EXPECT_NE(requestIdentity(request("a", "c1", std::nullopt)), requestIdentity(request("a", "c2", std::nullopt)));
    EXPECT_NE(requestIdentity(request("a", "", std::nullopt)), requestIdentity(request("a", std::nullopt, "m")));
    // A message id never passes for a correlation id with a body.
    EXPECT_NE(requestIdentity(request("", std::nullopt, "c:x")), requestIdentity(request("x", "c", std::nullopt)));
}

TEST(CarriedOutRequests, RepliesSurviveAReopenPerQueue)
{
    ScratchDir dir;
    {
        auto record = CarriedOutRequests::open(dir / "requests.journal");
        record->remember("17-04b8-0e15", "m:1", "OK");
        record->remember("17-0dd4-0101", "m:1", "ERROR");
    }
    auto record = CarriedOutRequests::open(dir / "requests.journal");
    EXPECT_EQ(record->reply("17-04b8-0e15", "m:1"), "OK");
    EXPECT_EQ(record->reply("17-0dd4-0101", "m:1"), "ERROR");
    EXPECT_EQ(record->reply("17-04b8-0e15", "m:2"), std::nullopt);
    EXPECT_EQ(record->reply("17-main", "m:1"), std::nullopt);
}

// Only the most recent requests of each queue are kept; the journal is
// rewritten with them and stays small, and a reopen sees the same.
TEST(CarriedOutRequests, KeepsTheRecentRequestsOfEachQueueAndCompactsTheJournal)
{
    ScratchDir dir;
    const CarriedOutRequests::Options options{.perQueue = 4, .compactAfter = 8};
    auto record = CarriedOutRequests::open(dir / "j", options);
    for (int i = 0; i < 100; ++i) {
        record->remember("a", "m:" + std::to_string(i), "a" + std::to_string(i));
        record->remember("b", "m:" + std::to_string(i), "b" + std::to_string(i));
    }
    auto reopenedRecord = CarriedOutRequests::open(dir / "j", options);
    for (auto* reopened : {record.get(), reopenedRecord.get()}) {
        for (int i = 96; i < 100; ++i) {
            EXPECT_EQ(reopened->reply("a", "m:" + std::to_string(i)), "a" + std::to_string(i));
            EXPECT_EQ(reopened->reply("b", "m:" + std::to_string(i)), "b" + std::to_string(i));
        }
        EXPECT_EQ(reopened->reply("a", "m:95"), std::nullopt);
    }
    std::vector<std::string> records;
    ASSERT_TRUE(base::Journal::open(dir / "j", 1 << 20, records).has_value());
    EXPECT_LE(records.size(), 2u * 4 + 8);
}

// A started mark survives a restart until the request's outcome is recorded
// (remember) or it is dropped (unmark); one mark per queue.
TEST(CarriedOutRequests, StartedMarksLastUntilTheOutcome)
{
    ScratchDir dir;
    const CarriedOutRequests::Options options{.perQueue = 4, .compactAfter = 8};
    {
        auto record = CarriedOutRequests::open(dir / "j", options);
        record->markStarted("a", "m:1", "1765856000123");
        record->markStarted("b", "m:1", "1765856000124");
        record->markStarted("c", "m:1", "old");
        record->markStarted("c", "m:2", "new");  // replaces the queue's mark
        record->remember("b", "m:1", "OK");
        record->markStarted("d", "m:1", "x");
        record->unmark("d", "m:1");
        record->unmark("a", "m:9");  // another request's: the mark stays
    }
    for (int round = 0; round < 2; ++round) {
        auto record = CarriedOutRequests::open(dir / "j", options);
        EXPECT_EQ(record->started("a", "m:1"), "1765856000123");
        EXPECT_EQ(record->started("a", "m:2"), std::nullopt);
        EXPECT_EQ(record->started("b", "m:1"), std::nullopt);
        EXPECT_EQ(record->reply("b", "m:1"), "OK");
        EXPECT_EQ(record->started("c", "m:1"), std::nullopt);
        EXPECT_EQ(record->started("c", "m:2"), "new");
        EXPECT_EQ(record->started("d", "m:1"), std::nullopt);
        // Enough appends for compactions: the marks are kept through them.
        for (int i = 0; i < 20; ++i)
            record->remember("e", "m:" + std::to_string(i), "OK");
    }
}

TEST(CarriedOutRequests, WithoutAJournalTheRecordLivesInMemory)
{
    ScratchDir dir;
    auto record = CarriedOutRequests::open(dir / "no-such-dir" / "j");
    record->remember("q", "m:1", "OK");
    EXPECT_EQ(record->reply("q", "m:1"), "OK");
}

}  // namespace
}  // namespace tavix::broker
