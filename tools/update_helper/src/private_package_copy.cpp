/*
 * Leaves copying and sealing to SealedFile and sets only the size limit.
 */
#include "private_package_copy.h"

namespace orvane::update_helper {

std::optional<platform::SealedFile> CopyPackagePrivately(const std::string& package) {
  return platform::SealedFile::copy_of(package, kMaxPackageBytes);
}

}  // namespace orvane::update_helper
