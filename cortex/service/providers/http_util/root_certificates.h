#pragma once

// The public root certificate authorities that provider servers' certificates are checked
// against, built into the program: the Mozilla root set as the build machine's ca-certificates
// package ships it (/usr/share/ca-certificates/mozilla/*.crt by default, see this folder's
// CMakeLists.txt), read when the program is built. The operating system's certificate store
// is never consulted at run time, so a rebuild is what refreshes the set.

#include <string_view>

namespace orvane::cortex::service::providers::http_util {

// The certificates as PEM text, one after another in the order of their file names.
std::string_view builtin_root_certificates();

}  // namespace orvane::cortex::service::providers::http_util
