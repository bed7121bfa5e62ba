#include "private_package_copy.h"

#include <QFile>

namespace orvane::update_helper {

std::optional<platform::SealedFile> CopyPackagePrivately(const QString& package) {
  return platform::SealedFile::copy_of(QFile::encodeName(package).toStdString(), kMaxPackageBytes);
}

}  // namespace orvane::update_helper
