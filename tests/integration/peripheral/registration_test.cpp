// Registration of peripherals with a loopback cloud, and recording them in
// tavix.conf.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/operations.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "httpd/http_server.h"
#include "peripheral/peripheral.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"

namespace tavix::peripheral {
namespace {

using ::testing::ElementsAre;

Peripheral device(std::int32_t tavixId, std::string vendor, std::string product, std::string type, std::string name)
{
    Peripheral p;
    p.TavixId = tavixId;
    p.VendorId = std::move(vendor);
    p.ProductId = std::move(product);
    p.TypeIndicator = std::move(type);
    p.Name = std::move(name);
    return p;
}

// A box registered and activated with the stand-in cloud, holding its token.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.setAutoActivate(true);
        box.CoreApiUrl = cloud.url();
        auto registered = cloud::RegisterTavix(box);
        ASSERT_TRUE(registered);
        box.TavixId = registered->TavixId;
        box.Identifier = registered->DeviceIdentifier;
        auto token = cloud::TavixToken(box);
        ASSERT_TRUE(token);
        box.Token = *token;
        ASSERT_FALSE(box.Token.empty());
        cloud.clearRequests();
    }

    nlohmann::json lastBody()
    {
        auto requests = cloud.requests();
        EXPECT_FALSE(requests.empty());
        return nlohmann::json::parse(requests.back().request.body);
    }

    test::StandInCloud cloud;
    config::Config box;
};

TEST_F(Registration, BodyCarriesQueueNameNameAndType)
{
    const struct {
        std::string type, name, apiType;
    } cases[] = {
        {"cash_drawer", "Drawer X", "CASH_DRAWER"},
        {"receipt_printer", "TM-T20II", "RECEIPT_PRINTER"},
        {"barcode_printer", "B", "BARCODE_PRINTER"},
        {"regular_printer", "R", "REGULAR_PRINTER"},
        {"", "", "unknown_type"},
        {"HID", "Æble", "unknown_type"},
    };
    int n = 0;
    for (const auto& c : cases) {
        char product[8];
        std::snprintf(product, sizeof product, "%04x", 0x3c40 + n++);
        Peripheral p = device(box.TavixId, "1a2b", product, c.type, c.name);
        auto registered = p.RegisterDevice(PeripheralTools{}, box);
        ASSERT_TRUE(registered) << registered.error().text();
        EXPECT_EQ(registered->Identifier, p.GetQueue());
        auto requests = cloud.requests();
        ASSERT_FALSE(requests.empty());
        const auto& request = requests.back().request;
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/tavixes/" + std::to_string(box.TavixId) + "/peripherals");
        EXPECT_EQ(request.headers.get("Authorization"), "Bearer " + box.Token);
        const std::string expected = nlohmann::json{
            {"identifier", std::to_string(box.TavixId) + "-1a2b-" + product},
            {"name", c.name},
            {"type", c.apiType}}.dump();
        EXPECT_EQ(request.body, expected);
    }
    ASSERT_EQ(cloud.boxes().size(), 1u);
    EXPECT_EQ(cloud.boxes()[0].peripherals.size(), std::size(cases));
    EXPECT_EQ(cloud.boxes()[0].peripherals[4].type, "unknown_type");
}

TEST_F(Registration, IdentifierIsTheQueueNameWhileConfigStoresTheIds)
{
    box.TavixId = 17;  // the stand-in refuses an unknown box, with a body that decodes
    Peripheral p = device(17, "1a2b", "3c4d", "receipt_printer", "P");
    auto registered = p.RegisterDevice(PeripheralTools{}, box);
    EXPECT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(lastBody()["identifier"], "17-1a2b-3c4d");
    EXPECT_EQ(p.storedIdentifier(), "1a2b3c4d");
}

TEST_F(Registration, UnreachableCloudIsAnError)
{
    box.CoreApiUrl = "http://127.0.0.1:1";
    auto registered = device(box.TavixId, "1a2b", "3c4d", "cash_drawer", "D").RegisterDevice(PeripheralTools{}, box);
    EXPECT_FALSE(registered);
}

// Answers of a cloud that misbehaves: every answer whose body decodes counts.
TEST(RegistrationAnswers, OnlyTheBodyDecides)
{
    const struct {
        int status;
        std::string body;
        bool succeeds;
    } cases[] = {
        {200, R"({"tavixPeripheralId":5,"identifier":"1-1a2b-3c4d"})", true},
        {400, R"({"error":"BAD_REQUEST"})", true},
        {500, "null", true},
        {200, "", false},
        {200, "not json", false},
        {200, R"({"tavixPeripheralId":"five"})", false},
        {201, "[]", false},
    };
    for (const auto& c : cases) {
        auto server =
            httpd::Server::start([&](const httpd::Request&) { return httpd::Response::json(c.status, c.body); });
        ASSERT_TRUE(server);
        config::Config box;
        box.CoreApiUrl = (*server)->baseUrl();
        box.TavixId = 1;
        auto registered = device(1, "1a2b", "3c4d", "cash_drawer", "D").RegisterDevice(PeripheralTools{}, box);
        EXPECT_EQ(registered.has_value(), c.succeeds) << c.status << " " << c.body;
    }
}

class AddToConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write(".env", "TAVIX_CORE_API_URL=http://127.0.0.1:1\n");
        ASSERT_TRUE(config::CreateConfig(dir.path()));
        ASSERT_TRUE(store.reload());
    }

    test::ScratchDir dir;
    config::ConfigStore store{std::make_shared<config::Environment>(), dir.path()};
};

TEST_F(AddToConfig, AppendsTheStoredIdentifier)
{
    Peripheral printer = device(17, "1a2b", "3c4d", "receipt_printer", "P");
    Peripheral drawer = device(17, "04B8", "0E15", "cash_drawer", "D");
    EXPECT_FALSE(printer.IsRegistered(*store.current()));
    ASSERT_TRUE(printer.AddPeripheralToConfig(store));
    EXPECT_TRUE(printer.IsRegistered(*store.current()));
    EXPECT_FALSE(drawer.IsRegistered(*store.current()));
    ASSERT_TRUE(drawer.AddPeripheralToConfig(store));
    ASSERT_TRUE(printer.AddPeripheralToConfig(store));  // no test for an equal entry
    EXPECT_THAT(store.current()->Peripherals, ElementsAre("1a2b3c4d", "04B80E15", "1a2b3c4d"));
    EXPECT_NE(dir.read("tavix.conf").find("TAVIX_PERIPHERALS=1a2b3c4d,04B80E15,1a2b3c4d\n"), std::string::npos);
}

TEST_F(AddToConfig, KeepsTheOtherValues)
{
    ASSERT_TRUE(store.update([](config::Config& c) {
        c.Identifier = "dev-1";
        c.ActivationCode = "CODE";
        c.TavixId = 17;
        c.ConnectionString = "amqp://x";
        c.Token = "tok";
    }));
    ASSERT_TRUE(device(17, "1a2b", "3c4d", "", "").AddPeripheralToConfig(store));
    EXPECT_EQ(*store.current(),
              (config::Config{"amqp://x", 17, "dev-1", "CODE", {"1a2b3c4d"}, "tok", "http://127.0.0.1:1"}));
}

TEST_F(AddToConfig, WriteFailureIsReturned)
{
    std::filesystem::remove(dir / "tavix.conf");
    auto added = device(17, "1a2b", "3c4d", "", "").AddPeripheralToConfig(store);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().step, config::UpdateError::Step::kWrite);
    EXPECT_TRUE(store.current()->Peripherals.empty());
}

}  // namespace
}  // namespace tavix::peripheral
