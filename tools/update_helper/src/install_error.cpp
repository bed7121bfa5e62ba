#include "install_error.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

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
