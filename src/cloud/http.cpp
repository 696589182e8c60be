/*
 * Keeps header fields in one ordered list that is searched from the front, with names matched by
 * folding ASCII letters only.
 */
#include "cloud/http.h"

#include <algorithm>

namespace tavix::cloud {
namespace {

bool sameName(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

const Context& Context::background()
{
    // Built on the first call and shared by every caller.
    static const Context kBackground;
    return kBackground;
}

void Headers::add(std::string name, std::string value)
{
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value)
{
    // Must run before `name` is moved from below. The new field goes to the end, whatever place
    // the old ones had.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name)
{
    std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const
{
    for (const auto& [n, v] : fields_)
        if (sameName(n, name))
            return v;
    return std::nullopt;
}

}  // namespace tavix::cloud
