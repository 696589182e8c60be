#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/process.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

TEST(ChildEnvironmentTest, HoldsEveryVariableOfTheOverlay)
{
    Environment environment(std::map<std::string, std::string>{{"A", "1"}, {"EMPTY", ""}, {"B", "x=y z"}});
    environment.set("A", "2");
    EXPECT_EQ(childEnvironment(environment), (base::ChildEnvironment{"A=2", "B=x=y z", "EMPTY="}));
}

TEST(ChildEnvironmentTest, ProxyFromDotenvReachesTheChild)
{
    test::ScratchDir dir;
    dir.write(".env", "https_proxy=http://127.0.0.1:3128\nNO_PROXY=localhost\nPATH=/usr/bin:/bin\n");
    dir.write("tavix.conf", "TAVIX_TOKEN=t\n");
    Environment environment(std::map<std::string, std::string>{{"HOME", "/root"}});
    loadEnvFiles(environment, dir.path());

    auto out = base::runShell("printf '%s|%s|%s|%s' \"$https_proxy\" \"$NO_PROXY\" \"$HOME\" \"$TAVIX_TOKEN\"",
                              {.environment = childEnvironment(environment)});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "http://127.0.0.1:3128|localhost|/root|t");
}

}  // namespace
}  // namespace tavix::config
