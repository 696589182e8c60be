#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "config/config_store.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

using test::ScratchDir;

class ConfigStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_.write(".env", "TAVIX_CORE_API_URL=https://api\n");
        ASSERT_TRUE(CreateConfig(dir_.path()).has_value());
    }

    ScratchDir dir_;
    std::shared_ptr<Environment> sharedEnvironment_ = std::make_shared<Environment>();
    Environment& environment_ = *sharedEnvironment_;
    ConfigStore store_{sharedEnvironment_, dir_.path()};
};

TEST_F(ConfigStoreTest, ReloadPublishes)
{
    EXPECT_EQ(*store_.current(), Config{});
    ASSERT_TRUE(store_.reload().has_value());
    EXPECT_EQ(store_.current()->CoreApiUrl, "https://api");
}

TEST_F(ConfigStoreTest, UpdateWritesReloadsAndPublishes)
{
    ASSERT_TRUE(store_.reload().has_value());
    const auto before = store_.current();
    auto updated = store_.update([](Config& c) {
        c.Identifier = "dev";
        c.TavixId = -3;
        c.Token = "a$B";
    });
    ASSERT_TRUE(updated.has_value()) << updated.error().error.text();
    EXPECT_EQ(*store_.current(), (Config{"", -3, "dev", "", {}, "a$B", "https://api"}));
    EXPECT_EQ(before->Identifier, "");  // an old snapshot stays as it was
    EXPECT_NE(dir_.read("tavix.conf").find("TAVIX_TAVIX_ID=-3\n"), std::string::npos);
}

TEST_F(ConfigStoreTest, WriteFailureSkipsReload)
{
    ASSERT_TRUE(store_.reload().has_value());
    std::filesystem::remove(dir_ / "tavix.conf");
    environment_.set("TAVIX_TOKEN", "changed outside");
    auto updated = store_.update([](Config& c) { c.Token = "x"; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().step, UpdateError::Step::kWrite);
    EXPECT_EQ(store_.current()->Token, "");
    EXPECT_FALSE(dir_.exists("tavix.conf"));
}

TEST_F(ConfigStoreTest, ReloadFailureIsReportedAndRecordKept)
{
    ASSERT_TRUE(store_.reload().has_value());
    // Loads now stop at the missing .env, and the id the environment holds
    // does not bind.
    std::filesystem::remove(dir_ / ".env");
    ASSERT_TRUE(environment_.set("TAVIX_TAVIX_ID", "bad"));
    auto updated = store_.update([](Config& c) { c.Token = "t"; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().step, UpdateError::Step::kReload);
    EXPECT_NE(updated.error().error.text().find("converting 'bad' to type int32"), std::string::npos);
    EXPECT_EQ(store_.current()->Token, "");
    EXPECT_NE(dir_.read("tavix.conf").find("\nTAVIX_TOKEN=t\n"), std::string::npos);
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesLoseNothingAndReadersSeeWholeRecords)
{
    ASSERT_TRUE(store_.reload().has_value());
    constexpr int kPerWriter = 20;
    std::atomic<int> writersLeft{2};
    std::atomic<bool> torn{false};
    auto writer = [&](char tag) {
        for (int i = 0; i < kPerWriter; ++i) {
            auto updated = store_.update([&](Config& c) {
                c.Peripherals.push_back(std::string(1, tag) + std::to_string(i));
                c.Token = "n" + std::to_string(c.Peripherals.size());
                c.TavixId = static_cast<std::int32_t>(c.Peripherals.size());
            });
            EXPECT_TRUE(updated.has_value());
        }
        --writersLeft;
    };
    std::thread reader([&] {
        while (writersLeft.load() > 0) {
            const auto snapshot = store_.current();
            const auto size = snapshot->Peripherals.size();
            if (size > 0 &&
                (snapshot->Token != "n" + std::to_string(size) || snapshot->TavixId != static_cast<std::int32_t>(size)))
                torn = true;
        }
    });
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    reader.join();
    EXPECT_FALSE(torn.load());
    const auto last = store_.current();
    const std::set<std::string> entries(last->Peripherals.begin(), last->Peripherals.end());
    EXPECT_EQ(entries.size(), 2u * kPerWriter);
    EXPECT_EQ(last->Token, "n" + std::to_string(2 * kPerWriter));
}

}  // namespace
}  // namespace tavix::config
