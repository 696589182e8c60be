#include <gtest/gtest.h>

#include <string>

#include "config/dotenv.h"

namespace tavix::config {
namespace {

struct FileCase {
    const char* name;
    std::string bytes;
    DotenvMap expected;
};

class DotenvFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(DotenvFileTest, ReadsAssignments)
{
    auto parsed = parseDotenv(GetParam().bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, GetParam().expected);
}

const FileCase kFileCases[] = {
    {"Plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
    {"LastLineWithoutLineFeed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"ExportAndBlanksAroundSeparator", "export   TAVIX_IDENTIFIER  =  abc  \n", {{"TAVIX_IDENTIFIER", "abc"}}},
    {"ExportWithTab", "\texport\tA=1", {{"A", "1"}}},
    {"ExportGluedIsPartOfName", "exportA=1", {{"exportA", "1"}}},
    {"ColonSeparator", "TAVIX_IDENTIFIER: abc", {{"TAVIX_IDENTIFIER", "abc"}}},
    {"ColonInValue", "URL=http://h:80/x", {{"URL", "http://h:80/x"}}},
    {"ColonBeforeEquals", "A:b=c", {{"A", "b=c"}}},
    {"EqualsInValue", "A=b=c", {{"A", "b=c"}}},
    {"HashUnquotedEndsValue", "TAVIX_IDENTIFIER=abc#def", {{"TAVIX_IDENTIFIER", "abc"}}},
    {"HashAfterBlank", "A=1 # note", {{"A", "1"}}},
    {"HashDoubleQuoted", "TAVIX_IDENTIFIER=\"abc#def\"", {{"TAVIX_IDENTIFIER", "abc#def"}}},
    {"HashSingleQuoted", "A='abc#def'", {{"A", "abc#def"}}},
    {"HashAfterClosingQuoteCut", "A=\"x#y\"#z", {{"A", "x#y"}}},
    {"LoneApostropheOpensStretch", "A=it's#x", {{"A", "it's#x"}}},
    {"CommentAndBlankLinesSkipped", "# c\n   # indented\n\n \t \nA=1\n", {{"A", "1"}}},
    {"CrLfLineEnds", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"OnlyOneCarriageReturnDropped", "A=1\r\r\n", {{"A", "1\r"}}},
    {"CarriageReturnWithoutLineFeedKept", "A=1\r", {{"A", "1\r"}}},
    {"InnerCarriageReturnKept", "A=x\ry\r\n", {{"A", "x\ry"}}},
    {"SpacesTrimmedTabsKept", "A=  \tb\t  ", {{"A", "\tb\t"}}},
    {"QuotesKeepInnerBlanks", "A=\"  b  \"", {{"A", "  b  "}}},
    {"SingleQuoteCharacterAlone", "A=\"", {{"A", "\""}}},
    {"MismatchedQuotesStay", "A=\"abc'", {{"A", "\"abc'"}}},
    {"EmptyQuotes", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
    {"DoubleQuotedLineBreaks", "A=\"a\\nb\\rc\"", {{"A", "a\nb\rc"}}},
    {"DoubleQuotedOtherBackslashesDropped", "A=\"a\\qb\\\\c\\\"d\"", {{"A", "aqb\\c\"d"}}},
    {"DoubleQuotedTrailingBackslashDropped", "A=\"ab\\\"", {{"A", "ab"}}},
    {"UnquotedBackslashesKept", "A=a\\nb\\", {{"A", "a\\nb\\"}}},
    {"SingleQuotedBackslashesKept", "A='a\\nb'", {{"A", "a\\nb"}}},
    {"LastAssignmentWins", "A=1\nA=2\n", {{"A", "2"}}},
    {"ExpandDollarName", "A=x\nB=$A", {{"A", "x"}, {"B", "x"}}},
    {"ExpandBraces", "A=x\nB=<${A}>", {{"A", "x"}, {"B", "<x>"}}},
    {"ExpandParenthesisKeepsClosingOne", "A=x\nB=$(A)", {{"A", "x"}, {"B", "x)"}}},
    {"ExpandParenthesisAndBraces", "A=x\nB=$({A})", {{"A", "x"}, {"B", "x)"}}},
    {"ExpandOpenBrace", "A=x\nB=${A", {{"A", "x"}, {"B", "x"}}},
    {"ExpandNameStopsAtLowerCase", "A=x\nB=$Ab", {{"A", "x"}, {"B", "xb"}}},
    {"ExpandTwice", "A=x\nB=$A$A", {{"A", "x"}, {"B", "xx"}}},
    {"ExpandUnknownToNothing", "B=a$MISSING.b", {{"B", "a.b"}}},
    {"ExpandOnlyEarlierLines", "B=$A\nA=x", {{"A", "x"}, {"B", ""}}},
    {"ExpandInDoubleQuotes", "A=x\nB=\"$A y\"", {{"A", "x"}, {"B", "x y"}}},
    {"NoExpandSingleQuoted", "A=x\nB='$A'", {{"A", "x"}, {"B", "$A"}}},
    {"BackslashDollarUnquoted", "A=x\nB=\\$A", {{"A", "x"}, {"B", "$A"}}},
    {"BackslashDollarDoubleQuoted", "A=x\nB=\"\\${A}\"", {{"A", "x"}, {"B", "${A}"}}},
    {"DollarWithoutNameStays", "B=a$ b$", {{"B", "a$ b$"}}},
    {"EmptyBracesStay", "B=a${}", {{"B", "a${}"}}},
    {"OneByteValueUnchanged", "B=$", {{"B", "$"}}},
    {"EmptyName", "=x", {{"", "x"}}},
    // White space around a name is Unicode's; around a value only spaces go.
    {"VerticalTabAroundName", "\vA\v=1", {{"A", "1"}}},
    {"NoBreakSpaceAroundName",
     "\xC2\xA0"
     "A\xC2\xA0=1",
     {{"A", "1"}}},
    {"IdeographicSpaceBeforeColon",
     "\xE3\x80\x80"
     "A\xE3\x80\x80: 1",
     {{"A", "1"}}},
    {"ExportThenNoBreakSpace",
     "export\xC2\xA0"
     "A=1",
     {{"A", "1"}}},
    {"NoBreakSpaceBeforeExport",
     "\xC2\xA0"
     "export A=1",
     {{"A", "1"}}},
    {"ExportGluedToNoBreakSpaceName", "exportA\xC2\xA0=1", {{"exportA", "1"}}},
    {"InnerNoBreakSpaceStaysInName",
     "A\xC2\xA0"
     "B=1",
     {{"A\xC2\xA0"
       "B",
       "1"}}},
    {"ZeroWidthSpaceStaysInName",
     "\xE2\x80\x8B"
     "A=1",
     {{"\xE2\x80\x8B"
       "A",
       "1"}}},
    {"InvalidByteStaysInName",
     "\xA0"
     "A\xC2=1",
     {{"\xA0"
       "A\xC2",
       "1"}}},
    {"NoBreakSpaceAroundValueKept", "A=\xC2\xA0v\xC2\xA0", {{"A", "\xC2\xA0v\xC2\xA0"}}},
    {"VerticalTabAroundValueKept", "A= \vv\v ", {{"A", "\vv\v"}}},
    {"NoBreakSpaceOnlyLineSkipped", "\xC2\xA0\xE3\x80\x80\nA=1", {{"A", "1"}}},
    {"EmptyFile", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Rules, DotenvFileTest, testing::ValuesIn(kFileCases),
                         [](const auto& c) { return std::string(c.param.name); });

struct MalformedCase {
    const char* name;
    std::string bytes;
};

class DotenvMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(DotenvMalformedTest, FailsWholeFile)
{
    EXPECT_FALSE(parseDotenv(GetParam().bytes).has_value());
}

const MalformedCase kMalformedCases[] = {
    {"NoSeparator", "A=1\nJUNK\nB=2\n"},
    {"SeparatorOnlyInComment", "A # =1"},
    {"HashInName", "A#B=1"},
    {"OverLongTerminatedLine", "A=1\n" + std::string(65535, 'x') + "=\n"},
    {"OverLongLastLine", "A=" + std::string(65535, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Rules, DotenvMalformedTest, testing::ValuesIn(kMalformedCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(DotenvLineLimit, LongestLineIsAccepted)
{
    // 65,536 bytes with the line feed; and as last line without one.
    const std::string value(kMaxLineBytes - 3, 'v');
    auto terminated = parseDotenv("A=" + value + "\n");
    ASSERT_TRUE(terminated.has_value());
    EXPECT_EQ(terminated->at("A"), value);
    auto crlf = parseDotenv("A=" + value.substr(1) + "\r\n");
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(crlf->at("A"), value.substr(1));
    auto last = parseDotenv("A=" + value + "v");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->at("A").size(), value.size() + 1);
}

TEST(DotenvLineLimit, CarriageReturnCountsTowardsLimit)
{
    EXPECT_FALSE(parseDotenv("A=" + std::string(kMaxLineBytes - 3, 'v') + "\r\n").has_value());
}

// Each line names the value before it twice: without the bound the value
// doubles line by line (8 bytes times 2^40 after 40 lines).
TEST(DotenvExpansionLimit, DoublingLinesFailTheFileOnceTheBoundIsPassed)
{
    std::string file = "A=12345678\n";
    for (int i = 0; i < 40; ++i)
        file += "A=\"$A${A}\"\n";
    // After k doubling lines they brought in 16 * 2^k - 16 bytes: within
    // 64 KiB up to k = 12, past it on the 13th, which is line 14.
    auto parsed = parseDotenv(file);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), "line 14: expansion brings in more than 65536 bytes");

    std::string twelve = "A=12345678\n";
    for (int i = 0; i < 12; ++i)
        twelve += "A=$A$A\n";
    auto within = parseDotenv(twelve);
    ASSERT_TRUE(within.has_value()) << within.error().text();
    EXPECT_EQ(within->at("A").size(), 8u << 12);
}

// The bound counts what every expansion of the file brought in, under any
// name and whether or not a later line assigns the name again.
TEST(DotenvExpansionLimit, CountsEveryExpansionOfTheFile)
{
    const std::string kib(1024, 'k');
    std::string file = "K=" + kib + "\n";
    for (int i = 0; i < 64; ++i)
        file += "N" + std::to_string(i % 7) + "=$K\n";
    auto atBound = parseDotenv(file);
    ASSERT_TRUE(atBound.has_value()) << atBound.error().text();
    EXPECT_EQ(atBound->at("N0"), kib);

    EXPECT_TRUE(parseDotenv(file + "X=$NOTHING'$'\n").has_value()) << "names without a value bring in nothing";
    auto past = parseDotenv(file + "X=1\nY=$X\n");
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().text(), "line 67: expansion brings in more than 65536 bytes");
    EXPECT_TRUE(parseDotenv(file + "Y='$K'\n").has_value()) << "single quotes expand nothing";
}

TEST(DotenvLine, SkippedLineGivesNothing)
{
    DotenvLineReader reader;
    auto parsed = reader.read("  # x=1");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->has_value());
}

struct FormatCase {
    const char* name;
    std::string value;
    std::string line;  // expected form
};

class DotenvFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(DotenvFormatTest, WritesReadableForm)
{
    auto line = formatDotenvLine("TAVIX_TOKEN", GetParam().value);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, GetParam().line);
    auto parsed = parseDotenv(*line + "\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->at("TAVIX_TOKEN"), GetParam().value);
}

const FormatCase kFormatCases[] = {
    {"PlainVerbatim", "abc", "TAVIX_TOKEN=abc"},
    {"EmptyVerbatim", "", "TAVIX_TOKEN="},
    {"UrlVerbatim", "amqps://u:p@host:5671/vh?x=1", "TAVIX_TOKEN=amqps://u:p@host:5671/vh?x=1"},
    {"BackslashReadsBackUnquoted", "a\\b", "TAVIX_TOKEN=a\\b"},
    {"DollarNameQuoted", "pa$$W0RD", "TAVIX_TOKEN=\"pa\\$\\$W0RD\""},
    {"HashQuoted", "abc#def", "TAVIX_TOKEN=\"abc#def\""},
    {"TrailingBlanksQuoted", "tok  ", "TAVIX_TOKEN=\"tok  \""},
    {"LineBreaksEscaped", "a\nb\r", "TAVIX_TOKEN=\"a\\nb\\r\""},
    {"EnclosingQuotesEscaped", "\"x\"", "TAVIX_TOKEN=\"\\\"x\\\"\""},
    {"BackslashBeforeNameEscaped", "\\n$A", "TAVIX_TOKEN=\"\\\\n\\$A\""},
    {"VerbatimQuoteAndHash", "\"#", "TAVIX_TOKEN=\"#"},
    {"SingleQuotesWhenOthersFail", "\"#\"", "TAVIX_TOKEN='\"#\"'"},
};

INSTANTIATE_TEST_SUITE_P(Forms, DotenvFormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(DotenvFormat, RefusesWhatCannotReadBack)
{
    // The comment rule cuts these in every form: the quote characters around
    // the '#' signs pair up the wrong way.
    EXPECT_FALSE(formatDotenvLine("TAVIX_TOKEN", "\"#\"\n").has_value());
    EXPECT_FALSE(formatDotenvLine("TAVIX_TOKEN", std::string("a\0b", 3)).has_value());
    EXPECT_FALSE(formatDotenvLine("TAVIX_TOKEN", std::string(kMaxLineBytes, 'x')).has_value());
    EXPECT_TRUE(formatDotenvLine("T", std::string(kMaxLineBytes - 3, 'x')).has_value());
}

}  // namespace
}  // namespace tavix::config
