#pragma once

#include <optional>
#include <string>

#include "orvane/platform/sealed_file.h"
#include "package_check.h"

namespace orvane::update_helper {

// A private copy of the update package: the package's own directory may be writable by others,
// and even this user's other processes could change a copy kept as a file during the wait for
// the application. The copy is sealed before it is verified and the installer runs from that
// same descriptor, so the bytes that run are the bytes that were checked. It lives in memory
// only and is gone when the helper ends, however it ends.
//
// `package` is the path as the bytes it was given. Nothing when the package is not a regular
// file of at most kMaxPackageBytes that can be read to its end, or the copy cannot be made.
std::optional<platform::SealedFile> CopyPackagePrivately(const std::string& package);

}  // namespace orvane::update_helper
