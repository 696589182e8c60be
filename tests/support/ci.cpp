#include "support/ci.h"

#include <cstdlib>
#include <string_view>

namespace tavix::test {

bool underCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tavix::test
