/*
 * Keeps the configuration as an immutable snapshot that readers share and each successful load
 * replaces whole. A load runs from the files through the environment to a bound Config, then to
 * publish. An update writes the file first and reloads, so the record holds what was bound, not
 * the edited copy. Where both locks are held, updateMutex_ is taken before snapshotMutex_.
 */
#include "config/config_store.h"

#include <string>
#include <utility>

#include "base/mutex.h"
#include "config/binding.h"
#include "config/config_file.h"

namespace tavix::config {

base::Result<Config> loadEnvConfig(Environment& environment, const std::filesystem::path& directory)
{
    loadEnvFiles(environment, directory);
    return bindConfig(environment);
}

std::string loadFailureMessage(const base::Error& error)
{
    return "Failed to load environment variable: " + error.text();
}

ConfigStore::ConfigStore(std::shared_ptr<Environment> environment, std::filesystem::path directory)
    : environment_(std::move(environment)), directory_(std::move(directory)), current_(std::make_shared<const Config>())
{
}

std::shared_ptr<const Config> ConfigStore::current() const
{
    base::MutexLock lock(snapshotMutex_);
    return current_;
}

void ConfigStore::publish(Config config)
{
    // Allocating before the lock leaves only the pointer swap under it, so readers wait briefly.
    auto snapshot = std::make_shared<const Config>(std::move(config));
    base::MutexLock lock(snapshotMutex_);
    current_.swap(snapshot);
    // The old snapshot is released outside the lock when `snapshot` goes.
}

base::Status ConfigStore::reloadLocked()
{
    auto config = loadEnvConfig(*environment_, directory_);
    // A failed bind skips publish, but the environment already holds what the files assigned.
    if (!config)
        return base::fail(config.error());
    publish(std::move(*config));
    return {};
}

base::Status ConfigStore::reload()
{
    base::MutexLock lock(updateMutex_);
    return reloadLocked();
}

UpdateStatus ConfigStore::update(const std::function<void(Config&)>& change)
{
    base::MutexLock lock(updateMutex_);
    // Reloads and other updates need updateMutex_ too, so none can publish between this copy and
    // the write and have its values overwritten.
    Config next = *current();
    change(next);
    auto written = WriteConfig(next.Identifier, next.ActivationCode, std::to_string(next.TavixId),
                               next.ConnectionString, next.Peripherals, next.Token, directory_);
    if (!written)
        return std::unexpected(UpdateError{UpdateError::Step::kWrite, written.error()});
    if (auto reloaded = reloadLocked(); !reloaded)
        return std::unexpected(UpdateError{UpdateError::Step::kReload, reloaded.error()});
    return {};
}

}  // namespace tavix::config
