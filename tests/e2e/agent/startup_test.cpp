// The tavix binary as a process in a scratch working directory: start-up,
// the configuration file it creates, command-line handling, signals and the
// log line format.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "config/config_file.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"
#include "support/text.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string emptyConfig(config::kEmptyConfigFile);

class Startup : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args)
    {
        return std::make_unique<ChildProcess>(TAVIX_BINARY, args,
                                              ChildProcess::Options{dir.path(), minimalEnvironment()});
    }

    void writeEnvFile() { dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n"); }

    // Log lines go to standard output with -v, or to standard error when the
    // machine has no system log; either way they are the process's output.
    static std::string logOf(const ChildProcess& child) { return child.stdoutText() + child.stderrText(); }

    ScratchDir dir;
    StandInCloud cloud;
};

TEST_F(Startup, FirstStartCreatesThePrivateConfigFileWithTheEmptyTemplate)
{
    writeEnvFile();
    auto tavix = start({"-v"});
    // The cloud sees the first cycle only after start-up has loaded the file.
    ASSERT_TRUE(cloud.waitForRequest("GET", "/health", 10s)) << logOf(*tavix);
    tavix->signal(SIGTERM);
    ASSERT_EQ(tavix->wait(10s), base::Termination::exited(0)) << logOf(*tavix);

    ASSERT_TRUE(dir.exists("tavix.conf"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tavix.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600);
}

TEST_F(Startup, FirstStartWritesExactlyTheSixEmptyLines)
{
    // Without a usable cloud address the process ends right after the load,
    // so the file holds what creating it wrote and nothing else.
    dir.write(".env", "# installer's file\nexport OTHER=1\n");
    auto tavix = start({"-v"});
    ASSERT_EQ(tavix->wait(10s), base::Termination::exited(1));
    EXPECT_EQ(dir.read("tavix.conf"), emptyConfig);
    EXPECT_THAT(logOf(*tavix),
                HasSubstr("Failed to load environment variable: required key TAVIX_CORE_API_URL missing value\n"));
}

TEST_F(Startup, ExistingConfigFileIsLeftAlone)
{
    writeEnvFile();
    const std::string stored = "TAVIX_IDENTIFIER=\nTAVIX_ACTIVATION_CODE=\nTAVIX_TAVIX_ID=0\n"
                               "TAVIX_CONNECTION_STRING=\nTAVIX_PERIPHERALS=\nTAVIX_TOKEN=\n# kept\n";
    dir.write("tavix.conf", stored);
    ::chmod((dir / "tavix.conf").c_str(), 0640);
    auto tavix = start({"-v"});
    ASSERT_TRUE(cloud.waitForRequest("GET", "/health", 10s)) << logOf(*tavix);
    tavix->signal(SIGTERM);
    ASSERT_EQ(tavix->wait(10s), base::Termination::exited(0));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tavix.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640);
}

TEST_F(Startup, UnloadableConfigurationEndsWithStatusOne)
{
    struct Case {
        std::string env;
        std::string message;
    };
    const Case cases[] = {
        // Nothing binds at all: the first field is reported.
        {"", "Failed to load environment variable: required key TAVIX_CONNECTION_STRING missing value"},
        {"TAVIX_CORE_API_URL=http://127.0.0.1:9/\nTAVIX_TAVIX_ID=oops\n", "TAVIX_TAVIX_ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ScratchDir scratch;
        if (!c.env.empty())
            scratch.write(".env", c.env);
        if (c.env.find("TAVIX_TAVIX_ID") != std::string::npos)
            scratch.write("tavix.conf", std::string(emptyConfig).replace(emptyConfig.find("=0"), 2, "=oops"));
        ChildProcess tavix(TAVIX_BINARY, {}, {scratch.path(), minimalEnvironment()});
        ASSERT_EQ(tavix.wait(10s), base::Termination::exited(1));
        EXPECT_THAT(tavix.stdoutText() + tavix.stderrText(), HasSubstr(c.message));
    }
}

TEST_F(Startup, CommandLineHandling)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrHas;
    };
    const Case cases[] = {
        {{"-x"}, 2, "flag provided but not defined: -x\nUsage of"},
        {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\nUsage of"},
        {{"-h"}, 0, "  -v\toutput log to stdout\n"},
        {{"-help"}, 0, "Usage of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto tavix = start(c.args);
        ASSERT_EQ(tavix->wait(10s), base::Termination::exited(c.status));
        EXPECT_THAT(tavix->stderrText(), HasSubstr(c.stderrHas));
        EXPECT_EQ(tavix->stdoutText(), "");
    }
    // Neither asking for help nor a bad flag touches the working directory.
    EXPECT_FALSE(dir.exists("tavix.conf"));
}

TEST_F(Startup, EachTerminationSignalLogsOneLineAndEndsWithStatusZero)
{
    writeEnvFile();
    const std::regex lineFormat(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Shutting down Tavix\.\.\.)");
    for (int signo : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        // Arguments after the first non-flag one are ignored.
        auto tavix = start({"-v", "ignored", "-x"});
        ASSERT_TRUE(cloud.waitForRequest("GET", "/health", 10s)) << logOf(*tavix);
        tavix->signal(signo);
        ASSERT_EQ(tavix->wait(10s), base::Termination::exited(0)) << logOf(*tavix);

        const std::string out = logOf(*tavix);
        EXPECT_EQ(occurrences(out, "Shutting down Tavix..."), 1) << out;
        std::smatch match;
        EXPECT_TRUE(std::regex_search(out, match, lineFormat)) << out;
        cloud.clearRequests();
    }
}

TEST_F(Startup, VerboseLogLinesCarryTheDateTimePrefix)
{
    writeEnvFile();
    auto tavix = start({"-v"});
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", 10s)) << logOf(*tavix);
    tavix->signal(SIGTERM);
    ASSERT_EQ(tavix->wait(10s), base::Termination::exited(0));
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::string out = logOf(*tavix);
    size_t start = 0;
    int lines = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        std::string text = out.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++lines;
        start = end + 1;
    }
    EXPECT_GE(lines, 2);
}

}  // namespace
}  // namespace tavix::test
