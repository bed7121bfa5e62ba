#include "install_error.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "orvane/platform/file_replacement.h"

namespace orvane::update_helper {

namespace {

constexpr const char* kInstallErrorName = "install-error.txt";

std::filesystem::path InstallErrorDir(const std::string& package) {
  if (package.empty()) {
    return QFile::encodeName(QDir::tempPath()).toStdString();
  }
  // The bytes as given, so the file lands beside the package whatever its name holds.
  const std::filesystem::path dir = std::filesystem::path(package).parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

std::filesystem::path InstallErrorPath(const std::string& package) {
  return InstallErrorDir(package) / kInstallErrorName;
}

int WriteInstallError(const std::string& package, const QString& message) {
  // The directory may be a shared one where another user put a link at the file's name: the
  // link is replaced, never written through.
  const QByteArray line = message.toUtf8() + '\n';
  platform::replace_file(InstallErrorDir(package), kInstallErrorName, line.toStdString());
  return 1;
}

QString WithReason(const QString& message, const std::string& error_output) {
  QStringList lines;
  for (const QString& line : QString::fromUtf8(error_output).split(u'\n')) {
    QString kept;
    for (const QChar c : line) {
      kept += c.category() == QChar::Other_Control ? QChar(u' ') : c;
    }
    kept = kept.simplified();
    if (!kept.isEmpty()) lines.append(kept);
  }
  QString reason = lines.join("; ");
  if (reason.isEmpty()) {
    return message;
  }
  if (reason.size() > kMaxReasonChars) {
    // Not between the two halves of a surrogate pair.
    const qsizetype cut = reason[kMaxReasonChars - 1].isHighSurrogate() ? kMaxReasonChars - 1 : kMaxReasonChars;
    reason = reason.left(cut) + u'\u2026';
  }
  const QString base = message.endsWith(u'.') ? message.chopped(1) : message;
  const bool closed = reason.endsWith(u'.') || reason.endsWith(u'!') || reason.endsWith(u'?');
  return base + ": " + reason + (closed ? "" : ".");
}

}  // namespace orvane::update_helper
