// A checksum list costs time in proportion to its length: a list twenty times longer takes
// about twenty times as long, not four hundred.
#include "gpu_asset_inventory.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace orvane::gpu_check {
namespace {

// Names of one length, so no two entries differ in length alone: lines of 72 bytes, 56,000 of
// them within the list's 4 MiB.
constexpr int kLongList = 56'000;
constexpr int kShortList = kLongList / 20;

std::string Name(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "%05d", index);
  return name;
}

void WriteList(const QTemporaryDir& dir, int entries) {
  const std::string digest = QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex().toStdString();
  std::string list;
  for (int i = 0; i < entries; ++i) list += digest + "  " + Name(i) + "\n";
  QFile file(dir.filePath("runtime-assets.sha256"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(list.data(), static_cast<qint64>(list.size())), static_cast<qint64>(list.size()));
}

// Seconds per entry to read a list of `entries` files.
double SecondsPerEntry(const QTemporaryDir& dir, int entries) {
  WriteList(dir, entries);
  const auto started = std::chrono::steady_clock::now();
  const QStringList inventory = ReadGpuAssetInventory(dir.path());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(inventory.size(), entries);
  EXPECT_EQ(inventory.last().toStdString(), Name(entries - 1));
  return took.count() / entries;
}

// Each entry is a file of its own (files are told apart by identity, so a list cannot name one
// file twice). An entry checked against every earlier one (56,000 entries took 7.6 s so) makes
// an entry of the long list four or five times dearer than one of the short list; read in
// linear time they cost about the same. The best of three tries keeps a busy machine from
// failing the check.
TEST(GpuAssetInventory, AListTwentyTimesLongerCostsAboutTwentyTimesAsMuch) {
  const QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (int i = 0; i < kLongList; ++i) {
    QFile file(dir.filePath(QString::fromStdString(Name(i))));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  double best = 1e9;
  for (int attempt = 0; attempt < 3 && best >= 2.0; ++attempt) {
    const double short_list = SecondsPerEntry(dir, kShortList);
    const double long_list = SecondsPerEntry(dir, kLongList);
    best = std::min(best, long_list / short_list);
  }
  EXPECT_LT(best, 2.0) << "an entry of the long list costs " << best << " times one of the short list";
}

}  // namespace
}  // namespace orvane::gpu_check
