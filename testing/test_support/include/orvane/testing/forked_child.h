#pragma once

// Runs code in a child process, so a test may change the environment, the working directory,
// its limits, its user or its mounts, or crash, without touching the test process.

#include <filesystem>
#include <functional>
#include <string>

namespace orvane::testing {

// The text `body` returned in the child; "(child failed)" when the child could not run or did
// not exit normally (a crash included).
std::string in_child(const std::function<std::string()>& body);

// The text `body` returned in a child process that cannot search the directory `locked`:
// root passes every permission check, so a root child turns into the user nobody first
// (`locked` is mode 700 meanwhile); any other user's child meets `locked` at mode 000. The
// mode is 755 again afterwards.
std::string in_child_without_access(const std::filesystem::path& locked,
                                    const std::function<std::string()>& body);

}  // namespace orvane::testing
