#include "gpu_asset_inventory.h"

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "orvane/platform/regular_file.h"

namespace orvane::gpu_check {
namespace {

constexpr qsizetype kDigestLength = 64;
constexpr qsizetype kPathStart = kDigestLength + 2;
// Far above any list or kernel source the build makes; a file past it is not what it built.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kMaxAssetBytes = std::uint64_t{64} << 20;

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

std::string NativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The SHA-256 of the regular file at `path`, hashed from the descriptor that was checked.
// A path that names no regular file (a FIFO, a device, a directory) is missing: it is never
// waited on or read.
QByteArray Sha256OfAsset(const QString& path) {
  const auto file = platform::open_regular_file(NativePath(path));
  if (!file) {
    Fail("Missing GPU asset: " + path);
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  const auto add = [&hash](const char* bytes, std::size_t size) {
    hash.addData(QByteArrayView(bytes, static_cast<qsizetype>(size)));
    return true;
  };
  if (!platform::read_bounded(file->get(), kMaxAssetBytes, add)) {
    Fail("Cannot hash GPU asset: " + path);
  }
  return hash.result().toHex();
}

}  // namespace

QStringList ReadGpuAssetInventory(const QString& dir) {
  const QString list_path = dir + "/runtime-assets.sha256";
  const auto text = platform::read_regular_file(NativePath(list_path), kMaxListBytes);
  if (!text) {
    Fail("Cannot read " + list_path);
  }
  QByteArray bytes = QByteArray::fromStdString(*text);
  QBuffer list(&bytes);
  list.open(QIODevice::ReadOnly);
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
    // Byte comparison with the lower-case text: an upper-case digest never matches.
    if (line.first(kDigestLength) != Sha256OfAsset(file_path)) {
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
