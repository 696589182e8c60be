/*
 * Covers splitting a device listing into id pairs, and the allow list that decides whether a
 * device is admitted. readAllowList returns the file's text or nothing, and allowListAdmits takes
 * such an optional: nothing admits the device, while an empty text refuses it.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/usb_listing.h"
#include "support/scratch_dir.h"

namespace tavix::agent {
namespace {

struct ListingCase {
    const char* name;
    std::string output;
    std::vector<UsbId> expected;
};

class UsbListing : public testing::TestWithParam<ListingCase> {};

TEST_P(UsbListing, Split)
{
    EXPECT_EQ(splitUsbListing(GetParam().output), GetParam().expected);
}

// A line is kept only if its colons split it into exactly two pieces. "a:b:c" gives three and is
// dropped, as is the unreduced line, which has a colon after "002" and another in the id; ":"
// gives two empty pieces and is kept. Nothing is trimmed, so a carriage return stays in the second
// piece.
const ListingCase kListingCases[] = {
    {"Empty", "", {}},
    {"OneDevice", "04b8:0e15\n", {{"04b8", "0e15"}}},
    {"NoFinalLineFeed", "04b8:0e15", {{"04b8", "0e15"}}},
    {"InListingOrder", "1d6b:0002\n04b8:0e15\n0416:5011\n", {{"1d6b", "0002"}, {"04b8", "0e15"}, {"0416", "5011"}}},
    {"DuplicateKept", "04b8:0e15\n04b8:0e15\n", {{"04b8", "0e15"}, {"04b8", "0e15"}}},
    {"LineWithoutColonSkipped", "Bus 001 Device 001\n04b8:0e15\n", {{"04b8", "0e15"}}},
    {"LineWithTwoColonsSkipped", "a:b:c\n04b8:0e15\n", {{"04b8", "0e15"}}},
    {"UnreducedLineSkipped", "Bus 001 Device 002: ID 04b8:0e15 Seiko Epson Corp.\n", {}},
    {"EmptyPiecesKept", ":\nab:\n:cd\n", {{"", ""}, {"ab", ""}, {"", "cd"}}},
    {"NotTrimmedNorValidated", " 04B8:0e15 \r\n", {{" 04B8", "0e15 \r"}}},
    {"BlankLinesSkipped", "\n\n04b8:0e15\n\n", {{"04b8", "0e15"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsbListing, testing::ValuesIn(kListingCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct AllowCase {
    const char* name;
    std::optional<std::string> content;
    bool admitted;
};

class AllowList : public testing::TestWithParam<AllowCase> {};

TEST_P(AllowList, Admits)
{
    EXPECT_EQ(allowListAdmits(GetParam().content, "04b8:0e15"), GetParam().admitted);
}

// The check is a plain, case-sensitive search for the id in the whole text, not line by line:
// "x04b8:0e15y" admits, "04B8:0E15" does not.
const AllowCase kAllowCases[] = {
    {"NoFile", std::nullopt, true},
    {"EmptyFile", std::string(), false},
    {"Listed", std::string("04b8:0e15\n"), true},
    {"AmongOthers", std::string("0416:5011\n04b8:0e15\n"), true},
    {"SurroundedByOtherCharacters", std::string("x04b8:0e15y"), true},
    {"Capitals", std::string("04B8:0E15\n"), false},
    {"OtherDevice", std::string("04b8:0e16\n"), false},
    {"WithoutColon", std::string("04b80e15\n"), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AllowList, testing::ValuesIn(kAllowCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(AllowListFile, ReadAfreshEachTime)
{
    test::ScratchDir dir;
    // Without a file the result is empty, which must stay distinct from the empty string below.
    EXPECT_FALSE(readAllowList(dir.path()));
    dir.write(kAllowListFile, "");
    EXPECT_EQ(readAllowList(dir.path()), std::string());
    dir.write(kAllowListFile, "04b8:0e15\n");
    // The second write shows up at once, so no earlier content is kept between calls.
    EXPECT_EQ(readAllowList(dir.path()), std::string("04b8:0e15\n"));
}

TEST(AllowListFile, DirectoryInItsPlaceIsUnreadable)
{
    test::ScratchDir dir;
    std::filesystem::create_directory(dir / kAllowListFile);
    // Gives the same empty result as a missing file.
    EXPECT_FALSE(readAllowList(dir.path()));
}

}  // namespace
}  // namespace tavix::agent
