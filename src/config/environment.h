#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"
#include "config/dotenv.h"

namespace tavix::config {

// The variables the configuration is bound from: the environment the process
// started with, overlaid by what the key=value files assign.
//
// The agent never changes the real process environment: setenv is not safe
// while other threads call getenv (libcurl reads proxy variables, children
// are spawned), so loads write here and the binder reads here. Like the real
// environment, it only ever gains or changes variables, never loses them.
//
// Thread-safe.
class Environment {
public:
    // An empty environment.
    Environment() = default;
    explicit Environment(const std::map<std::string, std::string>& variables);
    // Seeded from a NULL-terminated "NAME=value" array such as `environ`; for
    // a name given twice the first entry counts, as for getenv.
    struct FromEnvp {};
    Environment(FromEnvp, char* const* envp);

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The variable's value, nothing when it is not set.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;

    // Sets one variable. Returns false (and changes nothing) for what no
    // process environment can hold: an empty name, a name with '=' or NUL, a
    // value with NUL.
    bool set(std::string_view name, std::string_view value);

    // Sets every assignment of one file at once, skipping those set() would
    // refuse. Readers see all of them or none.
    void setAll(const DotenvMap& assignments);

    // A copy of every variable, e.g. to build a child's environment.
    [[nodiscard]] std::map<std::string, std::string> snapshot() const;

private:
    static bool storable(std::string_view name, std::string_view value);

    mutable base::SharedMutex mutex_;
    std::map<std::string, std::string, std::less<>> variables_ GUARDED_BY(mutex_);
};

// The process-wide environment, seeded from `environ` on first use (start-up
// calls it before any other thread exists). Shared with whoever keeps it,
// such as the agent's store and tools.
const std::shared_ptr<Environment>& sharedProcessEnvironment();
// The same, for a use that keeps no hold of it.
Environment& processEnvironment();

// The environment for a child process: every variable of `environment` as
// "NAME=value". The agent's modules pass this to base::runCommand (RunOptions::environment),
// so that what ".env" sets (proxies, PATH, locale) reaches the commands they
// run, not only the environment the process was started with.
[[nodiscard]] base::ChildEnvironment childEnvironment(const Environment& environment = processEnvironment());

// The files loaded, in this order, each assignment overriding.
inline constexpr std::string_view kDotenvFileName = ".env";
inline constexpr std::string_view kConfigFileName = "tavix.conf";

// Loads ".env" and then "tavix.conf" from `directory` (empty: the working
// directory) into `environment`. Loading stops at the first file that cannot
// be opened or read or that holds a malformed line: nothing of that file is
// applied and the later file is not read. This outcome is deliberately not
// reported; binding follows either way.
void loadEnvFiles(Environment& environment, const std::filesystem::path& directory = {});

// The path of a file of the working set: `name` alone for the working
// directory (empty `directory`), else directory/name.
std::filesystem::path filePath(const std::filesystem::path& directory, std::string_view name);

}  // namespace tavix::config
