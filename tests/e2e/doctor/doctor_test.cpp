// tavix-doctor as an installer runs it, on a box set up right and on boxes
// set up wrong: a real print spooler with a raw queue made by the package's
// queue helper, the real broker, the stand-in cloud on loopback, and a
// scratch working directory. The box's USB devices come from a small sysfs
// tree and the udev rules and daemon from files the test points it to.
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "support/child_process.h"
#include "support/ci.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok-e2e-9f3b2c7d41";
const std::string kHelper = std::string(TAVIX_SOURCE_DIR) + "/packaging/tavix-print-queue";

bool spoolerUsable()
{
    auto running = base::runCommand({"lpstat", "-r"});
    return ::geteuid() == 0 && running && running->find("scheduler is running") != std::string::npos &&
           std::filesystem::exists("/usr/lib/cups/backend/capture");
}

std::string currentUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

// A loopback port on which nothing listens.
int closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A product id of this test process's own, so that parallel runs never share
// a queue.
std::string uniqueProductId()
{
    static int counter = 0;
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>((::getpid() * 7 + counter++) & 0xffff));
    return text;
}

class Box {
public:
    Box() : product_(uniqueProductId())
    {
        std::filesystem::create_directories(work());
        std::filesystem::create_directories(capture());
        std::filesystem::permissions(capture(), std::filesystem::perms(0755));
        // One receipt printer plugged in: a USB device with a printer-class
        // interface.
        const auto device = root_.path() / "sys/bus/usb/devices/1-1";
        std::filesystem::create_directories(device / "1-1:1.0");
        writeFile(device / "idVendor", vendor() + "\n");
        writeFile(device / "idProduct", product_ + "\n");
        writeFile(device / "1-1:1.0/bInterfaceClass", "07\n");
        writeFile(device / "1-1:1.0/bInterfaceSubClass", "01\n");
        writeFile(root_.path() / "99-tavix.rules", "# rules\n");
        writeFile(root_.path() / "udev-control", "");
        setEnv("TAVIX_CORE_API_URL=" + cloud_.url() + "\n");
        // The local RabbitMQ; the doctor only opens a connection and closes it.
        setConf("amqp://guest:guest@127.0.0.1:5672/");
    }
    ~Box() { (void)base::runCommand({"lpadmin", "-x", queue()}); }

    std::filesystem::path work() const { return root_.path() / "work"; }
    std::filesystem::path capture() const { return root_.path() / "capture"; }
    std::string vendor() const { return "7a11"; }
    std::string product() const { return product_; }
    std::string queue() const { return vendor() + "-" + product_; }
    StandInCloud& cloud() { return cloud_; }
    std::string cloudUrl() const { return cloud_.url(); }
    const std::filesystem::path& root() const { return root_.path(); }

    void setEnv(const std::string& content) const { writeFile(work() / ".env", content); }
    void setConf(const std::string& connectionString, int tavixId = 42, const std::string& peripherals = "") const
    {
        const auto path = work() / "tavix.conf";
        writeFile(path,
                  "TAVIX_IDENTIFIER=dev-42\nTAVIX_ACTIVATION_CODE=ACT42\nTAVIX_TAVIX_ID=" + std::to_string(tavixId) +
                      "\n"
                      "TAVIX_CONNECTION_STRING=" +
                      connectionString + "\nTAVIX_PERIPHERALS=" + peripherals + "\nTAVIX_TOKEN=" + kToken + "\n");
        ::chmod(path.c_str(), 0600);
    }

    // The queue, made as the udev rule makes it on a printer's "add".
    void makeQueue() const
    {
        auto made = base::runCommand({kHelper, "--uri", "capture:" + capture().string(), vendor(), product_});
        ASSERT_TRUE(made) << made.error().text();
    }

    struct Outcome {
        int status = -1;
        std::string output;
    };
    Outcome runDoctor(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"--dir",          work().string(),
                                         "--user",         currentUser(),
                                         "--udev-rules",   (root_.path() / "99-tavix.rules").string(),
                                         "--udev-control", (root_.path() / "udev-control").string(),
                                         "--sysfs",        (root_.path() / "sys").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess doctor(TAVIX_DOCTOR_BINARY, args,
                            {.workingDirectory = root_.path(), .environment = {{"PATH", std::getenv("PATH")}}});
        auto status = doctor.wait(120s);
        return {status.value_or(-1), doctor.stdoutText() + doctor.stderrText()};
    }

private:
    static void writeFile(const std::filesystem::path& path, const std::string& content)
    {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        std::fputs(content.c_str(), file);
        std::fclose(file);
    }

    ScratchDir root_;
    std::string product_;
    StandInCloud cloud_;
};

class DoctorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!spoolerUsable()) {
            if (underCi())
                FAIL() << "needs root, a running CUPS scheduler and its capture back end";
            GTEST_SKIP() << "needs root, a running CUPS scheduler and its capture back end";
        }
    }
};

void expectNoSecret(const std::string& output)
{
    EXPECT_EQ(output.find(kToken), std::string::npos) << output;
    EXPECT_EQ(output.find(":guest@"), std::string::npos) << output;
}

TEST_F(DoctorTest, BoxSetUpRightIsReady)
{
    Box box;
    box.makeQueue();
    const auto outcome = box.runDoctor();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("The box is ready.\n"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("PROBLEM"), std::string::npos) << outcome.output;
    for (const std::string& expected : std::vector<std::string>{
             "ok       tool bash: ", "ok       tool lsusb: ", "ok       tool lpr: ", "ok       tool sed: ",
             "ok       tool grep: ", "ok       print spooler: running",
             "ok       print queue " + box.queue() + ": raw; accepting jobs, idle, no jobs held",
             "ok       tavix.conf: mode 0600", "ok       cloud: " + box.cloud().url() + "/health answers 200",
             "ok       broker: connected to amqp://***:***@127.0.0.1:5672/",
             "next: the agent would connect to the broker and serve the queue \"42-main\""})
        EXPECT_NE(outcome.output.find(expected), std::string::npos) << expected << "\n" << outcome.output;
    expectNoSecret(outcome.output);
}

TEST_F(DoctorTest, StoredPeripheralsInTheWordsOfTavixDiagnostics)
{
    Box box;
    box.makeQueue();
    // The printer plugged in, and a drawer that is not: stored both; no
    // agent serves them.
    box.setConf("amqp://guest:guest@127.0.0.1:5672/", 42, box.vendor() + box.product() + ",0a120001");
    const auto outcome = box.runDoctor();
    EXPECT_NE(outcome.output.find("note     receipt printer " + box.vendor() + ":" + box.product() +
                                  ": present, not served; spooler: accepting jobs, idle, no jobs held\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("ok       peripheral 0a12:0001: absent, not served\n"), std::string::npos)
        << outcome.output;
    // Notes: the box is still ready.
    EXPECT_EQ(outcome.status, 0) << outcome.output;
}

TEST_F(DoctorTest, BoxAwaitingActivationIsReadyAndSaysWhatComesNext)
{
    Box box;
    box.makeQueue();
    box.setConf("");
    const auto outcome = box.runDoctor();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("note     broker: no connection string yet"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("activation code \"ACT42\""), std::string::npos) << outcome.output;
}

// An "amqps" broker is checked as the agent dials it: against the CA file
// that .env names, else the system's trust store, which does not hold the
// test broker's CA.
TEST_F(DoctorTest, TlsBrokerIsCheckedAgainstTheCaFileOfEnv)
{
    const std::string testCa = "/etc/rabbitmq/tls-test/ca.pem";
    if (!std::filesystem::exists(testCa)) {
        if (underCi())
            FAIL() << testCa << " is missing (scripts/services makes it)";
        GTEST_SKIP() << testCa << " is missing (scripts/services makes it)";
    }
    Box box;
    box.makeQueue();
    box.setConf("amqps://guest:guest@localhost:5671/");

    const auto untrusted = box.runDoctor();
    EXPECT_EQ(untrusted.status, 1) << untrusted.output;
    EXPECT_NE(untrusted.output.find("PROBLEM  broker: cannot connect to amqps://***:***@localhost:5671/"),
              std::string::npos)
        << untrusted.output;
    expectNoSecret(untrusted.output);

    box.setEnv("TAVIX_CORE_API_URL=" + box.cloudUrl() + "\nTAVIX_BROKER_CA_FILE=" + testCa + "\n");
    const auto trusted = box.runDoctor();
    EXPECT_EQ(trusted.status, 0) << trusted.output;
    EXPECT_NE(trusted.output.find("ok       broker: connected to amqps://***:***@localhost:5671/"), std::string::npos)
        << trusted.output;
    expectNoSecret(trusted.output);
}

// The queue type: the doctor repeats the agent's declaration of the box's
// queues that exist, so a queue of the other type is found before the agent
// logs its refusal every pass; a queue that does not exist is not created.
struct QueueTypeCase {
    const char* name;
    std::string setting;                  // TAVIX_BROKER_QUEUE_TYPE, empty: unset
    std::optional<std::string> existing;  // the box queue's type on the broker
    int status;
    std::string finding;  // "{queue}": the box's queue
    std::string fix;
};

TEST_F(DoctorTest, BoxQueuesOfAnotherTypeThanTheSettingAreProblems)
{
    const int tavixId = 700000 + ::getpid() % 100000;
    const std::string queue = std::to_string(tavixId) + "-main";
    const QueueTypeCase cases[] = {
        {"unset, no queue yet", "", std::nullopt, 0,
         "ok       broker queue type: classic (the default); 0 of the box's queues exist", ""},
        {"quorum, no queue yet", "quorum", std::nullopt, 0,
         "ok       broker queue type: quorum (TAVIX_BROKER_QUEUE_TYPE); 0 of the box's queues exist", ""},
        {"classic queue, classic asked", "classic", "classic", 0,
         "ok       broker queue type: classic (TAVIX_BROKER_QUEUE_TYPE); 1 of the box's queues exist, all classic", ""},
        {"classic queue, quorum asked", "quorum", "classic", 1,
         "PROBLEM  broker queue {queue}: is a classic queue; TAVIX_BROKER_QUEUE_TYPE asks for quorum, so the "
         "agent cannot serve it",
         "either set TAVIX_BROKER_QUEUE_TYPE=classic in .env and restart tavix, or move the queue to quorum: "
         "stop sending to it, let the box answer what waits in it, delete it on the broker (rabbitmqctl "
         "delete_queue {queue} -p VHOST); the box declares it anew as quorum within a cycle"},
        {"unknown type", "quorom", std::nullopt, 1,
         "PROBLEM  broker queue type: TAVIX_BROKER_QUEUE_TYPE=\"quorom\" is not a queue type (\"classic\" or "
         "\"quorum\")",
         "set TAVIX_BROKER_QUEUE_TYPE in .env to classic (the default) or quorum"},
    };
    auto expandQueue = [&](std::string text) {
        for (auto at = text.find("{queue}"); at != std::string::npos; at = text.find("{queue}"))
            text.replace(at, 7, queue);
        return text;
    };
    auto queueListed = [&] {
        auto listing = base::runCommand({"rabbitmqctl", "-q", "list_queues", "name"});
        return listing && listing->find(queue + "\n") != std::string::npos;
    };
    for (const QueueTypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        (void)base::runCommand({"rabbitmqctl", "-q", "delete_queue", queue});
        if (c.existing) {
            // Only classic here: the local broker's queues of other tests'
            // boxes are classic, and a test never changes what they find.
            auto connection = broker::Dial("amqp://guest:guest@127.0.0.1:5672/");
            ASSERT_TRUE(connection) << connection.error().text();
            auto channel = (*connection)->Channel();
            ASSERT_TRUE(channel) << channel.error().text();
            ASSERT_TRUE((*channel)->queueDeclare(queue, broker::QueueFlag::kDurable, {{"x-queue-type", *c.existing}}));
            (void)(*connection)->Close();
        }
        Box box;
        box.makeQueue();
        box.setConf("amqp://guest:guest@127.0.0.1:5672/", tavixId);
        box.setEnv("TAVIX_CORE_API_URL=" + box.cloudUrl() + "\n" +
                   (c.setting.empty() ? "" : "TAVIX_BROKER_QUEUE_TYPE=" + c.setting + "\n"));
        const auto outcome = box.runDoctor();
        EXPECT_EQ(outcome.status, c.status) << outcome.output;
        const auto at = outcome.output.find(expandQueue(c.finding));
        ASSERT_NE(at, std::string::npos) << expandQueue(c.finding) << "\n" << outcome.output;
        if (!c.fix.empty()) {
            EXPECT_NE(outcome.output.find("         fix: " + expandQueue(c.fix), at), std::string::npos)
                << outcome.output;
        }
        EXPECT_EQ(queueListed(), c.existing.has_value()) << "the doctor created or removed " << queue;
    }
    (void)base::runCommand({"rabbitmqctl", "-q", "delete_queue", queue});
}

struct WrongBox {
    const char* name;
    std::function<void(Box&)> spoil;  // runs after the queue is made
    bool makeQueue;
    // The finding expected, with "{queue}" for the printer's queue name.
    std::string finding;
    std::string fix;
};

class WrongBoxTest : public DoctorTest, public ::testing::WithParamInterface<WrongBox> {};

std::string expand(std::string text, const Box& box)
{
    for (const std::string key : {"{queue}", "{vendor}", "{product}", "{cloud}"}) {
        const std::string value = key == "{queue}"    ? box.queue()
                                  : key == "{vendor}" ? box.vendor()
                                  : key == "{cloud}"  ? box.cloudUrl()
                                                      : box.product();
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST_P(WrongBoxTest, IsNotReadyAndSaysHowToFixIt)
{
    const auto& param = GetParam();
    Box box;
    if (param.makeQueue)
        box.makeQueue();
    param.spoil(box);
    const auto outcome = box.runDoctor();
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    const auto finding = "PROBLEM  " + expand(param.finding, box);
    const auto at = outcome.output.find(finding);
    ASSERT_NE(at, std::string::npos) << finding << "\n" << outcome.output;
    // The fix stands on the line right after the finding.
    const auto fixLine = outcome.output.find('\n', at) + 1;
    EXPECT_EQ(outcome.output.compare(fixLine, 14, "         fix: "), 0) << outcome.output;
    EXPECT_NE(outcome.output.find(expand(param.fix, box), fixLine), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("The box is NOT ready: "), std::string::npos) << outcome.output;
    expectNoSecret(outcome.output);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, WrongBoxTest,
    ::testing::Values(
        WrongBox{"NoQueue", [](Box&) {}, false, "print queue {queue}: missing", "tavix-print-queue {vendor} {product}"},
        WrongBox{"QueueStoppedBySpooler",
                 [](Box& box) {
                     ASSERT_TRUE(base::runCommand({"cupsdisable", box.queue()}));
                 },
                 true, "print queue {queue}: accepting jobs, stopped", "cupsenable {queue}; cupsaccept {queue}"},
        WrongBox{"JobHeldInTheSpooler",
                 [](Box& box) {
                     // A job that waits may print later, unasked.
                     ASSERT_TRUE(base::runCommand({"sh", "-c", "echo held | lp -H indefinite -d " + box.queue()}));
                 },
                 true, "print queue {queue}: accepting jobs, idle, 1 job held; job ", "cancel -a {queue}"},
        WrongBox{"NoEnv", [](Box& box) { std::filesystem::remove(box.work() / ".env"); }, true,
                 ".env: ", "TAVIX_CORE_API_URL="},
        WrongBox{"EnvWithoutCoreApiUrl", [](Box& box) { box.setEnv("# nothing yet\n"); }, true,
                 ".env: no TAVIX_CORE_API_URL", "add the line TAVIX_CORE_API_URL="},
        WrongBox{"ConfigReadableByAll", [](Box& box) { ::chmod((box.work() / "tavix.conf").c_str(), 0644); }, true,
                 "tavix.conf: mode 0644, must be 0600", "chmod 0600 "},
        WrongBox{"ConfigOwnedByAnother",
                 [](Box& box) { ASSERT_EQ(::chown((box.work() / "tavix.conf").c_str(), 65534, 65534), 0); }, true,
                 "tavix.conf: owned by ", "chown "},
        WrongBox{"ConfigMalformed",
                 [](Box& box) {
                     std::FILE* file = std::fopen((box.work() / "tavix.conf").c_str(), "a");
                     std::fputs(("broken line holding " + kToken + "\n").c_str(), file);
                     std::fclose(file);
                 },
                 true, "tavix.conf: does not load", "correct that line"},
        WrongBox{"CloudUnreachable",
                 [](Box& box) {
                     box.setEnv("TAVIX_CORE_API_URL=http://127.0.0.1:" + std::to_string(closedPort()) + "/api\n");
                 },
                 true, "cloud: http://127.0.0.1:", "check the address in .env"},
        WrongBox{"CloudUnhealthy", [](Box& box) { box.cloud().setHealthStatus(503); }, true,
                 "cloud: {cloud}/health answered HTTP 503", "not healthy"},
        WrongBox{"BrokerUnreachable",
                 [](Box& box) { box.setConf("amqp://guest:guest@127.0.0.1:" + std::to_string(closedPort()) + "/"); },
                 true, "broker: cannot connect to amqp://***:***@127.0.0.1:", "the broker's host and port"},
        WrongBox{"NoUdevRules", [](Box& box) { std::filesystem::remove(box.root() / "99-tavix.rules"); }, true,
                 "udev rules: no 99-tavix.rules installed", "apt-get install --reinstall tavix"},
        WrongBox{"WorkingDirectoryMissing", [](Box& box) { std::filesystem::remove_all(box.work()); }, true,
                 "working directory: ", "apt-get install --reinstall tavix"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tavix::test
