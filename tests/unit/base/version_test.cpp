/*
 * Compares the compiled-in version, both constant and macro, with the one declared in
 * CMakeLists.txt. That file is read at run time, so the source tree must still be there when the
 * test runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/version.h"

namespace tavix::base {
namespace {

// The version is written once, in the project() call of the build.
TEST(VersionTest, IsTheBuildsProjectVersion)
{
    std::ifstream in(std::filesystem::path(TAVIX_SOURCE_DIR) / "CMakeLists.txt");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::string cmake = text.str();
    const std::string marker = "project(tavix VERSION ";
    const auto at = cmake.find(marker);
    ASSERT_NE(at, std::string::npos);
    const auto start = at + marker.size();
    // The version runs up to the next space: "VERSION 1.2.3 LANGUAGES" gives 1.2.3.
    const std::string declared = cmake.substr(start, cmake.find(' ', start) - start);
    EXPECT_EQ(kVersion, declared);
    EXPECT_EQ(std::string(TAVIX_VERSION), declared);
}

}  // namespace
}  // namespace tavix::base
