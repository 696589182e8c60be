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

TEST(CarriedOutRequests, WithoutAJournalTheRecordLivesInMemory)
{
    ScratchDir dir;
    auto record = CarriedOutRequests::open(dir / "no-such-dir" / "j");
    record->remember("q", "m:1", "OK");
    EXPECT_EQ(record->reply("q", "m:1"), "OK");
}

}  // namespace
}  // namespace tavix::broker
