#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "doctor/checks.h"
#include "doctor/report.h"

namespace tavix::doctor {
namespace {

struct RedactCase {
    const char* name;
    const char* url;
    const char* shown;
};

class RedactUrlTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, HidesOnlyThePassword)
{
    EXPECT_EQ(redactUrl(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactUrlTest,
    ::testing::Values(RedactCase{"UserAndPassword", "amqp://box:s3cret@broker.example.com:5672/shop",
                                 "amqp://box:***@broker.example.com:5672/shop"},
                      RedactCase{"Tls", "amqps://box:s3cret@broker.example.com/",
                                 "amqps://box:***@broker.example.com/"},
                      RedactCase{"AtSignInPassword", "amqp://box:p@ss@host/vh", "amqp://box:***@host/vh"},
                      RedactCase{"ColonInPassword", "amqp://box:a:b@host", "amqp://box:***@host"},
                      RedactCase{"EmptyPassword", "amqp://box:@host", "amqp://box:***@host"},
                      RedactCase{"UserOnly", "amqp://box@host/vh", "amqp://box@host/vh"},
                      RedactCase{"NoUserInfo", "amqp://host:5672/vh", "amqp://host:5672/vh"},
                      RedactCase{"AtSignInPathOnly", "amqp://host/v@h", "amqp://host/v@h"},
                      RedactCase{"NotAnAddress", "box:s3cret@host", "(not an AMQP address)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ScrubTest, ReplacesEveryOccurrenceOfEverySecret)
{
    EXPECT_EQ(scrub("token tok123 and tok123, pw hunter2", {"tok123", "hunter2"}), "token *** and ***, pw ***");
}

TEST(ScrubTest, IgnoresSecretsTooShortToTellFromText)
{
    EXPECT_EQ(scrub("a b ab", {"a", "ab", ""}), "a b ab");
}

TEST(ScrubTest, SecretThatReappearsInItsReplacementEnds)
{
    EXPECT_EQ(scrub("xxxxxx", {"xxx"}), "******");
}

TEST(ReportTest, ReadyOnlyWithoutProblems)
{
    Report report;
    report.ok("tool bash", "/usr/bin/bash");
    report.note("receipt printers", "none plugged in", "plug one in");
    EXPECT_TRUE(report.ready());
    EXPECT_EQ(report.render(""), "ok       tool bash: /usr/bin/bash\n"
                                 "note     receipt printers: none plugged in\n"
                                 "         fix: plug one in\n"
                                 "The box is ready.\n");

    report.problem(".env", "/var/lib/tavix/.env missing", "write it");
    EXPECT_FALSE(report.ready());
    EXPECT_EQ(report.problems(), 1);
    const auto text = report.render("the agent would register the box");
    EXPECT_NE(text.find("PROBLEM  .env: /var/lib/tavix/.env missing\n         fix: write it\n"), std::string::npos);
    EXPECT_NE(text.find("next: the agent would register the box\n"), std::string::npos);
    EXPECT_NE(text.find("The box is NOT ready: 1 problem to fix.\n"), std::string::npos);
}

TEST(ReportTest, RenderScrubsSecretsFromEveryPart)
{
    Report report;
    report.addSecret("tok-123456");
    report.addSecret("pw-987654");
    report.addSecret("pw-9876543210");  // holds the shorter one: blotted out whole
    report.problem("broker tok-123456", "said pw-9876543210", "use pw-987654");
    const auto text = report.render("next tok-123456");
    EXPECT_EQ(text.find("tok-123456"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-98765"), std::string::npos) << text;
    EXPECT_EQ(text.find("3210"), std::string::npos) << text;
}

TEST(ParsePrinterIdTest, TakesLsusbFormInEitherCase)
{
    EXPECT_EQ(parsePrinterId("04b8:0e15"), (PrinterId{"04b8", "0e15"}));
    EXPECT_EQ(parsePrinterId("04B8:0E15"), (PrinterId{"04b8", "0e15"}));
    EXPECT_EQ(parsePrinterId("04b8:0e15")->queue(), "04b8-0e15");
    for (const char* bad : {"", "04b8", "04b8:", "4b8:0e15", "04b8:0e151", "04b8-0e15", "04g8:0e15", "04b8:0e1 ",
                            "04b8:0e15:1", "../x:0e15"})
        EXPECT_EQ(parsePrinterId(bad), std::nullopt) << bad;
}

TEST(FirstLineTest, TrimsTheFirstLine)
{
    EXPECT_EQ(firstLine("grep (GNU grep) 3.8\nCopyright ...\n"), "grep (GNU grep) 3.8");
    EXPECT_EQ(firstLine("  lsusb (usbutils) 014  "), "lsusb (usbutils) 014");
    EXPECT_EQ(firstLine(""), "");
}

TEST(NextStepTest, FollowsTheBoxThroughItsLife)
{
    config::Config config;
    EXPECT_NE(nextStep(config).find("register the box"), std::string::npos);

    config.Identifier = "dev-1";
    config.ActivationCode = "ABC123";
    config.TavixId = 17;
    EXPECT_NE(nextStep(config).find("activation code \"ABC123\""), std::string::npos);

    config.ConnectionString = "amqp://box:pw@host/";
    EXPECT_NE(nextStep(config).find("fetch the box's token"), std::string::npos);

    config.Token = "tok";
    const auto serving = nextStep(config);
    EXPECT_NE(serving.find("\"17-main\""), std::string::npos);
    EXPECT_EQ(serving.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace tavix::doctor
