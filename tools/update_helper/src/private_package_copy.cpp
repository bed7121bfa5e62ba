#include "private_package_copy.h"

#include <QFile>
#include <QFileInfo>

namespace orvane::update_helper {
namespace {

constexpr qint64 kChunkBytes = 1 << 20;

bool CopyBytes(QFile& from, QFile& to) {
  QByteArray chunk;
  while (!from.atEnd()) {
    chunk = from.read(kChunkBytes);
    if (chunk.isEmpty() || to.write(chunk) != chunk.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<PrivatePackageCopy> PrivatePackageCopy::Create(const QString& package) {
  std::unique_ptr<PrivatePackageCopy> copy(new PrivatePackageCopy());
  // The directory is made with mode 0700, so no one else can add, swap or change files in it.
  if (!copy->dir_.isValid()) {
    return nullptr;
  }
  QFile from(package);
  if (!from.open(QIODevice::ReadOnly)) {
    return nullptr;
  }
  copy->path_ = copy->dir_.filePath(QFileInfo(package).fileName());
  QFile to(copy->path_);
  if (!to.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !CopyBytes(from, to) || !to.flush()) {
    return nullptr;
  }
  to.close();
  if (!to.setPermissions(QFile::ReadOwner | QFile::ExeOwner)) {
    return nullptr;
  }
  return copy;
}

}  // namespace orvane::update_helper
