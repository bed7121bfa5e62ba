#include "gpu_asset_inventory.h"

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "orvane/platform/ordinary_filesystem.h"
#include "orvane/platform/plain_text.h"
#include "orvane/platform/regular_file.h"

namespace orvane::gpu_check {
namespace {

constexpr qsizetype kDigestLength = 64;
constexpr qsizetype kPathStart = kDigestLength + 2;
// Far above any list or kernel tree the build makes (a few hundred KiB); past them it is not
// what the build made. The files of one list share one budget, so a list costs at most that
// much reading and hashing however many entries it has.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kMaxAssetBytes = std::uint64_t{64} << 20;

// A file as the filesystem knows it, whatever path led to it.
using FileIdentity = std::pair<dev_t, ino_t>;

[[noreturn]] void Fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The list is shared with Windows installs, where "\" separates as well as "/": an entry must
// name a file inside the directory whichever of the two a system splits at, in one spelling
// only, so no part may be empty (a leading, doubled or trailing separator), "." or "..". It
// must be plain text (UTF-8 without control or format characters, NUL included), since it is
// opened as the bytes it is.
bool IsInventoryPath(const QByteArray& path) {
  if (path.isEmpty() || !platform::is_plain_text(std::string_view(path.constData(), path.size()))) {
    return false;
  }
  qsizetype part_start = 0;
  for (qsizetype i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      const QByteArrayView part = QByteArrayView(path).sliced(part_start, i - part_start);
      if (part.isEmpty() || part == "." || part == "..") {
        return false;
      }
      part_start = i + 1;
    }
  }
  return true;
}

std::string NativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A descriptor of the file at `path` when it is a regular file of a filesystem that stores
// data: a FIFO, device, directory or a file of procfs or sysfs (which only looks regular and
// may never end, or wait for good) is never waited on or read.
std::optional<platform::FileDescriptor> OpenDataFile(const QString& path) {
  auto file = platform::open_regular_file(NativePath(path));
  if (!file) return std::nullopt;
  const auto pseudo = platform::pseudo_filesystem_of(file->get());
  if (!pseudo || !pseudo->empty()) return std::nullopt;
  return file;
}

// Reads the inventory's files within one budget of bytes, each file once.
class AssetReader {
 public:
  // The SHA-256 of the asset at `path`, `listed` as in the list, hashed from the descriptor that
  // was checked.
  QByteArray Sha256(const QString& path, const QString& listed) {
    const auto file = OpenDataFile(path);
    struct stat status {};
    if (!file || ::fstat(file->get(), &status) != 0) {
      Fail("Missing GPU asset: " + path);
    }
    // Another spelling of a path already hashed, or a link to it, names the same file.
    if (!seen_.insert({status.st_dev, status.st_ino}).second) {
      Fail("Duplicate GPU asset: " + listed);
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::uint64_t read = 0;
    const auto add = [&hash, &read](const char* bytes, std::size_t size) {
      hash.addData(QByteArrayView(bytes, static_cast<qsizetype>(size)));
      read += size;
      return true;
    };
    if (static_cast<std::uint64_t>(status.st_size) > left_ || !platform::read_bounded(file->get(), left_, add)) {
      Fail("Cannot hash GPU asset: " + path);
    }
    left_ -= read;
    return hash.result().toHex();
  }

 private:
  std::set<FileIdentity> seen_;
  std::uint64_t left_ = kMaxAssetBytes;
};

std::optional<std::string> ReadList(const QString& list_path) {
  const auto file = OpenDataFile(list_path);
  std::string text;
  std::string error;
  if (!file || !platform::read_opened_file(file->get(), kMaxListBytes, text, error)) return std::nullopt;
  return text;
}

}  // namespace

QStringList ReadGpuAssetInventory(const QString& dir) {
  const QString list_path = dir + "/runtime-assets.sha256";
  const auto text = ReadList(list_path);
  if (!text) {
    Fail("Cannot read " + list_path);
  }
  QByteArray bytes = QByteArray::fromStdString(*text);
  QBuffer list(&bytes);
  list.open(QIODevice::ReadOnly);
  QStringList inventory;
  AssetReader assets;
  while (!list.atEnd()) {
    const QByteArray line = list.readLine().trimmed();
    if (line.size() < kPathStart + 1 || line[kDigestLength] != ' ' || line[kDigestLength + 1] != ' ') {
      Fail("Invalid GPU asset checksum entry");
    }
    const QByteArray path_bytes = line.sliced(kPathStart);
    const QString path = QString::fromUtf8(path_bytes);
    if (!IsInventoryPath(path_bytes)) {
      Fail("Invalid GPU asset path: " + path);
    }
    const QString file_path = dir + "/" + path;
    // Byte comparison with the lower-case text: an upper-case digest never matches.
    if (line.first(kDigestLength) != assets.Sha256(file_path, path)) {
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
