#include "install_error.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace orvane::update_helper {

QString InstallErrorPath(const QString& package) {
  const QString dir = package.isEmpty() ? QDir::tempPath() : QFileInfo(package).absolutePath();
  return dir + "/install-error.txt";
}

int WriteInstallError(const QString& package, const QString& message) {
  QSaveFile file(InstallErrorPath(package));
  if (file.open(QIODevice::WriteOnly)) {
    file.write(message.toUtf8() + '\n');
    file.commit();
  }
  return 1;
}

}  // namespace orvane::update_helper
