#pragma once

namespace tavix::test {

// True when the tests run under CI=true, where a missing service or
// privilege fails a test instead of skipping it.
bool underCi();

}  // namespace tavix::test
