/*
 * Gathers the timings of presented requests into the sample vectors of a window and turns that
 * window into one log line. AddPresentedIntervals takes one record at a time and keeps a copy of
 * the slowest. FormatPreviewWindow prints the counts, quantiles and maxima, then passes that copy
 * to FormatPreviewSlowest for the end of the line. Time stamps are in nanoseconds, and one of 0 or
 * less counts as not set. Nothing here locks, so a window must not be filled and formatted at the
 * same time.
 */
#include "orvane/diag/preview_format.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace orvane::diag {
namespace {

constexpr std::size_t kApplySlot = 0;
constexpr std::size_t kEncodeSlot = 6;
constexpr std::size_t kWaitSlot = 8;

std::string FormatTwoDecimals(double value) {
  std::ostringstream out;
  // The classic locale keeps the decimal point and leaves out digit grouping whatever the global
  // locale is: 1234.5 becomes 1234.50.
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(2) << value;
  return out.str();
}

// Appends later - earlier when both times are set, in order and apart.
void AppendPositiveGap(std::vector<int64_t>& samples, int64_t later, int64_t earlier) {
  if (later > 0 && earlier > 0 && later >= earlier && later - earlier > 0) {
    samples.push_back(later - earlier);
  }
}

// A label is the caller's text; a line break or other control character in it must not end
// the window line or forge another one, so each is written as \xHH.
struct EscapedLabel {
  const std::string& text;
};

std::ostream& operator<<(std::ostream& out, EscapedLabel label) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : label.text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // below 0x20; the cast lets it through unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // The high half of the byte comes first: a line feed, 0x0a, is written as \x0a.
      out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
    } else {
      out << c;
    }
  }
  return out;
}

// This is the kernel's id of the thread, not its pthread handle.
uint64_t OsThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// " <key>=<ms of the gap>" when both times are set.
void WriteGapWhenBothSet(std::ostream& out, const char* key, int64_t later, int64_t earlier) {
  // Stamps in reverse order still print, as 0.00, because PreviewDurationNs returns 0 for them;
  // AppendPositiveGap drops such a pair instead.
  if (later > 0 && earlier > 0) {
    out << key << FormatPreviewMilliseconds(PreviewDurationNs(later, earlier));
  }
}

// " <name> p50=.. p95=.. max=.." for one sample vector.
void WriteSpread(std::ostream& out, const char* name, const std::vector<int64_t>& samples) {
  out << ' ' << name << " p50=" << FormatPreviewMilliseconds(PreviewQuantileNs(samples, 0.5))
      << " p95=" << FormatPreviewMilliseconds(PreviewQuantileNs(samples, 0.95))
      << " max=" << FormatPreviewMilliseconds(PreviewMaxNs(samples));
}

void WriteMedian(std::ostream& out, const char* name, const std::vector<int64_t>& samples) {
  out << ' ' << name << " p50=" << FormatPreviewMilliseconds(PreviewQuantileNs(samples, 0.5));
}

}  // namespace

void PreviewWindowAccum::AddPresentedIntervals(const PreviewRequestRecord& record) {
  const int64_t presented = record.presented_ns;
  const int64_t submit = record.submit_ns;
  // A record without a positive submit-to-present time adds nothing at all, so the e2e, apply,
  // encode and wait vectors keep equal lengths.
  if (presented <= 0 || submit <= 0 || presented < submit || presented - submit == 0) {
    return;
  }
  const int64_t e2e = presented - submit;
  e2e_ns.push_back(e2e);

  if (record.input_driven) {
    if (record.input_start_ns > 0) {
      // A presentation stamped before its input counts as a sample of 0 rather than being dropped.
      input_ns.push_back(presented < record.input_start_ns ? 0 : presented - record.input_start_ns);
    }
    // This span ends at the swap, not at the presentation, so it needs the swap stamp as well.
    if (record.qml_start_ns > 0 && record.swapped_ns > 0) {
      qml_ns.push_back(
          record.swapped_ns < record.qml_start_ns ? 0 : record.swapped_ns - record.qml_start_ns);
    }
  }

  // The stage times go in even when they are 0, so their medians cover every accepted record.
  apply_ns.push_back(record.cpu_stage_ns[kApplySlot]);
  encode_ns.push_back(record.cpu_stage_ns[kEncodeSlot]);
  wait_ns.push_back(record.cpu_stage_ns[kWaitSlot]);

  // Only requests with extra waiting are sampled, so its median describes those and not the whole
  // window.
  if (record.extra_sched_ns > 0) {
    extra_sched_ns.push_back(record.extra_sched_ns);
  }

  AppendPositiveGap(ready_to_gui_ns, record.gui_update_ns, record.present_wake_ns);
  AppendPositiveGap(gui_to_import_ns, record.imported_ns, record.gui_update_ns);
  AppendPositiveGap(import_to_swap_ns, record.swapped_ns, record.imported_ns);

  // The strict comparison keeps the earlier of two equally slow records, and copies a record only
  // when it sets a new maximum.
  if (e2e > slowest_e2e_ns) {
    slowest_e2e_ns = e2e;
    slowest = record;
  }
}

int64_t PreviewDurationNs(int64_t later, int64_t earlier) {
  if (later <= 0 || earlier <= 0 || later < earlier) {
    return 0;
  }
  return later - earlier;
}

int64_t PreviewMaxNs(const std::vector<int64_t>& values) {
  // Starting from 0 makes the result 0 for an empty vector.
  int64_t largest = 0;
  for (int64_t value : values) {
    largest = std::max(largest, value);
  }
  return largest;
}

// Taken by value, so the sort leaves the caller's samples in their order of arrival.
int64_t PreviewQuantileNs(std::vector<int64_t> values, double q) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  // The rank saturates: NaN and negative quantiles take the smallest value, any product at or
  // past the last index the largest (converting such a double to an integer is undefined).
  const double rank = static_cast<double>(last) * q;
  // The negated test is what catches NaN, which compares false with everything; rank <= 0.0 would
  // let it through to the conversion below.
  if (!(rank > 0.0)) {
    return values.front();
  }
  if (rank >= static_cast<double>(last)) {
    return values[last];
  }
  // The cast rounds the rank down, with no interpolation: ten samples at 0.95 give rank 8.55 and
  // so index 8, the second largest; four samples at 0.5 give 1.5 and index 1.
  return values[static_cast<std::size_t>(rank)];
}

std::string FormatPreviewMilliseconds(int64_t ns) {
  return FormatTwoDecimals(static_cast<double>(ns) / 1'000'000.0);
}

std::string FormatPreviewMegabytes(uint64_t bytes) {
  // The unit is 1024 * 1024 bytes, so 1,572,864 bytes print as 1.50.
  return FormatTwoDecimals(static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string FormatPreviewLogPrefix() {
  // The stamp is wall-clock time, whereas the length of the window comes from the steady clock.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);

  std::ostringstream out;
  out.imbue(std::locale::classic());
  // The fill pads the milliseconds to three digits, so 7 is written as .007. They must come before
  // std::hex, which stays in force for the rest of this stream.
  out << std::put_time(&local, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
      << millis << " [INFO] [tid=" << std::hex << OsThreadId() << "] [orvane.frametimer] ";
  return out.str();
}

std::string FormatPreviewSlowest(const PreviewRequestRecord& r) {
  std::ostringstream out;
  out << "slowest id=" << r.request_id << ' ' << EscapedLabel{r.label} << ' '
      << PreviewFrameRoleName(r.role)
      << " e2e_ms=" << FormatPreviewMilliseconds(PreviewDurationNs(r.presented_ns, r.submit_ns));
  // The same conditions as in AddPresentedIntervals decide whether the input and qml times appear,
  // so a missing field means the time was not measured.
  if (r.input_driven && r.input_start_ns > 0) {
    out << " input_ms="
        << FormatPreviewMilliseconds(PreviewDurationNs(r.presented_ns, r.input_start_ns));
  }
  if (r.input_driven && r.qml_start_ns > 0 && r.swapped_ns > 0) {
    out << " qml_ms=" << FormatPreviewMilliseconds(PreviewDurationNs(r.swapped_ns, r.qml_start_ns));
  }
  if (r.extra_sched_ns > 0) {
    out << " extra_sched_ms=" << FormatPreviewMilliseconds(r.extra_sched_ns);
  }
  WriteGapWhenBothSet(out, " ready_to_gui_ms=", r.gui_update_ns, r.present_wake_ns);
  WriteGapWhenBothSet(out, " gui_to_import_ms=", r.imported_ns, r.gui_update_ns);
  WriteGapWhenBothSet(out, " import_to_swap_ms=", r.swapped_ns, r.imported_ns);
  WriteGapWhenBothSet(out, " sched_ms=", r.worker_start_ns, r.scheduled_ns);
  WriteGapWhenBothSet(out, " sink_ms=", r.producer_ready_ns, r.sink_submit_ns);
  out << " apply_ms=" << FormatPreviewMilliseconds(r.cpu_stage_ns[kApplySlot])
      << " encode_ms=" << FormatPreviewMilliseconds(r.cpu_stage_ns[kEncodeSlot])
      << " wait_ms=" << FormatPreviewMilliseconds(r.cpu_stage_ns[kWaitSlot]);
  if (r.has_develop) {
    out << " develop=" << PreviewDecodeResName(r.develop.decode_res) << ' '
        << PreviewCfaKindName(r.develop.cfa_kind) << ' '
        << PreviewDemosaicMethodName(r.develop.demosaic_method) << ' ' << r.develop.width << 'x'
        << r.develop.height;
  }
  if (r.render_width != 0 && r.render_height != 0) {
    out << " render=" << r.render_width << 'x' << r.render_height;
  }
  for (const PreviewPassRecord& pass : r.passes) {
    out << " | " << EscapedLabel{pass.label} << ' ' << PreviewPassKindName(pass.kind) << '='
        << FormatPreviewMilliseconds(pass.cpu_ns);
    // A GPU time is printed only when its status is Valid, so an absent gpu_ms differs from a
    // measured 0.00.
    if (pass.gpu_status == PreviewGpuTimeStatus::Valid) {
      out << " gpu_ms=" << FormatPreviewMilliseconds(pass.gpu_ns);
    }
    for (const PreviewSubStageRecord& sub : pass.sub_stages) {
      out << ' ' << PreviewSubStageKindName(sub.kind) << '='
          << FormatPreviewMilliseconds(sub.cpu_ns);
      if (sub.gpu_status == PreviewGpuTimeStatus::Valid) {
        out << " gpu_ms=" << FormatPreviewMilliseconds(sub.gpu_ns);
      }
    }
  }
  if (r.has_resources) {
    const PreviewResourceSnapshot& res = r.resources;
    out << " | texture_mb=" << FormatPreviewMegabytes(res.texture_bytes)
        << " peak_mb=" << FormatPreviewMegabytes(res.peak_bytes) << " allocs=" << res.allocations
        << " scene_work_mb=" << FormatPreviewMegabytes(res.scene_work_bytes)
        << " scene_work_allocs=" << res.scene_work_allocations;
  }
  return out.str();
}

std::string FormatPreviewWindow(const PreviewWindowAccum& w, uint64_t lost) {
  // Because this reads the steady clock itself, a clock installed through SetClock does not change
  // window_ms.
  const auto elapsed = std::chrono::steady_clock::now() - w.window_start;
  const int64_t window_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;

  std::ostringstream out;
  out << FormatPreviewLogPrefix() << "window_ms=" << window_ms << " presented=" << w.presented
      << " dropped=" << w.dropped << " cancelled=" << w.cancelled << " failed=" << w.failed
      << " coalesced=" << w.coalesced << " stale=" << w.stale << " lost=" << lost;
  // The e2e, input, apply, encode and wait fields are in every line, as 0.00 when they have no
  // samples; the other timings are left out when empty.
  WriteSpread(out, "e2e_ms", w.e2e_ns);
  WriteSpread(out, "input_ms", w.input_ns);
  if (!w.qml_ns.empty()) {
    WriteSpread(out, "qml_ms", w.qml_ns);
  }
  WriteMedian(out, "apply_ms", w.apply_ns);
  WriteMedian(out, "encode_ms", w.encode_ns);
  WriteMedian(out, "wait_ms", w.wait_ns);
  if (!w.extra_sched_ns.empty()) {
    WriteMedian(out, "extra_sched_ms", w.extra_sched_ns);
    out << " max=" << FormatPreviewMilliseconds(PreviewMaxNs(w.extra_sched_ns));
  }
  if (!w.ready_to_gui_ns.empty()) {
    WriteMedian(out, "ready_to_gui_ms", w.ready_to_gui_ns);
  }
  if (!w.gui_to_import_ns.empty()) {
    WriteMedian(out, "gui_to_import_ms", w.gui_to_import_ns);
  }
  if (!w.import_to_swap_ns.empty()) {
    WriteMedian(out, "import_to_swap_ms", w.import_to_swap_ns);
  }
  // Empty as long as no record with a positive submit-to-present time was added.
  if (w.slowest.has_value()) {
    out << " | " << FormatPreviewSlowest(*w.slowest);
  }
  // The only line break in the text: LogFile::Append writes the string it is given as it stands
  // and adds none.
  out << '\n';
  return out.str();
}

}  // namespace orvane::diag
