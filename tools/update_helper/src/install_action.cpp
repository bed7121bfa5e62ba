#include "install_action.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::update_helper {
namespace {

constexpr qint64 kMaxActionFileBytes = 64 * 1024;
constexpr const char* kExecPathKey = "org.freedesktop.policykit.exec.path";

// The file's bytes when it is a regular file within the bound; a FIFO or device is not
// waited on.
std::optional<QByteArray> ReadSmallFile(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::nullopt;
  }
  QFile file;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxActionFileBytes ||
      !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  const QByteArray bytes = file.read(kMaxActionFileBytes + 1);
  return bytes.size() > kMaxActionFileBytes ? std::nullopt : std::optional(bytes);
}

std::optional<QString> ExecPathOfAction(const QByteArray& policy) {
  QXmlStreamReader xml(policy);
  bool in_action = false;
  std::optional<QString> exec_path;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == u"action") {
      in_action = xml.attributes().value("id") == QLatin1String(kInstallActionId);
    } else if (xml.isEndElement() && xml.name() == u"action") {
      in_action = false;
    } else if (in_action && xml.isStartElement() && xml.name() == u"annotate" &&
               xml.attributes().value("key") == QLatin1String(kExecPathKey)) {
      exec_path = xml.readElementText();
    }
  }
  return xml.hasError() ? std::nullopt : exec_path;
}

}  // namespace

std::optional<QString> InstalledInstallRunner(const QString& action_file) {
  const auto policy = ReadSmallFile(action_file);
  const auto runner = policy ? ExecPathOfAction(*policy) : std::nullopt;
  if (!runner) {
    return std::nullopt;
  }
  const QFileInfo info(*runner);
  if (!info.isAbsolute() || !info.isFile() || !info.isExecutable()) {
    return std::nullopt;
  }
  return runner;
}

platform::ElevatingInstallerLauncher ElevatingLauncher(const std::filesystem::path& elevator,
                                                       const QString& action_file) {
  const auto runner = InstalledInstallRunner(action_file);
  return platform::ElevatingInstallerLauncher(
      elevator, runner ? std::optional<std::filesystem::path>(QFile::encodeName(*runner).toStdString()) : std::nullopt);
}

}  // namespace orvane::update_helper
