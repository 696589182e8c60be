#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "cloud/core_types.h"

namespace tavix::cloud {
namespace {

struct TokenCase {
    const char* name;
    std::string body;
    bool decodes;
    TavixTokenResponse expected{};
};

void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class TokenResponseDecoding : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenResponseDecoding, FollowsTheReadingRules)
{
    const TokenCase& c = GetParam();
    auto record = decodeTavixTokenResponse(c.body);
    if (c.decodes) {
        ASSERT_TRUE(record.has_value()) << record.error().text();
        EXPECT_EQ(record->ConnectionString, c.expected.ConnectionString);
        EXPECT_EQ(record->TavixId, c.expected.TavixId);
        EXPECT_EQ(record->TavixToken, c.expected.TavixToken);
    } else {
        ASSERT_FALSE(record.has_value());
        EXPECT_TRUE(record.error().text().starts_with("decoding TavixTokenResponse: ")) << record.error().text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenResponseDecoding,
    testing::Values(
        TokenCase{"exact keys",
                  R"({"connectionString":"amqp://b","tavixId":17,"tavixToken":"tok"})",
                  true,
                  {"amqp://b", 17, "tok"}},
        TokenCase{"keys in other letter case",
                  R"({"CONNECTIONSTRING":"amqp://b","TavixID":5,"tavixtoken":"t"})",
                  true,
                  {"amqp://b", 5, "t"}},
        TokenCase{"Kelvin sign folds to k",
                  "{\"tavixTo\xE2\x84\xAA"
                  "en\":\"t\"}",
                  true,
                  {"", 0, "t"}},
        TokenCase{"later key for the same field wins", R"({"tavixToken":"a","TAVIXTOKEN":"b"})", true, {"", 0, "b"}},
        TokenCase{"near miss is not a match", R"({"tavix_token":"a","tavixTokens":"b"})", true, {}},
        TokenCase{"extra keys ignored",
                  R"({"extra":{"nested":[1,{"tavixToken":"x"}]},"tavixToken":"t","n":null})",
                  true,
                  {"", 0, "t"}},
        TokenCase{
            "nulls leave fields empty", R"({"connectionString":null,"tavixId":null,"tavixToken":null})", true, {}},
        TokenCase{"empty object", "{}", true, {}}, TokenCase{"top-level null", "null", true, {}},
        TokenCase{"leading and trailing blanks", " \n {\"tavixId\":-3} \r\n", true, {"", -3, ""}},
        TokenCase{"trailing garbage after the first value", R"({"tavixToken":"t"} <html>garbage)", true, {"", 0, "t"}},
        TokenCase{"second value ignored", R"({"tavixToken":"t"}{"tavixToken":"u"})", true, {"", 0, "t"}},
        TokenCase{"largest id", R"({"tavixId":2147483647})", true, {"", 2147483647, ""}},
        TokenCase{"smallest id", R"({"tavixId":-2147483648})", true, {"", -2147483647 - 1, ""}},
        TokenCase{"minus zero", R"({"tavixId":-0})", true, {}},
        TokenCase{"id above 32 bits", R"({"tavixId":2147483648})", false},
        TokenCase{"id below 32 bits", R"({"tavixId":-2147483649})", false},
        TokenCase{"id above 64 bits", R"({"tavixId":18446744073709551616})", false},
        TokenCase{"fractional id", R"({"tavixId":1.5})", false},
        TokenCase{"id with exponent", R"({"tavixId":1e2})", false},
        TokenCase{"id as text", R"({"tavixId":"17"})", false},
        TokenCase{"token as number", R"({"tavixToken":5})", false},
        TokenCase{"connection string as boolean", R"({"connectionString":true})", false},
        TokenCase{"token as array", R"({"tavixToken":["t"]})", false},
        TokenCase{"id as object", R"({"tavixId":{}})", false},
        TokenCase{"wrong type after good fields", R"({"tavixToken":"t","tavixId":"x"})", false},
        TokenCase{"empty body", "", false}, TokenCase{"blank body", " \r\n\t", false},
        TokenCase{"HTML", "<html><body>Bad Gateway</body></html>", false},
        TokenCase{"truncated object", R"({"tavixToken":"t")", false},
        TokenCase{"syntax error inside", R"({"tavixToken":"t",})", false},
        TokenCase{"top-level array", R"([{"tavixToken":"t"}])", false}, TokenCase{"top-level text", R"("tok")", false},
        TokenCase{"top-level number", "17", false}, TokenCase{"top-level boolean", "true", false},
        // Text that is not UTF-8 is read as U+FFFD and the rest decodes.
        TokenCase{
            "Latin-1 byte in an ignored field", "{\"shop\":\"Caf\xE9\",\"tavixToken\":\"t\"}", true, {"", 0, "t"}},
        TokenCase{"Latin-1 byte in a used field", "{\"tavixToken\":\"t\xE9t\"}", true, {"", 0, "t\xEF\xBF\xBDt"}},
        TokenCase{"Latin-1 byte in an ignored key", "{\"caf\xE9\":1,\"tavixId\":3}", true, {"", 3, ""}},
        TokenCase{"truncated sequence before the closing quote",
                  "{\"tavixToken\":\"t\xC3\"}",
                  true,
                  {"", 0, "t\xEF\xBF\xBD"}},
        TokenCase{"overlong form, one replacement per byte",
                  "{\"tavixToken\":\"\xC0\xAF\"}",
                  true,
                  {"", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"}},
        TokenCase{"encoded surrogate",
                  "{\"tavixToken\":\"\xED\xA0\x80\"}",
                  true,
                  {"", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        TokenCase{"above U+10FFFF",
                  "{\"tavixToken\":\"\xF4\x90\x80\x80\"}",
                  true,
                  {"", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        TokenCase{"valid UTF-8 kept",
                  "{\"tavixToken\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                  true,
                  {"", 0, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        TokenCase{"unpaired high surrogate escape",
                  R"({"tavixToken":"a\uD800b"})",
                  true,
                  {"", 0,
                   "a\xEF\xBF\xBD"
                   "b"}},
        TokenCase{"unpaired low surrogate escape", R"({"tavixToken":"\udc00"})", true, {"", 0, "\xEF\xBF\xBD"}},
        TokenCase{"high surrogate before another escape",
                  R"({"tavixToken":"\uD800\u0041"})",
                  true,
                  {"", 0,
                   "\xEF\xBF\xBD"
                   "A"}},
        TokenCase{"surrogate pair kept", R"({"tavixToken":"\uD83D\uDE00"})", true, {"", 0, "\xF0\x9F\x98\x80"}},
        TokenCase{"escaped quote and backslash before a stray byte",
                  "{\"tavixToken\":\"\\\"\\\\\xE9\"}",
                  true,
                  {"", 0, "\"\\\xEF\xBF\xBD"}},
        TokenCase{
            "escape-like text outside a string is left alone", R"({"tavixToken":"\\uD800"})", true, {"", 0, "\\uD800"}},
        TokenCase{"stray byte outside a string is still malformed", "{\xE9\"tavixToken\":\"t\"}", false},
        TokenCase{"stray byte with a wrong type still fails", "{\"tavixId\":\"\xE9\"}", false}),
    [](const testing::TestParamInfo<TokenCase>& caseInfo) {
        std::string name;
        for (char ch : std::string(caseInfo.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(AutoRegisterResponseDecoding, ReadsTheThreeValues)
{
    auto record = decodeTavixAutoRegisterResponse(
        R"({"activationCode":"ABC123","deviceIdentifier":"dev-1","tavixId":42,"status":"new"})");
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(*record, (TavixAutoRegisterResponse{"ABC123", "dev-1", 42}));
}

TEST(AutoRegisterResponseDecoding, MissingCodeIsNoError)
{
    auto record = decodeTavixAutoRegisterResponse(R"({"message":"bad request"})");
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(*record, TavixAutoRegisterResponse{});
}

TEST(AutoRegisterResponseDecoding, WrongTypeFailsNamingTheRecordAndKey)
{
    auto record = decodeTavixAutoRegisterResponse(R"({"activationCode":123})");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().text(),
              "decoding TavixAutoRegisterResponse: \"activationCode\" holds an integer, want a string");
}

TEST(PeripheralDecoding, ReadsEveryFieldAndTheOptionalError)
{
    auto record = decodeTavixPeripheral(
        R"({"error":"DUPLICATE","tavixId":7,"tavixPeripheralId":99,"identifier":"0fe61234","name":"Drawer",)"
        R"("status":"ok","type":"CASH_DRAWER"})");
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(*record, (TavixPeripheral{"DUPLICATE", 7, 99, "0fe61234", "Drawer", "ok", "CASH_DRAWER"}));
}

TEST(PeripheralDecoding, ErrorAbsentOrNullStaysAbsent)
{
    for (const char* body : {R"({"name":"P"})", R"({"error":null,"name":"P"})"}) {
        auto record = decodeTavixPeripheral(body);
        ASSERT_TRUE(record.has_value()) << body;
        EXPECT_FALSE(record->Error.has_value()) << body;
        EXPECT_EQ(record->Name, "P");
    }
}

TEST(PeripheralDecoding, EmptyErrorTextIsPresent)
{
    auto record = decodeTavixPeripheral(R"({"ERROR":""})");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Error, std::optional<std::string>(""));
}

TEST(PeripheralDecoding, OutOfRangePeripheralIdFails)
{
    auto record = decodeTavixPeripheral(R"({"tavixPeripheralId":4294967296})");
    ASSERT_FALSE(record.has_value());
    EXPECT_NE(record.error().text().find("\"tavixPeripheralId\""), std::string::npos) << record.error().text();
}

// A broken answer holds what must never reach the log: the token, the
// broker's password. No decoding error may quote any part of the body.
TEST(DecodingErrors, NeverQuoteTheBody)
{
    const std::string secret = "QzX9kWv7";
    const std::string digits = "918273645546372819";
    const std::vector<std::string> whole = {
        R"({"connectionString":"amqp://box:)" + secret + R"(@broker:5672/","tavixId":5,"tavixToken":")" + secret +
            R"("})",
        R"({"activationCode":")" + secret + R"(","deviceIdentifier":")" + secret + R"(","tavixId":1})",
        R"({"identifier":")" + secret + R"(","name":")" + secret + R"(","status":"ok"})",
    };
    std::vector<std::string> bodies;
    // Every truncation: the parser stops inside the secret at some of them.
    for (const std::string& body : whole)
        for (std::size_t length = 1; length < body.size(); ++length)
            bodies.push_back(body.substr(0, length));
    for (const char* field : {"tavixToken", "activationCode", "identifier", "tavixId", "tavixPeripheralId"}) {
        const std::string key = std::string("{\"") + field + "\":";
        bodies.push_back(key + secret + "}");                // invalid literal
        bodies.push_back(key + "\"" + secret + "\\u12\"}");  // bad escape
        bodies.push_back(key + "\"" + secret + "\x01\"}");   // control character
        bodies.push_back(key + digits + "}");                // integer where text is wanted, or too large
        bodies.push_back(key + "-" + digits + "}");          // negative
        bodies.push_back(key + digits + ".5}");              // fraction
        bodies.push_back(key + digits + "e99999}");          // overflow
        bodies.push_back(key + "[\"" + secret + "\"]}");     // array
        bodies.push_back(key + "{\"" + secret + "\":1}}");   // object
        bodies.push_back("\"" + secret + "\"");              // top-level text
        bodies.push_back(digits);                            // top-level number
    }
    // Any three characters in a row of a secret count as a leak.
    auto leaks = [](const std::string& text, const std::string& secretText) {
        for (std::size_t i = 0; i + 3 <= secretText.size(); ++i)
            if (text.find(secretText.substr(i, 3)) != std::string::npos)
                return true;
        return false;
    };
    auto errorOf = [](const auto& result) { return result ? std::string() : result.error().text(); };
    std::size_t failures = 0;
    for (const std::string& body : bodies) {
        for (const std::string& error :
             {errorOf(decodeTavixTokenResponse(body)), errorOf(decodeTavixAutoRegisterResponse(body)),
              errorOf(decodeTavixPeripheral(body))}) {
            if (error.empty())
                continue;
            ++failures;
            EXPECT_FALSE(leaks(error, secret)) << error << "\nbody: " << body;
            EXPECT_FALSE(leaks(error, digits)) << error << "\nbody: " << body;
        }
    }
    EXPECT_GT(failures, bodies.size()) << "the bodies must fail to decode";
}

TEST(DecodingErrors, SyntaxErrorKeepsTheParsersDescription)
{
    auto record = decodeTavixTokenResponse(R"({"tavixToken":"secret)");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().text(),
              "decoding TavixTokenResponse: malformed JSON: syntax error while parsing value - invalid string: "
              "missing closing quote");
    record = decodeTavixTokenResponse(R"({"tavixToken":"t",)");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().text(),
              "decoding TavixTokenResponse: malformed JSON: syntax error while parsing object key - unexpected end "
              "of input; expected string literal");
}

TEST(DecodingErrors, EmptyBodySaysSo)
{
    auto record = decodeTavixTokenResponse("");
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().text(), "decoding TavixTokenResponse: the body holds no JSON value");
}

}  // namespace
}  // namespace tavix::cloud
