// HTTPS: the default executor verifies the server's certificate against the
// system's trust store, or against the CA file it is given.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/operations.h"
#include "cloud_test_support.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"

namespace tavix::cloud {
namespace {

using namespace std::chrono_literals;

constexpr const char* openssl = "/usr/bin/openssl";

// `openssl s_server -www` on a loopback port with a self-signed certificate
// for localhost and 127.0.0.1 made for the test.
class TlsCloud : public testing::Test {
protected:
    void SetUp() override
    {
        tavix::test::ChildProcess::Options options{scratch_.path(), tavix::test::minimalEnvironment()};
        tavix::test::ChildProcess req(openssl,
                                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                       "-keyout", "key.pem", "-out", "cert.pem"},
                                      options);
        ASSERT_EQ(req.wait(60s), base::Termination::exited(0)) << req.stderrText();
        certificate_ = (scratch_ / "cert.pem").string();

        server_ = std::make_unique<tavix::test::ChildProcess>(
            openssl,
            std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key", "key.pem",
                                     "-www"},
            options);
        ASSERT_TRUE(server_->waitForStdout("ACCEPT", 30s)) << server_->stdoutText() << server_->stderrText();
        // The line "ACCEPT 127.0.0.1:<port>" once it is complete.
        const std::string accept = "ACCEPT 127.0.0.1:";
        std::string out = server_->stdoutText();
        std::size_t at = out.find(accept);
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_TRUE(tavix::test::eventually(
            [&] {
                out = server_->stdoutText();
                return out.find('\n', at) != std::string::npos;
            },
            30s))
            << out;
        std::size_t start = at + accept.size();
        std::size_t end = out.find_first_not_of("0123456789", start);
        std::string port = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        ASSERT_FALSE(port.empty()) << out;
        address_ = "https://127.0.0.1:" + port;
    }

    config::Config config() const
    {
        config::Config c;
        c.CoreApiUrl = address_;
        c.Token = "tok";
        return c;
    }

    tavix::test::ScratchDir scratch_;
    std::unique_ptr<tavix::test::ChildProcess> server_;
    std::string certificate_;
    std::string address_;
};

TEST_F(TlsCloud, UntrustedCertificateFailsVerification)
{
    const ExecutorOptions options{.connectTimeout = 10s, .totalTimeout = 20s, .caFile = {}};
    EXPECT_FALSE(CanPhoneHome(config(), options));

    auto client = NewClient(address_, "tok", options);
    ASSERT_TRUE(client.has_value());
    auto response = client->GetHealth(&Context::background());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().httpClientCode(), CURLE_PEER_FAILED_VERIFICATION) << response.error().text();
}

TEST_F(TlsCloud, TrustedThroughTheCaFileOption)
{
    const ExecutorOptions options{.connectTimeout = 10s, .totalTimeout = 20s, .caFile = certificate_};
    EXPECT_TRUE(CanPhoneHome(config(), options));
}

}  // namespace
}  // namespace tavix::cloud
