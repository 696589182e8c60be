/*
 * Holds variables in a locked map that is seeded from an existing environment and then overlaid by
 * the key=value files. Lookups and snapshots hand out copies, so callers keep no reference into
 * the map once the lock is released. Each file is parsed whole before its assignments go in under
 * one lock.
 */
#include "config/environment.h"

#include "base/file_io.h"

extern char** environ;

namespace tavix::config {
Environment::Environment(const std::map<std::string, std::string>& variables)
{
    for (const auto& [name, value] : variables)
        set(name, value);
}

Environment::Environment(FromEnvp, char* const* envp)
{
    for (; envp != nullptr && *envp != nullptr; ++envp) {
        const std::string_view entry = *envp;
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        // emplace leaves a name already present alone, so the first entry wins. The split is at
        // the first '=': "A=b=c" gives A the value "b=c".
        variables_.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
}

bool Environment::storable(std::string_view name, std::string_view value)
{
    // The explicit length 2 keeps the NUL in the search set; without it the literal would end
    // after '='.
    return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos &&
           value.find('\0') == std::string_view::npos;
}

std::optional<std::string> Environment::get(std::string_view name) const
{
    base::ReaderLock lock(mutex_);
    if (auto it = variables_.find(name); it != variables_.end())
        return it->second;
    return std::nullopt;
}

bool Environment::set(std::string_view name, std::string_view value)
{
    if (!storable(name, value))
        return false;
    base::WriterLock lock(mutex_);
    variables_.insert_or_assign(std::string(name), std::string(value));
    return true;
}

void Environment::setAll(const DotenvMap& assignments)
{
    // The loop writes to the map itself because set() would lock mutex_ a second time.
    base::WriterLock lock(mutex_);
    for (const auto& [name, value] : assignments) {
        if (storable(name, value))
            variables_.insert_or_assign(name, value);
    }
}

std::map<std::string, std::string> Environment::snapshot() const
{
    base::ReaderLock lock(mutex_);
    return {variables_.begin(), variables_.end()};
}

const std::shared_ptr<Environment>& sharedProcessEnvironment()
{
    // `environ` is copied once, on the first call; later changes to it are not seen here.
    static const std::shared_ptr<Environment> kProcessWide =
        std::make_shared<Environment>(Environment::FromEnvp{}, environ);
    return kProcessWide;
}

Environment& processEnvironment()
{
    return *sharedProcessEnvironment();
}

base::ChildEnvironment childEnvironment(const Environment& environment)
{
    base::ChildEnvironment entries;
    // Works on a copy, so the lock is not held while the strings are built.
    for (const auto& [name, value] : environment.snapshot())
        entries.push_back(name + "=" + value);
    return entries;
}

std::filesystem::path filePath(const std::filesystem::path& directory, std::string_view name)
{
    return directory.empty() ? std::filesystem::path(name) : directory / name;
}

void loadEnvFiles(Environment& environment, const std::filesystem::path& directory)
{
    for (std::string_view name : {kDotenvFileName, kConfigFileName}) {
        auto content = base::readFile(filePath(directory, name));
        // Leaves the function, not just this pass: without a readable ".env", "tavix.conf" is not
        // read either.
        if (!content)
            return;
        // Each file is parsed on its own, so a "$NAME" in "tavix.conf" does not see names assigned
        // in ".env".
        auto assignments = parseDotenv(*content);
        if (!assignments)
            return;
        environment.setAll(*assignments);
    }
}

}  // namespace tavix::config
