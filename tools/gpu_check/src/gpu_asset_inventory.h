#pragma once

#include <QString>
#include <QStringList>

namespace orvane::gpu_check {

// The relative paths listed in dir/runtime-assets.sha256 (sha256sum's output format), in list
// order, after every listed file was found inside `dir` and matched its digest. The list and
// every listed file are read only when they are regular files within a size bound, opened
// without waiting and read from the descriptor that was checked: a FIFO or device listed as an
// asset is missing. Throws std::runtime_error with the first failure.
QStringList ReadGpuAssetInventory(const QString& dir);

}  // namespace orvane::gpu_check
