#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/binding.h"

namespace tavix::config {
namespace {

std::map<std::string, std::string> completeVariables()
{
    return {
        {"TAVIX_CONNECTION_STRING", "amqp://h"},
        {"TAVIX_TAVIX_ID", "12"},
        {"TAVIX_IDENTIFIER", "dev-1"},
        {"TAVIX_ACTIVATION_CODE", "ABC123"},
        {"TAVIX_PERIPHERALS", "0416abcd,04b80202"},
        {"TAVIX_TOKEN", "tok"},
        {"TAVIX_CORE_API_URL", "https://api"},
    };
}

TEST(Binding, BindsEveryField)
{
    Environment environment(completeVariables());
    auto config = bindConfig(environment);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    const Config expected{"amqp://h", 12, "dev-1", "ABC123", {"0416abcd", "04b80202"}, "tok", "https://api"};
    EXPECT_EQ(*config, expected);
}

TEST(Binding, EmptyValuesArePresent)
{
    auto variables = completeVariables();
    for (auto& [name, value] : variables)
        value = name == "TAVIX_TAVIX_ID" ? "0" : "";
    Environment environment(variables);
    auto config = bindConfig(environment);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, Config{});
}

TEST(Binding, BareEnvironmentReportsFirstField)
{
    Environment environment;
    auto config = bindConfig(environment);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), "required key TAVIX_CONNECTION_STRING missing value");
}

class MissingVariableTest : public testing::TestWithParam<std::string_view> {};

TEST_P(MissingVariableTest, NamesTheVariable)
{
    auto variables = completeVariables();
    variables.erase(std::string(GetParam()));
    Environment environment(variables);
    auto config = bindConfig(environment);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), "required key " + std::string(GetParam()) + " missing value");
}

INSTANTIATE_TEST_SUITE_P(EachVariable, MissingVariableTest, testing::ValuesIn(kVariableNames),
                         [](const auto& c) { return std::string(c.param); });

TEST(Binding, FirstErrorInFieldOrderWins)
{
    // A bad id (second field) is reported before a missing URL (last), and a
    // missing connection string (first) before the bad id.
    auto variables = completeVariables();
    variables["TAVIX_TAVIX_ID"] = "x";
    variables.erase("TAVIX_CORE_API_URL");
    {
        Environment environment(variables);
        auto config = bindConfig(environment);
        ASSERT_FALSE(config.has_value());
        EXPECT_TRUE(config.error().text().starts_with("envconfig.Process: assigning TAVIX_TAVIX_ID"));
    }
    variables.erase("TAVIX_CONNECTION_STRING");
    Environment environment(variables);
    auto config = bindConfig(environment);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), "required key TAVIX_CONNECTION_STRING missing value");
}

TEST(Binding, ConversionErrorNamesVariableFieldValueAndType)
{
    auto variables = completeVariables();
    variables["TAVIX_TAVIX_ID"] = "";
    Environment environment(variables);
    auto config = bindConfig(environment);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(),
              "envconfig.Process: assigning TAVIX_TAVIX_ID to TavixId: converting '' to type int32. "
              "details: strconv.ParseInt: parsing \"\": invalid syntax");
}

struct PeripheralsCase {
    const char* name;
    std::string value;
    std::vector<std::string> expected;
};

class PeripheralsTest : public testing::TestWithParam<PeripheralsCase> {};

TEST_P(PeripheralsTest, SplitsAtCommas)
{
    auto variables = completeVariables();
    variables["TAVIX_PERIPHERALS"] = GetParam().value;
    Environment environment(variables);
    auto config = bindConfig(environment);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->Peripherals, GetParam().expected);
}

const PeripheralsCase kPeripheralsCases[] = {
    {"Empty", "", {}},
    {"Blanks", "   ", {}},
    {"TabsAndLineBreaks", "\t\r\n ", {}},
    {"NoBreakSpace", "\xc2\xa0", {}},
    {"One", "0416abcd", {"0416abcd"}},
    {"EmptyMiddleEntry", "a,,b", {"a", "", "b"}},
    {"EntriesNotTrimmed", " a , b", {" a ", " b"}},
    {"TrailingComma", "a,", {"a", ""}},
    {"CommaOnly", ",", {"", ""}},
};

INSTANTIATE_TEST_SUITE_P(Values, PeripheralsTest, testing::ValuesIn(kPeripheralsCases),
                         [](const auto& c) { return std::string(c.param.name); });

struct IntegerCase {
    const char* text;
    std::int32_t value;
};

class IntegerLiteralTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerLiteralTest, Parses)
{
    auto value = parseIntegerLiteral(GetParam().text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, GetParam().value);
}

const IntegerCase kIntegers[] = {
    {"0", 0},
    {"42", 42},
    {"-42", -42},
    {"+7", 7},
    {"0x1F", 31},
    {"0X1f", 31},
    {"-0x10", -16},
    {"010", 8},
    {"00", 0},
    {"0o17", 15},
    {"0O17", 15},
    {"0b101", 5},
    {"0B11", 3},
    {"1_000", 1000},
    {"0x_1F", 31},
    {"0_7", 7},
    {"0b1_0", 2},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"0x7fffffff", 2147483647},
    {"-0x80000000", -2147483647 - 1},
};

INSTANTIATE_TEST_SUITE_P(Literals, IntegerLiteralTest, testing::ValuesIn(kIntegers));

struct BadIntegerCase {
    const char* text;
    const char* error;
};

class BadIntegerLiteralTest : public testing::TestWithParam<BadIntegerCase> {};

TEST_P(BadIntegerLiteralTest, Fails)
{
    auto value = parseIntegerLiteral(GetParam().text);
    ASSERT_FALSE(value.has_value()) << *value;
    EXPECT_EQ(value.error().text(), GetParam().error);
}

const BadIntegerCase kBadIntegers[] = {
    {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
    {"0x", "strconv.ParseInt: parsing \"0x\": invalid syntax"},
    {"0b", "strconv.ParseInt: parsing \"0b\": invalid syntax"},
    {"08", "strconv.ParseInt: parsing \"08\": invalid syntax"},
    {"0b2", "strconv.ParseInt: parsing \"0b2\": invalid syntax"},
    {"0xg", "strconv.ParseInt: parsing \"0xg\": invalid syntax"},
    {"+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
    {"--1", "strconv.ParseInt: parsing \"--1\": invalid syntax"},
    {"1__0", "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
    {"_1", "strconv.ParseInt: parsing \"_1\": invalid syntax"},
    {"1_", "strconv.ParseInt: parsing \"1_\": invalid syntax"},
    {"0x_", "strconv.ParseInt: parsing \"0x_\": invalid syntax"},
    {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
    {" 1", "strconv.ParseInt: parsing \" 1\": invalid syntax"},
    {"1 ", "strconv.ParseInt: parsing \"1 \": invalid syntax"},
    {"1\n", "strconv.ParseInt: parsing \"1\\n\": invalid syntax"},
    {"\"1\"", "strconv.ParseInt: parsing \"\\\"1\\\"\": invalid syntax"},
    {"2147483648", "strconv.ParseInt: parsing \"2147483648\": value out of range"},
    {"-2147483649", "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
    {"0x80000000", "strconv.ParseInt: parsing \"0x80000000\": value out of range"},
    {"99999999999x", "strconv.ParseInt: parsing \"99999999999x\": value out of range"},
};

INSTANTIATE_TEST_SUITE_P(Literals, BadIntegerLiteralTest, testing::ValuesIn(kBadIntegers));

}  // namespace
}  // namespace tavix::config
