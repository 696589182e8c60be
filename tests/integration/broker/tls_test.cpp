// amqps: the broker's certificate chain and its name are checked, against the
// system's trust store or the CA file of the options. Runs against the TLS
// listener of the local RabbitMQ that scripts/services sets up (a CA made for
// the tests, a certificate for DNS:localhost and IP:127.0.0.1, listening on
// 127.0.0.1:5671 and 127.0.0.2:5671), and against `openssl s_server` with a
// certificate made here for a name the tests never dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/tasks.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/amqp_connection.h"
#include "broker_test_support.h"
#include "support/child_process.h"
#include "support/ci.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTestCa = "/etc/rabbitmq/tls-test/ca.pem";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// Never the password of a connection that gets as far as the login.
const std::string kSecret = "pa55-s3cret-w0rd";
const std::string kNotTrusted = "certificate verify failed: self-signed certificate in certificate chain";

std::string amqps(const std::string& host, const std::string& password = "guest", int port = 5671)
{
    return "amqps://guest:" + password + "@" + host + ":" + std::to_string(port) + "/";
}

class TlsTest : public BrokerTest {
protected:
    void SetUp() override
    {
        BrokerTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        if (std::filesystem::exists(kTestCa))
            return;
        if (underCi())
            FAIL() << kTestCa << " is missing (scripts/services makes it)";
        GTEST_SKIP() << kTestCa << " is missing (scripts/services makes it)";
    }

    broker::ConnectionOptions trusting(const std::string& caFile) const
    {
        broker::ConnectionOptions options;
        options.caFile = caFile;
        return options;
    }
};

// Trusted chain, and the address named in the certificate: as a host name
// and as an IP address.
TEST_F(TlsTest, ConnectsWhenTheCertificateIsTrustedAndNamesTheAddress)
{
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        base::Result<std::shared_ptr<broker::Connection>> conn = broker::Dial(amqps(host), trusting(kTestCa));
        ASSERT_TRUE(conn.has_value()) << conn.error().text();
        EXPECT_TRUE((*conn)->isUp());
        // A working AMQP connection, not just a handshake.
        base::Result<std::shared_ptr<broker::Channel>> channel = (*conn)->Channel();
        ASSERT_TRUE(channel.has_value()) << channel.error().text();
        EXPECT_TRUE((*channel)->Close().has_value());
        EXPECT_TRUE((*conn)->Close().has_value());
    }
}

// Refused before the login: nothing is retried, nothing started, and the
// error says why without the URI's password.
TEST_F(TlsTest, RefusedWhenNotTrustedOrTheAddressIsNotInTheCertificate)
{
    struct Case {
        std::string name;
        std::string host;
        std::string caFile;
        std::string reason;
    };
    const Case cases[] = {
        // The system's trust store does not hold the test CA (which the
        // broker sends along with its certificate).
        {"SystemTrustStore", "localhost", "", kNotTrusted},
        {"SystemTrustStoreByIp", "127.0.0.1", "", kNotTrusted},
        // Trusted chain, but 127.0.0.2 is not among the certificate's addresses.
        {"IpNotInCertificate", "127.0.0.2", kTestCa, "certificate verify failed: IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::Result<std::shared_ptr<broker::Connection>> conn =
            broker::Dial(amqps(c.host, kSecret), trusting(c.caFile));
        ASSERT_FALSE(conn.has_value());
        EXPECT_THAT(conn.error().text(), HasSubstr(c.reason));
        EXPECT_THAT(conn.error().text(), HasSubstr(c.host + ":5671"));
        EXPECT_THAT(conn.error().text(), Not(HasSubstr(kSecret)));
    }
    EXPECT_EQ(base::runningTasks(), 0u);
}

TEST_F(TlsTest, CaFileThatCannotBeLoadedIsAnError)
{
    ScratchDir scratch;
    scratch.write("not-a-certificate.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    for (const std::string& caFile :
         {(scratch / "missing.pem").string(), (scratch / "not-a-certificate.pem").string()}) {
        SCOPED_TRACE(caFile);
        base::Result<std::shared_ptr<broker::Connection>> conn =
            broker::Dial(amqps("localhost", kSecret), trusting(caFile));
        ASSERT_FALSE(conn.has_value());
        EXPECT_THAT(conn.error().text(), HasSubstr("CA file " + caFile));
        EXPECT_THAT(conn.error().text(), Not(HasSubstr(kSecret)));
    }
}

// A login refused over TLS reports the broker's refusal, not the password.
TEST_F(TlsTest, WrongPasswordOverTlsIsTheBrokersRefusal)
{
    base::Result<std::shared_ptr<broker::Connection>> conn =
        broker::Dial(amqps("localhost", kSecret), trusting(kTestCa));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().brokerReplyCode(), 403) << conn.error().text();
    EXPECT_THAT(conn.error().text(), Not(HasSubstr(kSecret)));
}

// A host name is checked against the DNS names of the certificate: a server
// whose trusted certificate names another host is refused.
TEST_F(TlsTest, RefusedWhenTheHostNameDoesNotMatch)
{
    ScratchDir scratch;
    ChildProcess::Options options{scratch.path(), minimalEnvironment()};
    ChildProcess req(kOpenssl,
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                      "1", "-subj", "/CN=broker.invalid", "-addext", "subjectAltName=DNS:broker.invalid", "-keyout",
                      "key.pem", "-out", "cert.pem"},
                     options);
    ASSERT_EQ(req.wait(60s), base::Termination::exited(0)) << req.stderrText();

    ChildProcess server(
        kOpenssl, {"s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem", "-www"}, options);
    // The line "ACCEPT 127.0.0.1:<port>" once it is complete.
    const std::string accept = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(server.waitForStdout(accept, 30s)) << server.stdoutText() << server.stderrText();
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
            out = server.stdoutText();
            return out.find('\n', out.find(accept)) != std::string::npos;
        },
        30s))
        << out;
    const std::size_t start = out.find(accept) + accept.size();
    const int port = std::stoi(out.substr(start));

    base::Result<std::shared_ptr<broker::Connection>> conn =
        broker::Dial(amqps("localhost", kSecret, port), trusting((scratch / "cert.pem").string()));
    ASSERT_FALSE(conn.has_value());
    // The chain was trusted: the name is what failed.
    EXPECT_THAT(conn.error().text(), HasSubstr("certificate verify failed: hostname mismatch"));
    EXPECT_THAT(conn.error().text(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace tavix::test
