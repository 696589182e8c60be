#include <gtest/gtest.h>

#include <string>

#include "base/unicode_space.h"
#include "base/utf8.h"

namespace tavix::base {
namespace {

// Every code point of Unicode's White_Space property, and the ones next to
// them (or often taken for white space) that are not.
TEST(UnicodeSpace, WhiteSpacePropertyExactly)
{
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t rune : spaces)
        EXPECT_TRUE(isUnicodeSpace(rune)) << std::hex << static_cast<unsigned>(rune);
    const char32_t others[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,    0x9F,   0xA1,
                               0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027,  0x202A, 0x202E,
                               0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
    for (char32_t rune : others)
        EXPECT_FALSE(isUnicodeSpace(rune)) << std::hex << static_cast<unsigned>(rune);
}

struct TrimCase {
    const char* name;
    std::string text;
    std::string leading;   // trimLeadingUnicodeSpace
    std::string trailing;  // trimTrailingUnicodeSpace
    std::string both;      // trimUnicodeSpace
};

class UnicodeTrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(UnicodeTrimTest, Trims)
{
    const TrimCase& c = GetParam();
    EXPECT_EQ(trimLeadingUnicodeSpace(c.text), c.leading);
    EXPECT_EQ(trimTrailingUnicodeSpace(c.text), c.trailing);
    EXPECT_EQ(trimUnicodeSpace(c.text), c.both);
    EXPECT_EQ(isUnicodeBlank(c.text), c.both.empty());
}

// U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator,
// U+0085 next line, U+200B zero-width space (not white space), U+FEFF byte
// order mark (not white space either).
const TrimCase kTrimCases[] = {
    {"Empty", "", "", "", ""},
    {"NothingToTrim", "a b", "a b", "a b", "a b"},
    {"AsciiBlanks", " \t\n\v\f\ra b \t\n\v\f\r", "a b \t\n\v\f\r", " \t\n\v\f\ra b", "a b"},
    {"OnlyWhiteSpace", " \xC2\xA0\xE3\x80\x80\t", "", "", ""},
    {"NoBreakSpace", "\xC2\xA0name\xC2\xA0", "name\xC2\xA0", "\xC2\xA0name", "name"},
    {"IdeographicSpace", "\xE3\x80\x80name\xE3\x80\x80", "name\xE3\x80\x80", "\xE3\x80\x80name", "name"},
    {"NextLineAndLineSeparator", "\xC2\x85name\xE2\x80\xA8", "name\xE2\x80\xA8", "\xC2\x85name", "name"},
    {"OghamAndEnQuadToHairSpace", "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF\xE2\x81\x9F",
     "x\xE2\x80\xAF\xE2\x81\x9F", "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax", "x"},
    {"InnerWhiteSpaceKept", " a\xC2\xA0\xE3\x80\x80 b ", "a\xC2\xA0\xE3\x80\x80 b ", " a\xC2\xA0\xE3\x80\x80 b",
     "a\xC2\xA0\xE3\x80\x80 b"},
    {"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
     "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
    // Invalid UTF-8 is never white space: a lone A0 or 85 byte (the Latin-1
    // no-break space and next line), a cut-off sequence, an overlong space.
    {"LoneLatin1NoBreakSpace", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
    {"LoneLatin1NextLine", " \x85 ", "\x85 ", " \x85", "\x85"},
    {"CutOffNoBreakSpace", "x \xC2", "x \xC2", "x \xC2", "x \xC2"},
    {"CutOffIdeographicSpace", "\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x"},
    {"OverlongSpace", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
    // The A0 of "\xC2\xA0" after an invalid lead byte still pairs with C2.
    {"InvalidByteBeforeNoBreakSpace", "x\xE2\xC2\xA0", "x\xE2\xC2\xA0", "x\xE2", "x\xE2"},
    // A continuation byte that ends a space's sequence is not a space alone.
    {"SpaceThenStrayContinuation", "x \x80", "x \x80", "x \x80", "x \x80"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnicodeTrimTest, testing::ValuesIn(kTrimCases),
                         [](const auto& c) { return std::string(c.param.name); });

struct DecodeCase {
    const char* name;
    std::string bytes;
    char32_t rune;
    std::size_t length;
};

class Utf8DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, DecodesFirstSequence)
{
    const DecodeCase& c = GetParam();
    const Utf8Rune decoded = decodeUtf8(c.bytes, 0);
    EXPECT_EQ(decoded.rune, c.rune);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.invalid(), c.rune == kInvalidUtf8 && c.length == 1);
}

const DecodeCase kDecodeCases[] = {
    {"Ascii", "a", U'a', 1},
    {"TwoBytes", "\xC2\xA0", 0xA0, 2},
    {"ThreeBytes", "\xE3\x80\x80", 0x3000, 3},
    {"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
    {"ReplacementCharacterItself", "\xEF\xBF\xBD", 0xFFFD, 3},
    {"LoneContinuation", "\x80", kInvalidUtf8, 1},
    {"OverlongTwoBytes", "\xC1\xBF", kInvalidUtf8, 1},
    {"OverlongThreeBytes", "\xE0\x80\xA0", kInvalidUtf8, 1},
    {"Surrogate", "\xED\xA0\x80", kInvalidUtf8, 1},
    {"PastLastCodePoint", "\xF4\x90\x80\x80", kInvalidUtf8, 1},
    {"CutOff", "\xE3\x80", kInvalidUtf8, 1},
    {"LeadThenAscii",
     "\xC2"
     "a",
     kInvalidUtf8, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tavix::base
