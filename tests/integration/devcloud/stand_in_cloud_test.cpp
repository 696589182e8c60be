// The in-process stand-in cloud that the agent's end-to-end tests use.

#include <set>
#include <thread>

#include "devcloud_helpers.h"
#include "support/stand_in_cloud.h"

namespace tavix::test::devcloud_tests {
namespace {

TEST(StandInCloud, ServesRecordsAndIsDrivenFromTheTestAndTheBinary)
{
    StandInCloud cloud;
    EXPECT_EQ(cloud.url(), "http://127.0.0.1:" + std::to_string(cloud.port()));
    cloud.setBrokerUrl("amqp://guest:guest@127.0.0.1:5672/test");

    EXPECT_FALSE(cloud.waitForRequest("POST", "/tavixes", 50ms));
    const auto first = parseJson(httpRequest(cloud.port(), "POST", "/tavixes", "{}").body);
    const auto second = parseJson(httpRequest(cloud.port(), "POST", "/tavixes", "{}").body);
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_TRUE(cloud.waitForRequest("POST", "/tavixes", 1s));
    EXPECT_EQ(cloud.requestCount("POST", "/tavixes"), 2);
    ASSERT_EQ(cloud.requests().size(), 2u);
    EXPECT_EQ(cloud.requests()[0].request.body, "{}");
    EXPECT_EQ(cloud.requests()[0].status, 200);

    auto boxes = cloud.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].tavixId, 1);
    EXPECT_EQ(boxes[0].deviceIdentifier, first["deviceIdentifier"]);
    EXPECT_EQ(boxes[0].activationCode, first["activationCode"]);
    EXPECT_FALSE(boxes[0].activated);
    EXPECT_TRUE(boxes[0].token.empty());

    // One box activated from the test, the other by the binary on the same state.
    EXPECT_FALSE(cloud.activate("XXXXXX"));
    EXPECT_TRUE(cloud.activate(first["activationCode"]));
    const Finished run = runDevcloud({"activate", second["activationCode"], "--state", cloud.statePath()});
    ASSERT_EQ(run.status, 0) << run.err;
    boxes = cloud.boxes();
    ASSERT_TRUE(boxes[0].activated && boxes[1].activated);
    EXPECT_FALSE(boxes[0].token.empty());

    const auto token = parseJson(httpRequest(cloud.port(), "POST", "/tavixes/2",
                                             nlohmann::json{{"deviceIdentifier", second["deviceIdentifier"]}}.dump())
                                     .body);
    EXPECT_EQ(token["connectionString"], "amqp://guest:guest@127.0.0.1:5672/test");
    EXPECT_EQ(token["tavixToken"], boxes[1].token);

    cloud.clearRequests();
    EXPECT_EQ(cloud.requestCount("POST", "/tavixes"), 0);
    cloud.setHealthStatus(503);
    EXPECT_EQ(httpRequest(cloud.port(), "GET", "/health").status, 503);
    EXPECT_TRUE(cloud.waitForRequest("GET", "/health", 1s));
    cloud.setHealthStatus(200);
    EXPECT_EQ(httpRequest(cloud.port(), "GET", "/health").status, 200);
    EXPECT_EQ(cloud.requestCount("GET", "/health"), 2);

    cloud.setAutoActivate(true);
    httpRequest(cloud.port(), "POST", "/tavixes", "{}");
    boxes = cloud.boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_TRUE(boxes[2].activated);
}

TEST(StandInCloud, ConcurrentRegistrationsGetDistinctIds)
{
    StandInCloud cloud;
    constexpr int threads = 6;
    constexpr int perThread = 5;
    std::vector<std::thread> clients;
    std::mutex mutex;
    std::set<int> ids;
    std::set<std::string> codes;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const auto record = parseJson(httpRequest(cloud.port(), "POST", "/tavixes", "{}").body);
                if (!record.is_object())
                    continue;
                std::lock_guard lock(mutex);
                ids.insert(record["tavixId"].get<int>());
                codes.insert(record["activationCode"].get<std::string>());
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(ids.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(codes.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(*ids.rbegin(), threads * perThread);
    EXPECT_EQ(cloud.boxes().size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
}  // namespace tavix::test::devcloud_tests
