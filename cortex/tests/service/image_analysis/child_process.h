#pragma once

// Runs code in a child process, so a test may change the environment or the working
// directory without touching the test process.

#include <functional>
#include <string>

namespace orvane::cortex::testing {

// The text `body` returned in the child; "(child failed)" when the child could not run.
std::string in_child(const std::function<std::string()>& body);

}  // namespace orvane::cortex::testing
