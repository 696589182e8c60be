/*
 * Checks how a directory's .env and tavix.conf are merged into an Environment and then bound to a
 * Config. The Load tests write files into a ScratchDir of their own, then call loadEnvConfig for
 * the whole path, or loadEnvFiles to look at the merged variables before binding. Later sources
 * overwrite earlier ones: starting environment, then .env, then tavix.conf, and tavix.conf is
 * reached only after .env has been read and parsed. The Environment tests at the end cover the
 * container alone: what it refuses, and how it is filled from an envp array.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config_file.h"
#include "config/config_store.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

using test::ScratchDir;
using Variables = std::map<std::string, std::string>;

// Sets six of the seven Config fields; the API URL is left out, so a test that binds must get it
// from elsewhere. The closing newline lets a test append a further line.
const std::string kConfLines = "TAVIX_IDENTIFIER=dev-1\n"
                               "TAVIX_ACTIVATION_CODE=CODE\n"
                               "TAVIX_TAVIX_ID=7\n"
                               "TAVIX_CONNECTION_STRING=amqp://conf\n"
                               "TAVIX_PERIPHERALS=a,b\n"
                               "TAVIX_TOKEN=tok\n";

TEST(Load, FirstStartWithOnlyApiUrl)
{
    ScratchDir dir;
    dir.write(".env", "TAVIX_CORE_API_URL=https://api.example\n");
    // Binding fails when TAVIX_CONNECTION_STRING is set nowhere, so the freshly created tavix.conf
    // has to supply it, with values that bind to the same thing as a default Config.
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    Environment environment;
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    Config expected;
    expected.CoreApiUrl = "https://api.example";
    EXPECT_EQ(*config, expected);
}

TEST(Load, ConfWinsOverDotenvWinsOverStartingEnvironment)
{
    ScratchDir dir;
    // TAVIX_TOKEN is set in all three sources and goes from env to from-dotenv to tok. OTHER is no
    // Config field, yet it is overwritten too: the files are applied to the environment as a
    // whole, not just the keys that bind.
    dir.write(".env", "TAVIX_CORE_API_URL=https://dotenv\nTAVIX_TOKEN=from-dotenv\nOTHER=dotenv\n");
    dir.write("tavix.conf", kConfLines);
    Environment environment({{"TAVIX_CORE_API_URL", "https://env"}, {"TAVIX_TOKEN", "env"}, {"OTHER", "env"}});
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->CoreApiUrl, "https://dotenv");
    EXPECT_EQ(config->Token, "tok");
    EXPECT_EQ(config->TavixId, 7);
    EXPECT_EQ(config->Peripherals, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(environment.get("OTHER"), "dotenv");
}

TEST(Load, NoDotenvBareEnvironmentFailsOnFirstField)
{
    ScratchDir dir;
    dir.write("tavix.conf", kConfLines);
    Environment environment;
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_FALSE(config.has_value());
    // The conf file does hold this key, but without a .env it is not applied. The key named is
    // that of Config's first member.
    EXPECT_EQ(config.error().text(), "required key TAVIX_CONNECTION_STRING missing value");
    EXPECT_EQ(loadFailureMessage(config.error()),
              "Failed to load environment variable: required key TAVIX_CONNECTION_STRING missing value");
}

TEST(Load, NoDotenvIgnoresConfAndBindsStartingEnvironment)
{
    ScratchDir dir;
    dir.write("tavix.conf", kConfLines);
    // An empty value counts as set: the activation code binds to an empty string and the
    // peripherals to an empty list. The id takes a 0x prefix, so 0x10 becomes 16.
    Environment environment({{"TAVIX_CONNECTION_STRING", "amqp://env"},
                             {"TAVIX_TAVIX_ID", "0x10"},
                             {"TAVIX_IDENTIFIER", "env-id"},
                             {"TAVIX_ACTIVATION_CODE", ""},
                             {"TAVIX_PERIPHERALS", ""},
                             {"TAVIX_TOKEN", "env-tok"},
                             {"TAVIX_CORE_API_URL", "https://env"}});
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, (Config{"amqp://env", 16, "env-id", "", {}, "env-tok", "https://env"}));
}

TEST(Load, MalformedDotenvAppliesNeitherFile)
{
    ScratchDir dir;
    // The first two lines are well formed, but a file is applied whole or not at all, so the third
    // keeps them out as well.
    dir.write(".env", "TAVIX_CORE_API_URL=https://dotenv\nTAVIX_TOKEN=dotenv\nnot a line\n");
    dir.write("tavix.conf", kConfLines);
    Environment environment(Variables{{"TAVIX_CORE_API_URL", "https://env"}});
    loadEnvFiles(environment, dir.path());
    EXPECT_EQ(environment.snapshot(), (std::map<std::string, std::string>{{"TAVIX_CORE_API_URL", "https://env"}}));
}

TEST(Load, MalformedConfAppliesDotenvOnly)
{
    ScratchDir dir;
    dir.write(".env", "TAVIX_CORE_API_URL=https://dotenv\nTAVIX_TOKEN=dotenv\n");
    // The broken line comes last, so the six good ones before it must be held back until the whole
    // file has parsed. The .env, applied earlier, stays in force.
    dir.write("tavix.conf", kConfLines + "broken\n");
    Environment environment;
    loadEnvFiles(environment, dir.path());
    EXPECT_EQ(environment.snapshot(), (std::map<std::string, std::string>{{"TAVIX_CORE_API_URL", "https://dotenv"},
                                                                          {"TAVIX_TOKEN", "dotenv"}}));
}

TEST(Load, UnreadableDotenvStopsLoading)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / ".env");  // opens, but read fails
    dir.write("tavix.conf", kConfLines);
    Environment environment;
    loadEnvFiles(environment, dir.path());
    EXPECT_TRUE(environment.snapshot().empty());
}

TEST(Load, LaterLoadKeepsValuesOfDeletedLines)
{
    ScratchDir dir;
    dir.write(".env", "TAVIX_CORE_API_URL=https://dotenv\n");
    dir.write("tavix.conf", kConfLines);
    Environment environment;
    ASSERT_TRUE(loadEnvConfig(environment, dir.path()).has_value());
    // The same Environment serves all three loads. Loading adds and overwrites but does not
    // remove, so the identifier from the first conf outlives its line.
    dir.write("tavix.conf", "TAVIX_TOKEN=new\n");
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->Token, "new");
    EXPECT_EQ(config->Identifier, "dev-1");
    // And a reload whose .env has gone keeps everything.
    std::filesystem::remove(dir / ".env");
    auto again = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *config);
}

TEST(Load, ExpansionSeesOnlyTheSameFile)
{
    ScratchDir dir;
    dir.write(".env", "TAVIX_CORE_API_URL=https://dotenv\nHOST=broker\n");
    dir.write("tavix.conf", "TAVIX_CONNECTION_STRING=amqp://$HOST/$TAVIX_CORE_API_URL\n");
    Environment environment(Variables{{"HOST", "env"}});
    loadEnvFiles(environment, dir.path());
    EXPECT_EQ(environment.get("TAVIX_CONNECTION_STRING"), "amqp:///");
}

// An editor's no-break space or vertical tab around a name must not keep
// the variable from binding.
TEST(Load, UnicodeWhiteSpaceAroundNamesBinds)
{
    ScratchDir dir;
    dir.write(".env", "\xC2\xA0TAVIX_CORE_API_URL\v=https://api.example\n");
    // The blanks stand before a name, after one, and between export and its name; one line
    // separates with a colon instead of an equals sign. A hex escape swallows every hex digit that
    // follows, so a name starting with A to F would need the literal split before it.
    dir.write("tavix.conf", "TAVIX_IDENTIFIER\xC2\xA0=dev-1\n"
                            "\vTAVIX_ACTIVATION_CODE=CODE\n"
                            "export\xE3\x80\x80TAVIX_TAVIX_ID\xE2\x80\xAF=7\n"
                            "TAVIX_CONNECTION_STRING\xE2\x80\xA8: amqp://conf\n"
                            "TAVIX_PERIPHERALS=a,b\n"
                            "\xE2\x80\x83TAVIX_TOKEN\xC2\x85=tok\n");
    Environment environment;
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    Config expected;
    expected.Identifier = "dev-1";
    expected.ActivationCode = "CODE";
    expected.TavixId = 7;
    expected.ConnectionString = "amqp://conf";
    expected.Peripherals = {"a", "b"};
    expected.Token = "tok";
    expected.CoreApiUrl = "https://api.example";
    EXPECT_EQ(*config, expected);
}

TEST(Environment, RefusesWhatNoEnvironmentHolds)
{
    Environment environment;
    EXPECT_FALSE(environment.set("", "x"));
    EXPECT_FALSE(environment.set("A=B", "x"));
    // The explicit length keeps the NUL inside the view; built from the bare literal it would end
    // at A and be accepted.
    EXPECT_FALSE(environment.set(std::string_view("A\0B", 3), "x"));
    EXPECT_FALSE(environment.set("A", std::string_view("x\0y", 3)));
    EXPECT_TRUE(environment.set("A", ""));
    // A refused entry is skipped and the rest still go in, so B arrives although the empty name
    // came with it.
    environment.setAll({{"", "x"}, {"B", "1"}});
    EXPECT_EQ(environment.snapshot(), (std::map<std::string, std::string>{{"A", ""}, {"B", "1"}}));
}

TEST(Environment, SeededFromEnvp)
{
    // Writable arrays, because envp holds char* and a literal does not convert to that. The split
    // is at the first equals sign, so A gets 1=2; the first of two equal names wins, and an entry
    // without an equals sign is dropped.
    char first[] = "A=1=2";
    char duplicate[] = "A=3";
    char empty[] = "B=";
    char noEquals[] = "C";
    char* envp[] = {first, duplicate, empty, noEquals, nullptr};
    Environment environment(Environment::FromEnvp{}, envp);
    EXPECT_EQ(environment.snapshot(), (std::map<std::string, std::string>{{"A", "1=2"}, {"B", ""}}));
}

}  // namespace
}  // namespace tavix::config
