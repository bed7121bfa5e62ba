#include "package_digest.h"

#include <QCryptographicHash>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::update_helper {
namespace {

constexpr qsizetype kChunkBytes = 1 << 20;

bool IsHexDigit(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

}  // namespace

std::optional<QByteArray> DecodeSha256Hex(const QString& text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), IsHexDigit)) {
    return std::nullopt;
  }
  return QByteArray::fromHex(text.toLatin1());
}

std::optional<QByteArray> Sha256OfDescriptor(int fd) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray chunk(kChunkBytes, Qt::Uninitialized);
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), static_cast<size_t>(chunk.size()), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      return hash.result();
    }
    hash.addData(QByteArrayView(chunk.constData(), got));
    at += got;
  }
}

}  // namespace orvane::update_helper
