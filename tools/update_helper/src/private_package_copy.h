#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace orvane::update_helper {

// A copy of the update package in a fresh directory that only this user can enter or write,
// removed with the object. The package's own directory may be writable by others; the copy is
// what gets verified and what gets run, so the bytes that run are the bytes that were checked.
class PrivatePackageCopy {
 public:
  // Nothing when the package cannot be read to its end or the copy cannot be made.
  static std::unique_ptr<PrivatePackageCopy> Create(const QString& package);

  PrivatePackageCopy(const PrivatePackageCopy&) = delete;
  PrivatePackageCopy& operator=(const PrivatePackageCopy&) = delete;

  // The copy: the package's file name inside the private directory, readable and runnable by
  // its owner only, writable by nobody.
  const QString& path() const { return path_; }

 private:
  PrivatePackageCopy() = default;

  QTemporaryDir dir_{QDir::tempPath() + "/update_helper-XXXXXX"};
  QString path_;
};

}  // namespace orvane::update_helper
