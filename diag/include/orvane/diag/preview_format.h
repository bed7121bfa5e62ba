#pragma once

// Durations, quantiles and the text of the timing log's window lines.

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/diag/frame_timer_export.h"
#include "orvane/diag/preview_types.h"

namespace orvane::diag {

// later - earlier, or 0 when either time is unset (<= 0) or later < earlier.
ORVANE_FRAMETIMER_API int64_t PreviewDurationNs(int64_t later, int64_t earlier);
// Largest value, starting from 0.
ORVANE_FRAMETIMER_API int64_t PreviewMaxNs(const std::vector<int64_t>& values);
// Nearest-rank quantile without interpolation: sorted[min(n - 1, trunc((n - 1) * q))];
// a NaN or negative q takes the smallest value, an infinite one the largest.
ORVANE_FRAMETIMER_API int64_t PreviewQuantileNs(std::vector<int64_t> values, double q);
// Milliseconds with two decimals, classic locale.
ORVANE_FRAMETIMER_API std::string FormatPreviewMilliseconds(int64_t ns);
// Mebibytes with two decimals, classic locale.
ORVANE_FRAMETIMER_API std::string FormatPreviewMegabytes(uint64_t bytes);
// "<local time>.<ms> [INFO] [tid=<hex os thread id>] [orvane.frametimer] " for the calling thread.
ORVANE_FRAMETIMER_API std::string FormatPreviewLogPrefix();
// The breakdown of a window's slowest request, without separator or line feed.
ORVANE_FRAMETIMER_API std::string FormatPreviewSlowest(const PreviewRequestRecord& record);
// One complete window line, prefix and line feed included.
ORVANE_FRAMETIMER_API std::string FormatPreviewWindow(const PreviewWindowAccum& window,
                                                      uint64_t lost);

}  // namespace orvane::diag
