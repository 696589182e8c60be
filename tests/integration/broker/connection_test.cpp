#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/connection_impl.h"
#include "broker_test_support.h"
#include "support/tcp_proxy.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";

class ConnectionTest : public BrokerTest {};

TEST_F(ConnectionTest, DialReportsTheClientsErrorAndStartsNothing)
{
    base::Result<std::shared_ptr<broker::Connection>> badLogin = broker::Dial("amqp://guest:wrong@127.0.0.1:5672/");
    ASSERT_FALSE(badLogin.has_value());
    EXPECT_THAT(badLogin.error().text(), HasSubstr("403"));
    EXPECT_EQ(badLogin.error().brokerReplyCode(), 403);

    TcpProxy proxy(kBrokerPort);
    proxy.setRefusing(true);
    base::Result<std::shared_ptr<broker::Connection>> refused = broker::Dial(brokerUrl(proxy.port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().text().empty());

    EXPECT_EQ(base::runningTasks(), 0u);

    proxy.setRefusing(false);
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy.port()));
    EXPECT_TRUE(conn->isUp());
    EXPECT_EQ(conn->heartbeatSeconds(), 10);
}

TEST_F(ConnectionTest, DialUsesTheVirtualHostOfTheUri)
{
    const std::string vhost = uniqueName("tavix-vhost");
    rabbitmqctl({"add_vhost", vhost});
    rabbitmqctl({"set_permissions", "-p", vhost, "guest", ".*", ".*", ".*"});
    {
        std::shared_ptr<broker::Connection> conn = dial("amqp://guest:guest@127.0.0.1:5672/" + vhost);
        base::Result<std::shared_ptr<broker::Channel>> channel = conn->Channel();
        ASSERT_TRUE(channel.has_value()) << channel.error().text();
        const std::string queue = uniqueName("in-vhost");
        ASSERT_TRUE((*channel)->queueDeclare(queue, broker::QueueFlag::kAutoDelete).has_value());
        std::vector<std::vector<std::string>> rows = rabbitmqctl({"list_queues", "-p", vhost, "name"});
        EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{queue}}));
        EXPECT_TRUE(conn->Close().has_value());
    }
    rabbitmqctl({"delete_vhost", vhost});

    // No path, or "/" encoded, is the default virtual host.
    for (const std::string url : {"amqp://guest:guest@127.0.0.1:5672", "amqp://guest:guest@127.0.0.1:5672/%2f"}) {
        base::Result<std::shared_ptr<broker::Connection>> conn = broker::Dial(url);
        ASSERT_TRUE(conn.has_value()) << url << ": " << conn.error().text();
        EXPECT_TRUE((*conn)->Close().has_value());
    }
}

TEST_F(ConnectionTest, ClosedChannelStaysClosedAndFailsAtOnce)
{
    std::shared_ptr<broker::Connection> conn = dial();
    base::Result<std::shared_ptr<broker::Channel>> channel = conn->Channel();
    ASSERT_TRUE(channel.has_value()) << channel.error().text();
    std::shared_ptr<broker::internal::AmqpChannel> inside = broker::ChannelImpl::of(**channel).current(**channel);

    ASSERT_TRUE((*channel)->Close().has_value());
    EXPECT_TRUE((*channel)->IsClosed());
    EXPECT_FALSE(inside->isOpen());
    // The program's own close: the notice ends without an error, and it does
    // so at once for whoever looks only now.
    EXPECT_EQ(inside->notifyClose()->wait(), std::nullopt);

    base::Status again = (*channel)->Close();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), kNotOpen);
    EXPECT_EQ(again.error().brokerReplyCode(), 504);

    // A wrapper closed by its holder is never reopened.
    base::Result<broker::QueueInfo> declared = (*channel)->queueDeclarePassive("amq.whatever");
    ASSERT_FALSE(declared.has_value());
    EXPECT_EQ(declared.error().text(), kNotOpen);
    EXPECT_EQ(broker::ChannelImpl::of(**channel).current(**channel), inside);

    // A channel has no task of its own: the redial task is the only one.
    EXPECT_EQ(base::runningTasks(), 1u);
    EXPECT_TRUE(conn->isUp());
}

// A failed inspection answers false; the broker closed the check's AMQP
// channel, and the wrapper's next operation works on a new one, with the
// prefetch the holder set.
TEST_F(ConnectionTest, ChannelClosedByTheBrokerIsReopenedInTheSameWrapper)
{
    LogCapture log;
    std::shared_ptr<broker::Connection> conn = dial();
    const std::string missing = uniqueName("missing");
    const std::string served = queueName("served");
    serve(conn, served, [](const std::string&) { return broker::Reply{"ok", std::nullopt}; });

    base::Result<std::shared_ptr<broker::Channel>> check = conn->Channel();
    ASSERT_TRUE(check.has_value()) << check.error().text();
    ASSERT_TRUE((*check)->qos(1, 0, false).has_value());
    std::shared_ptr<broker::internal::AmqpChannel> first = broker::ChannelImpl::of(**check).current(**check);

    EXPECT_FALSE((*check)->HasConsumer(missing));
    EXPECT_THAT(log.text(),
                HasSubstr("Failed to inspect queue '" + missing +
                          "': Exception (404) Reason: \"NOT_FOUND - no queue '" + missing + "' in vhost '/'\"\n"));
    EXPECT_FALSE(first->isOpen());
    ASSERT_TRUE(first->notifyClose()->wait().has_value());
    EXPECT_FALSE((*check)->IsClosed());
    EXPECT_FALSE((*check)->isUp());

    EXPECT_TRUE(eventually([&] { return (*check)->HasConsumer(served); }, 30s));
    EXPECT_TRUE((*check)->isUp());
    EXPECT_NE(broker::ChannelImpl::of(**check).current(**check), first);
    // The kept prefetch came along: a queue served through the wrapper gets
    // one unacknowledged delivery at a time.
    const std::string prefetched = queueName("prefetched");
    Requester requester;
    ASSERT_TRUE(requester.declare(prefetched, false));
    requester.send(prefetched, "one");
    requester.send(prefetched, "two");
    base::Result<std::shared_ptr<broker::internal::DeliveryStream>> stream =
        broker::ChannelImpl::of(**check).current(**check)->consume(prefetched, "prefetch-check", {});
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE((*stream)->next().has_value());
    EXPECT_TRUE(eventually([&] { return requester.inspect(prefetched)->messages == 1; }, 30s));
    EXPECT_TRUE((*check)->Close().has_value());
}

TEST_F(ConnectionTest, ProgramsOwnCloseEndsEveryTaskWithoutRedialing)
{
    TcpProxy proxy(kBrokerPort);
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy.port()));
    const std::string queue = queueName("closing");
    Requester requester;
    serve(conn, queue, echoReply);
    ASSERT_TRUE(requester.waitForOneConsumer(queue));
    base::Result<std::shared_ptr<broker::Channel>> channel = conn->Channel();
    ASSERT_TRUE(channel.has_value()) << channel.error().text();

    ASSERT_TRUE(conn->Close().has_value());

    // Every wrapper counts as closed; the queue server and the redial task
    // end without a redial.
    EXPECT_TRUE((*channel)->IsClosed());
    joinServers();
    EXPECT_TRUE(base::waitForTasks(30s));
    EXPECT_EQ(proxy.forwardedCount(), 1);

    base::Result<std::shared_ptr<broker::Channel>> late = conn->Channel();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text(), kNotOpen);
}

// The program's close ends recovery pauses under way: with an hour's pause
// the redial task and the queue server are both waiting when it comes.
TEST_F(ConnectionTest, CloseEndsRecoveryPausesAtOnceAndTheTimingsAreOptionsOfTheConnection)
{
    TcpProxy proxy(kBrokerPort);
    broker::ConnectionOptions options;
    options.heartbeat = 3s;
    options.pause = std::chrono::hours(1);
    std::shared_ptr<broker::Connection> conn = dial(brokerUrl(proxy.port()), options);
    EXPECT_EQ(conn->heartbeatSeconds(), 3);
    const std::string queue = queueName("paused");
    Requester requester;
    serve(conn, queue, echoReply);
    ASSERT_TRUE(requester.waitForOneConsumer(queue));

    proxy.setRefusing(true);
    proxy.cutAll();
    ASSERT_TRUE(eventually([&] { return !conn->isUp(); }, 30s));
    EXPECT_EQ(base::runningTasks(), 1u);  // the redial task, in its pause

    ASSERT_FALSE(conn->Close().has_value());  // the AMQP connection inside is already gone
    joinServers();                            // the server's pause ended too
    EXPECT_TRUE(base::waitForTasks(30s)) << base::runningTasks() << " tasks still run";
    EXPECT_EQ(proxy.refusedCount(), 0);  // nobody redialled
}

// Dial failures are logged by the supervisor as they come: none of their
// texts may carry the connection string's password, in any of the forms it
// takes in a URI.
TEST_F(ConnectionTest, NoDialErrorCarriesThePassword)
{
    const std::string password = "Pw-7f3c9e2a";
    TcpProxy refusing(kBrokerPort);
    refusing.setRefusing(true);
    const std::string urls[] = {
        "amqp://guest:" + password + "@127.0.0.1:5672/",  // refused login
        "amqp://guest:Pw-7f3c%39e2a@127.0.0.1:5672/",     // the same, percent-encoded
        "amqp://guest:" + password + "@127.0.0.1:" + std::to_string(refusing.port()) + "/",  // connection refused
        "amqp://guest:" + password + "@127.0.0.1:notaport/",                                 // malformed
        "amqp://guest:" + password + "@no-such-host.invalid:5672/",                          // unknown host
        "amqps://guest:" + password + "@127.0.0.1:5672/",                                    // TLS to a plain listener
        "amqp://guest:" + password + "@127.0.0.1:5672/no-such-vhost-" + password,            // unknown virtual host
    };
    LogCapture log;
    for (const std::string& url : urls) {
        base::Result<std::shared_ptr<broker::Connection>> conn = broker::Dial(url);
        ASSERT_FALSE(conn.has_value()) << url;
        const std::string text = conn.error().text();
        EXPECT_FALSE(text.empty()) << url;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("7f3c"))) << url;
    }
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("7f3c")));
    EXPECT_EQ(base::runningTasks(), 0u);
}

}  // namespace
}  // namespace tavix::test
