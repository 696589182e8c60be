// Shutdown of the tavix binary: the broker connection is closed, a broker
// that has gone silent does not hold up the exit, and a signal that arrives
// during start-up still ends the process in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/process.h"
#include "base/unique_fd.h"
#include "config/config_file.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"
#include "support/tcp_proxy.h"
#include "support/text.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// True when `bytes` (what a client sent) hold an AMQP Connection.Close
// method frame: type 1, channel 0, a 4-byte size, class 10, method 50.
bool holdsConnectionClose(const std::string& bytes)
{
    for (std::size_t at = 0; at + 11 <= bytes.size(); ++at) {
        if (bytes.compare(at, 3, std::string("\x01\x00\x00", 3)) == 0 &&
            bytes.compare(at + 7, 4, std::string("\x00\x0a\x00\x32", 4)) == 0)
            return true;
    }
    return false;
}

// The number of the broker's connections in `vhost`.
int brokerConnections(const BrokerVhost& vhost)
{
    auto out = base::runCommand({"rabbitmqctl", "-q", "list_connections", "vhost"});
    if (!out)
        return -1;
    return occurrences("\n" + *out, "\n" + vhost.name() + "\n");
}

class Shutdown : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tavix) {
            tavix->signal(SIGKILL);
            (void)tavix->wait(10s);
        }
    }

    void startConfigured(const std::string& brokerUrl, int tavixId)
    {
        dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n");
        dir.write("tavix.conf",
                  config::formatConfigFile("dev-1", "CODE", std::to_string(tavixId), brokerUrl, {}, "tok").value());
        tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                               ChildProcess::Options{dir.path(), minimalEnvironment()});
    }

    std::string log() const { return tavix->stdoutText() + tavix->stderrText(); }

    ScratchDir dir;
    StandInCloud cloud;
    BrokerVhost vhost;
    std::unique_ptr<ChildProcess> tavix;
};

TEST_F(Shutdown, ClosesTheBrokerConnection)
{
    TcpProxy proxy(5672);
    startConfigured(vhost.url(proxy.port()), 5151);
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 5151-main", 20s)) << log();
    ASSERT_TRUE(eventually([&] { return brokerConnections(vhost) >= 1; }, 30s));
    EXPECT_FALSE(holdsConnectionClose(proxy.clientBytes()));

    tavix->signal(SIGTERM);
    EXPECT_EQ(tavix->wait(20s), base::Termination::exited(0)) << log();
    EXPECT_EQ(occurrences(log(), "Shutting down Tavix...\n"), 1) << log();
    // The agent said goodbye in AMQP terms, not only by ending its process.
    EXPECT_TRUE(holdsConnectionClose(proxy.clientBytes()));
    EXPECT_TRUE(eventually([&] { return brokerConnections(vhost) == 0; }, 30s)) << "the broker still lists it";
}

TEST_F(Shutdown, SilentBrokerDoesNotHoldUpTheExit)
{
    TcpProxy proxy(5672);
    startConfigured(vhost.url(proxy.port()), 5252);
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 5252-main", 20s)) << log();
    // The broker stops answering, as a dead peer would; the close gets no
    // answer. The process must end anyway (bounded to a few seconds; the
    // limit here is generous).
    proxy.silenceAll();
    tavix->signal(SIGTERM);
    EXPECT_EQ(tavix->wait(20s), base::Termination::exited(0)) << log();
    EXPECT_EQ(occurrences(log(), "Shutting down Tavix...\n"), 1) << log();
}

// The termination signals are blocked before anything else happens; one that
// arrives while start-up is still under way waits for the shutdown task.
TEST_F(Shutdown, SignalDuringStartUpEndsWithStatusZero)
{
    // A cloud that takes connections and never answers: the first cycle's
    // health check waits, so nothing but the signal can end the process.
    base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent.get(), 16), 0);
    ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    dir.write(".env", "TAVIX_CORE_API_URL=http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/\n");
    tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                           ChildProcess::Options{dir.path(), minimalEnvironment()});
    // Signal as soon as the process has blocked SIGTERM (before that, the
    // default action would apply, as to any process still loading).
    const std::string status = "/proc/" + std::to_string(tavix->pid()) + "/status";
    ASSERT_TRUE(eventually(
        [&] {
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line)) {
                if (line.starts_with("SigBlk:"))
                    return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
            }
            return false;
        },
        20s));
    tavix->signal(SIGTERM);
    EXPECT_EQ(tavix->wait(20s), base::Termination::exited(0)) << log();
    EXPECT_EQ(occurrences(log(), "Shutting down Tavix...\n"), 1) << log();
}

}  // namespace
}  // namespace tavix::test
