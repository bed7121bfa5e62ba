#include "gpu_asset_inventory.h"

#include <QCryptographicHash>
#include <QFile>

#include <stdexcept>

namespace orvane::gpu_check {
namespace {

constexpr qsizetype kDigestLength = 64;
constexpr qsizetype kPathStart = kDigestLength + 2;

[[noreturn]] void Fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

bool IsSeparator(QChar c) { return c == u'/' || c == u'\\'; }

// The list is shared with Windows installs, where "\" separates as well as "/": an entry must
// stay inside the directory whichever of the two a system splits at.
bool LeavesAssetDirectory(const QString& path) {
  if (path.isEmpty() || IsSeparator(path.front())) {
    return true;
  }
  qsizetype part_start = 0;
  for (qsizetype i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (QStringView(path).sliced(part_start, i - part_start) == u"..") {
        return true;
      }
      part_start = i + 1;
    }
  }
  return false;
}

}  // namespace

QStringList ReadGpuAssetInventory(const QString& dir) {
  const QString list_path = dir + "/runtime-assets.sha256";
  QFile list(list_path);
  if (!list.open(QIODevice::ReadOnly)) {
    Fail("Cannot read " + list_path);
  }
  QStringList inventory;
  while (!list.atEnd()) {
    const QByteArray line = list.readLine().trimmed();
    if (line.size() < kPathStart + 1 || line[kDigestLength] != ' ' || line[kDigestLength + 1] != ' ') {
      Fail("Invalid GPU asset checksum entry");
    }
    const QString path = QString::fromUtf8(line.sliced(kPathStart));
    if (LeavesAssetDirectory(path)) {
      Fail("Invalid GPU asset path: " + path);
    }
    if (inventory.contains(path)) {
      Fail("Duplicate GPU asset: " + path);
    }
    const QString file_path = dir + "/" + path;
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
      Fail("Missing GPU asset: " + file_path);
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
      Fail("Cannot hash GPU asset: " + file_path);
    }
    // Byte comparison with the lower-case text: an upper-case digest never matches.
    if (line.first(kDigestLength) != hash.result().toHex()) {
      Fail("GPU asset differs from build input: " + file_path);
    }
    inventory.append(path);
  }
  if (inventory.isEmpty()) {
    Fail("GPU asset checksum list is empty");
  }
  return inventory;
}

}  // namespace orvane::gpu_check
