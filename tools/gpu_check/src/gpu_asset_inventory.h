#pragma once

#include <QString>
#include <QStringList>

namespace orvane::gpu_check {

// The relative paths listed in dir/runtime-assets.sha256 (sha256sum's output format), in list
// order, after every listed file was found inside `dir` and matched its digest. A path is
// plain UTF-8 text whose parts, split at "/" and at "\", are neither empty nor "." or "..",
// and each file is listed once, however it is spelt or linked (files are told apart by device
// and inode). The list and every listed file are read only when they are regular files of a
// filesystem that stores data, opened without waiting and read from the descriptor that was
// checked: a FIFO, a device or a procfs file listed as an asset is missing. The list holds at
// most 4 MiB, and its files together at most 64 MiB. Throws std::runtime_error with the first
// failure.
QStringList ReadGpuAssetInventory(const QString& dir);

}  // namespace orvane::gpu_check
