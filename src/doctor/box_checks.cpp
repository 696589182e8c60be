#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "base/file_io.h"
#include "broker/connection.h"
#include "cloud/operations.h"
#include "config/binding.h"
#include "config/config_store.h"
#include "config/dotenv.h"
#include "config/environment.h"
#include "doctor/checks.h"

// The box's own side: the working directory with ".env" and "tavix.conf",
// the cloud named in ".env" and the broker named in "tavix.conf".
namespace tavix::doctor {
namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> lookUp(const std::string& user)
{
    const passwd* entry = ::getpwnam(user.c_str());
    if (!entry)
        return std::nullopt;
    return Account{entry->pw_uid, entry->pw_gid};
}

bool inGroup(const std::string& user, gid_t primary, gid_t group)
{
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.c_str(), primary, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::ranges::find(groups, group) != groups.end();
}

// Whether `user` may read (or, with `write`, write) a file of this status,
// by its permission bits.
bool permits(const struct stat& st, const std::string& user, const Account& account, bool write)
{
    if (account.uid == 0)
        return true;
    const mode_t ownerBit = write ? S_IWUSR : S_IRUSR;
    const mode_t groupBit = write ? S_IWGRP : S_IRGRP;
    const mode_t otherBit = write ? S_IWOTH : S_IROTH;
    if (st.st_uid == account.uid)
        return (st.st_mode & ownerBit) != 0;
    if (inGroup(user, account.gid, st.st_gid))
        return (st.st_mode & groupBit) != 0;
    return (st.st_mode & otherBit) != 0;
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    base::Result<std::string> content = base::readFile(path);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Every value a line of the file assigns, line by line, so that even a file
// that does not load gives up its secrets to the scrubber.
void collectSecrets(Report& report, const std::string& content)
{
    config::DotenvLineReader reader;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto parsed = reader.read(line);
        if (!parsed || !*parsed)
            continue;
        const auto& [name, value] = **parsed;
        if (name == "TAVIX_TOKEN") {
            report.addSecret(value);
        } else if (name == "TAVIX_CONNECTION_STRING") {
            // The password, and the whole address in case it is malformed.
            const auto scheme = value.find("://");
            const auto at = value.rfind('@');
            if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
                const auto userinfo = value.substr(scheme + 3, at - scheme - 3);
                const auto colon = userinfo.find(':');
                if (colon != std::string::npos)
                    report.addSecret(userinfo.substr(colon + 1));
            }
        }
    }
}

}  // namespace

std::string redactUrl(std::string_view url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return "(not an AMQP address)";
    const auto authorityStart = scheme + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const auto authority =
        url.substr(authorityStart,
                   authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    std::string out(url.substr(0, authorityStart));
    out += userinfo.substr(0, colon);
    if (colon != std::string_view::npos)
        out += ":***";
    out += url.substr(authorityStart + at);
    return out;
}

std::string nextStep(const config::Config& config)
{
    if (config.Identifier.empty())
        return "register the box with the cloud and receive its identifier, id and activation code";
    if (config.ConnectionString.empty())
        return "wait for a shop operator to enter the activation code \"" + config.ActivationCode +
               "\" in the cloud service (asks every 15 seconds)";
    if (config.Token.empty())
        return "fetch the box's token from the cloud";
    return "connect to the broker and serve the queue \"" + std::to_string(config.TavixId) +
           "-main\" and one queue per registered peripheral that is plugged in";
}

std::optional<config::Config> checkFiles(Report& report, const Options& options)
{
    const auto& dir = options.directory;
    const auto account = lookUp(options.serviceUser);
    if (!account)
        report.problem("service user", "\"" + options.serviceUser + "\" does not exist",
                       "apt-get install --reinstall tavix (its installation creates the user)");
    else
        report.ok("service user", options.serviceUser);

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report.problem("working directory", dir.string() + " missing",
                       "apt-get install --reinstall tavix (creates it), or mkdir -m 0750 " + dir.string() +
                           " && chown " + options.serviceUser + ": " + dir.string());
        return std::nullopt;
    }
    if (account && !permits(st, options.serviceUser, *account, true))
        report.note("working directory",
                    dir.string() + " not writable by " + options.serviceUser +
                        ": tavix.conf is rewritten in place, without the protection of a rename",
                    "chown " + options.serviceUser + ": " + dir.string());
    else
        report.ok("working directory", dir.string());

    // Secrets first, so nothing printed after this can show them.
    const auto envPath = dir / std::string(config::kDotenvFileName);
    const auto confPath = dir / std::string(config::kConfigFileName);
    const auto envContent = readFile(envPath);
    const auto confContent = readFile(confPath);
    if (envContent)
        collectSecrets(report, *envContent);
    if (confContent)
        collectSecrets(report, *confContent);

    bool loadable = true;
    if (::stat(envPath.c_str(), &st) != 0) {
        report.problem(".env", envPath.string() + " missing",
                       "write it with the line TAVIX_CORE_API_URL=<the Core API's base address> (template: "
                       "/usr/share/tavix/env.template)");
        loadable = false;
    } else if (!envContent) {
        report.problem(".env", "cannot be read by tavix-doctor", "run tavix-doctor as root");
        loadable = false;
    } else if (account && !permits(st, options.serviceUser, *account, false)) {
        report.problem(".env", "not readable by " + options.serviceUser + " (mode " + octal(st.st_mode) + ")",
                       "chgrp " + options.serviceUser + " " + envPath.string() + " && chmod 0640 " + envPath.string());
    } else if (auto parsed = config::parseDotenv(*envContent); !parsed) {
        report.problem(".env", "does not load: " + parsed.error().text(), "correct that line of " + envPath.string());
        loadable = false;
    } else if (auto url = parsed->find("TAVIX_CORE_API_URL"); url == parsed->end() || url->second.empty()) {
        report.problem(".env", "no TAVIX_CORE_API_URL",
                       "add the line TAVIX_CORE_API_URL=<the Core API's base address> to " + envPath.string());
    } else {
        report.ok(".env", "TAVIX_CORE_API_URL=" + url->second);
    }

    if (::stat(confPath.c_str(), &st) != 0) {
        report.note("tavix.conf", "not created yet; tavix creates it at its first start", "systemctl restart tavix");
    } else if (!confContent) {
        report.problem("tavix.conf", "cannot be read by tavix-doctor", "run tavix-doctor as root");
        loadable = false;
    } else {
        bool fine = true;
        if ((st.st_mode & 07777) != 0600) {
            report.problem("tavix.conf", "mode " + octal(st.st_mode) + ", must be 0600: it holds the box's token",
                           "chmod 0600 " + confPath.string());
            fine = false;
        }
        if (account && st.st_uid != account->uid) {
            const passwd* owner = ::getpwuid(st.st_uid);
            report.problem("tavix.conf",
                           "owned by " + (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) +
                               ", not by " + options.serviceUser,
                           "chown " + options.serviceUser + ": " + confPath.string());
            fine = false;
        }
        if (auto parsed = config::parseDotenv(*confContent); !parsed) {
            report.problem("tavix.conf", "does not load: " + parsed.error().text(),
                           "correct that line, or move the file away to register the box anew");
            fine = false;
            loadable = false;
        }
        if (fine)
            report.ok("tavix.conf", "mode 0600, owned by " + options.serviceUser + ", loads");
    }
    if (!loadable)
        return std::nullopt;

    // As the agent loads it: into the process's own environment, which the
    // cloud client also reads its proxy settings from.
    auto& environment = config::processEnvironment();
    config::loadEnvFiles(environment, dir);
    auto bound = config::bindConfig(environment);
    if (!bound) {
        // Before its first start tavix.conf is missing and binding fails at
        // its first key; the agent creates the file, so that is no problem.
        if (!confContent) {
            config::Environment firstStart;
            firstStart.setAll(config::parseDotenv(*envContent).value_or(config::DotenvMap{}));
            for (const auto& [name, value] : std::map<std::string, std::string>{{"TAVIX_IDENTIFIER", ""},
                                                                                {"TAVIX_ACTIVATION_CODE", ""},
                                                                                {"TAVIX_TAVIX_ID", "0"},
                                                                                {"TAVIX_CONNECTION_STRING", ""},
                                                                                {"TAVIX_PERIPHERALS", ""},
                                                                                {"TAVIX_TOKEN", ""}})
                firstStart.set(name, value);
            bound = config::bindConfig(firstStart);
        }
        if (!bound) {
            report.problem("configuration", config::loadFailureMessage(bound.error()),
                           "correct " + confPath.string() + " or " + envPath.string());
            return std::nullopt;
        }
    }
    return *bound;
}

void checkCloud(Report& report, const config::Config& config)
{
    if (config.CoreApiUrl.empty())
        return;
    // As the agent asks: with the proxy settings of the environment the
    // configuration was loaded into.
    cloud::ExecutorOptions executor;
    executor.environment = &config::processEnvironment();
    auto client = cloud::NewClient(config.CoreApiUrl, config.Token, executor);
    if (!client) {
        report.problem("cloud", "bad address \"" + config.CoreApiUrl + "\": " + client.error().text(),
                       "correct TAVIX_CORE_API_URL in .env");
        return;
    }
    auto response = client->GetHealth(&cloud::Context::background());
    if (!response) {
        report.problem("cloud", client->Server + "health unreachable: " + response.error().text(),
                       "check the address in .env and the box's way out (DNS, proxy, firewall); tavix ends "
                       "with status 42 while the cloud does not answer");
        return;
    }
    if (response->status != 200) {
        report.problem("cloud", client->Server + "health answered HTTP " + std::to_string(response->status),
                       "the cloud service is not healthy, or the address in .env is not its Core API");
        return;
    }
    report.ok("cloud", client->Server + "health answers 200");
}

std::map<std::string, bool> checkBroker(Report& report, const config::Config& config)
{
    if (config.ConnectionString.empty()) {
        report.note("broker", "no connection string yet: the box is not activated");
        return {};
    }
    const auto shown = redactUrl(config.ConnectionString);
    // As the agent dials: an "amqps" broker is checked against the CA file
    // that .env (or the environment) names, else the system's trust store.
    broker::ConnectionOptions options;
    options.caFile = config::processEnvironment().get(broker::kBrokerCaFileVariable).value_or("");
    auto connection = broker::Dial(config.ConnectionString, options);
    if (!connection) {
        report.problem("broker", "cannot connect to " + shown + ": " + connection.error().text(),
                       "check the box's way to the broker's host and port (DNS, firewall); the address is "
                       "the one the cloud issued");
        return {};
    }
    report.ok("broker", "connected to " + shown);
    std::map<std::string, bool> served = checkQueueTypes(report, **connection, config);
    (void)(*connection)->Close();
    return served;
}

}  // namespace tavix::doctor
