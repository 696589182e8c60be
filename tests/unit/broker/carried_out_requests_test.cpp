#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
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

// SHA-256 of "a".
constexpr const char* kDigestOfA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

TEST(RequestIdentity, BodyAndBothIdsTogetherAndNoneWithoutIds)
{
    // Without any id there is no identity: never answered from the record.
    EXPECT_EQ(requestIdentity(request("open", std::nullopt, std::nullopt)), "");
    EXPECT_EQ(requestIdentity(request("open", "", "")), "");
    // A correlation id alone keeps the form journals on disk hold.
    EXPECT_EQ(requestIdentity(request("a", "c1", std::nullopt)), std::string("c:") + kDigestOfA + ":c1");
    EXPECT_EQ(requestIdentity(request("a", "c1", std::nullopt)), requestIdentity(request("a", "c1", "")));

    struct Case {
        const char* name;
        Delivery one;
        Delivery other;
    };
    const Case different[] = {
        {"message id used again for another text", request("a", "c1", "m1"), request("b", "c1", "m1")},
        {"another message id", request("a", "c1", "m1"), request("a", "c1", "m2")},
        {"another correlation id beside the message id", request("a", "c1", "m1"), request("a", "c2", "m1")},
        {"message id set or not", request("a", "c1", "m1"), request("a", "c1", std::nullopt)},
        {"another body", request("a", "c1", std::nullopt), request("b", "c1", std::nullopt)},
        {"another correlation id", request("a", "c1", std::nullopt), request("a", "c2", std::nullopt)},
        {"the same text as message id or as correlation id", request("a", "x", std::nullopt),
         request("a", std::nullopt, "x")},
        {"ids split differently", request("a", "ab", "c"), request("a", "a", "bc")},
    };
    for (const Case& c : different) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(requestIdentity(c.one), requestIdentity(c.other));
        EXPECT_EQ(requestIdentity(c.one), requestIdentity(Delivery(c.one)));
    }
}

// Only the queue's last record, until a later request of that queue settles
// it, answers a redelivery.
TEST(CarriedOutRequests, OnlyTheLastUnsettledRecordOfAQueueAnswers)
{
    ScratchDir dir;
    auto record = CarriedOutRequests::open(dir / "requests.journal");
    record->remember("printer", "c:1", "OK");
    record->remember("drawer", "c:1", "OK-drawer");
    EXPECT_EQ(record->reply("printer", "c:1"), "OK");
    EXPECT_EQ(record->reply("drawer", "c:1"), "OK-drawer");  // queues do not settle each other
    EXPECT_EQ(record->reply("main", "c:1"), std::nullopt);

    record->remember("printer", "c:2", "ERROR");
    EXPECT_EQ(record->reply("printer", "c:1"), std::nullopt) << "settled by the later request";
    EXPECT_EQ(record->reply("printer", "c:2"), "ERROR");

    record->settle("printer");  // a later request that was not carried out
    EXPECT_EQ(record->reply("printer", "c:2"), std::nullopt);

    record->remember("drawer", "", "OK");  // carried out, without an identity
    EXPECT_EQ(record->reply("drawer", "c:1"), std::nullopt);
    EXPECT_EQ(record->reply("drawer", ""), std::nullopt);
}

TEST(CarriedOutRequests, TheLastRecordsAndTheirSettlingSurviveAReopen)
{
    ScratchDir dir;
    {
        auto record = CarriedOutRequests::open(dir / "requests.journal");
        record->remember("printer", "c:1", "OK");
        record->remember("drawer", "c:1", "OK");
        record->remember("drawer", "c:2", "OK-2");
        record->remember("main", "c:1", "OK");
        record->settle("main");
    }
    auto record = CarriedOutRequests::open(dir / "requests.journal");
    EXPECT_EQ(record->reply("printer", "c:1"), "OK");
    EXPECT_EQ(record->reply("drawer", "c:1"), std::nullopt);
    EXPECT_EQ(record->reply("drawer", "c:2"), "OK-2");
    EXPECT_EQ(record->reply("main", "c:1"), std::nullopt);
}

// A journal as the agent wrote it while it kept 16 requests a queue: it
// reads back, and its last record of each queue decides.
TEST(CarriedOutRequests, ReadsAJournalOfTheEarlierFormat)
{
    ScratchDir dir;
    const auto field = [](std::string& out, const std::string& text) {
        base::appendLittleEndian32(out, static_cast<std::uint32_t>(text.size()));
        out += text;
    };
    std::string content;
    for (int i = 0; i < 16; ++i) {
        std::string record;
        field(record, "17-04b8-0e15");
        field(record, "c:" + std::string(64, 'a') + ":corr-" + std::to_string(i));
        field(record, "OK");
        content += base::Journal::frame(record);
    }
    dir.write("requests.journal", content);
    auto record = CarriedOutRequests::open(dir / "requests.journal");
    EXPECT_EQ(record->reply("17-04b8-0e15", "c:" + std::string(64, 'a') + ":corr-15"), "OK");
    EXPECT_EQ(record->reply("17-04b8-0e15", "c:" + std::string(64, 'a') + ":corr-14"), std::nullopt);
}

// Queues remember side by side while the journal is compacted again and
// again: no queue's last record is lost or taken from an older request, in
// memory or after a reopen, and the journal stays small.
TEST(CarriedOutRequests, CompactionBesideOtherQueuesLosesNothing)
{
    ScratchDir dir;
    const CarriedOutRequests::Options options{.compactAfter = 8};
    constexpr int kQueues = 4;
    constexpr int kRequests = 150;
    {
        auto record = CarriedOutRequests::open(dir / "j", options);
        std::vector<std::thread> queues;
        for (int q = 0; q < kQueues; ++q)
            queues.emplace_back([&, q] {
                for (int i = 0; i < kRequests; ++i)
                    record->remember("q" + std::to_string(q), "c:" + std::to_string(i), "r" + std::to_string(i));
            });
        for (std::thread& queue : queues)
            queue.join();
        for (int q = 0; q < kQueues; ++q)
            EXPECT_EQ(record->reply("q" + std::to_string(q), "c:" + std::to_string(kRequests - 1)),
                      "r" + std::to_string(kRequests - 1));
    }
    auto reopened = CarriedOutRequests::open(dir / "j", options);
    for (int q = 0; q < kQueues; ++q) {
        EXPECT_EQ(reopened->reply("q" + std::to_string(q), "c:" + std::to_string(kRequests - 1)),
                  "r" + std::to_string(kRequests - 1));
        EXPECT_EQ(reopened->reply("q" + std::to_string(q), "c:" + std::to_string(kRequests - 2)), std::nullopt);
    }
    std::vector<std::string> records;
    ASSERT_TRUE(base::Journal::open(dir / "j", 1 << 20, records).has_value());
    EXPECT_LT(records.size(), 100u) << "of " << kQueues * kRequests << " appended";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u) << "no compaction file left behind";
}

// A started mark survives a restart until the request's outcome is recorded
// (remember) or it is dropped (unmark); one mark per queue.
TEST(CarriedOutRequests, StartedMarksLastUntilTheOutcome)
{
    ScratchDir dir;
    const CarriedOutRequests::Options options{.compactAfter = 8};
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
