// The records' special members live here so that the library exports them.

#include <chrono>

#include "orvane/diag/preview_types.h"

namespace orvane::diag {

// Defaulted member by member, so a field added to the class is copied and moved without any edit
// here.
PreviewPassRecord::PreviewPassRecord() = default;
PreviewPassRecord::PreviewPassRecord(const PreviewPassRecord& other) = default;
PreviewPassRecord::PreviewPassRecord(PreviewPassRecord&& other) noexcept = default;
PreviewPassRecord& PreviewPassRecord::operator=(const PreviewPassRecord& other) = default;
PreviewPassRecord& PreviewPassRecord::operator=(PreviewPassRecord&& other) noexcept = default;
PreviewPassRecord::~PreviewPassRecord() = default;

PreviewRequestRecord::PreviewRequestRecord() = default;
PreviewRequestRecord::PreviewRequestRecord(const PreviewRequestRecord& other) = default;
// RecordQueue keeps these records in a std::vector. The noexcept lets that vector move its
// elements when it grows; otherwise it would copy them, strings and vectors included.
PreviewRequestRecord::PreviewRequestRecord(PreviewRequestRecord&& other) noexcept = default;
PreviewRequestRecord& PreviewRequestRecord::operator=(const PreviewRequestRecord& other) = default;
PreviewRequestRecord& PreviewRequestRecord::operator=(PreviewRequestRecord&& other) noexcept =
    default;
PreviewRequestRecord::~PreviewRequestRecord() = default;

PreviewWindowAccum::PreviewWindowAccum() = default;
PreviewWindowAccum::PreviewWindowAccum(const PreviewWindowAccum& other) = default;
PreviewWindowAccum::PreviewWindowAccum(PreviewWindowAccum&& other) noexcept = default;
PreviewWindowAccum& PreviewWindowAccum::operator=(const PreviewWindowAccum& other) = default;
PreviewWindowAccum& PreviewWindowAccum::operator=(PreviewWindowAccum&& other) noexcept = default;
PreviewWindowAccum::~PreviewWindowAccum() = default;

// The assignment must come first, since it overwrites window_start along with the other fields.
void PreviewWindowAccum::Reset() {
  *this = PreviewWindowAccum();
  // A provisional start: when Fold finds has_records unset, it stamps the window again, so the
  // second is counted from the first record folded.
  window_start = std::chrono::steady_clock::now();
}

}  // namespace orvane::diag
