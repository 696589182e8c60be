#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "config/config.h"
#include "config/environment.h"

namespace tavix::config {

// Loads ".env" and "tavix.conf" into `environment` (see loadEnvFiles) and
// binds it (see bindConfig). On an error the caller logs
// loadFailureMessage(error) and ends the process with status 1.
[[nodiscard]] base::Result<Config> loadEnvConfig(Environment& environment = processEnvironment(),
                                                 const std::filesystem::path& directory = {});

// "Failed to load environment variable: <error text>", the line logged when
// loading fails.
std::string loadFailureMessage(const base::Error& error);

// Which step of ConfigStore::update failed.
struct UpdateError {
    enum class Step {
        kWrite,   // WriteConfig refused or could not open the file: nothing reloaded
        kReload,  // the reload after the write failed: the process must end (status 1)
    };
    Step step;
    base::Error error;
};
using UpdateStatus = std::expected<void, UpdateError>;

// The current configuration record of the process, published as an
// immutable snapshot, and the one lock that every write of "tavix.conf" and
// every load is made under, so that a write and the reload after it are never
// interleaved with another's.
//
// Thread-safe. `current()` never waits for file I/O.
class ConfigStore {
public:
    // Until the first successful load the record is a default Config.
    explicit ConfigStore(std::shared_ptr<Environment> environment = sharedProcessEnvironment(),
                         std::filesystem::path directory = {});

    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The current record; a reader keeps the snapshot it got, whole, however
    // many updates follow.
    [[nodiscard]] std::shared_ptr<const Config> current() const EXCLUDES(snapshotMutex_);

    // Loads and binds under the lock; publishes the new record on success.
    // On failure the record stays as it was.
    [[nodiscard]] base::Status reload() EXCLUDES(updateMutex_);

    // Under the lock: copies the current record, lets `change` edit the copy,
    // writes "tavix.conf" from it (TavixId as decimal text) and reloads.
    // `change` must not call back into the store. A write error (file
    // missing, value refused) returns Step::kWrite and skips the reload, as a
    // failed open must; a failed reload returns Step::kReload.
    [[nodiscard]] UpdateStatus update(const std::function<void(Config&)>& change) EXCLUDES(updateMutex_);

    const std::filesystem::path& directory() const { return directory_; }

    // The variables the record is bound from, for settings read on their own.
    Environment& environment() const { return *environment_; }
    // The same, for whoever keeps it (the agent's tools).
    const std::shared_ptr<Environment>& sharedEnvironment() const { return environment_; }

private:
    base::Status reloadLocked() REQUIRES(updateMutex_);
    void publish(Config config) EXCLUDES(snapshotMutex_);

    std::shared_ptr<Environment> environment_;
    const std::filesystem::path directory_;
    // Held across a write and its reload. It guards no member: what it keeps
    // apart are the writes of the file and the loads from it.
    base::Mutex updateMutex_;
    mutable base::Mutex snapshotMutex_;  // only for the pointer swap
    std::shared_ptr<const Config> current_ GUARDED_BY(snapshotMutex_);
};

}  // namespace tavix::config
