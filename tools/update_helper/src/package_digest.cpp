#include "package_digest.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>

namespace orvane::update_helper {
namespace {

bool IsHexDigit(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

}  // namespace

std::optional<QByteArray> DecodeSha256Hex(const QString& text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), IsHexDigit)) {
    return std::nullopt;
  }
  return QByteArray::fromHex(text.toLatin1());
}

std::optional<QByteArray> Sha256OfFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) {
    return std::nullopt;
  }
  return hash.result();
}

}  // namespace orvane::update_helper
