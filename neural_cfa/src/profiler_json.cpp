/*
 * Builds the profiler's JSON members by appending to a single string: ObjectWriter places keys and
 * commas, and WriteJsonNumber and WriteJsonEscaped format the values. ProfilerJsonBody derives
 * sums, ratios and gates from one ProfilerFigures record and writes them in a fixed order. Nested
 * objects and the layer array go into the same string through the reference that Key returns, so a
 * nested value must be complete before the outer writer adds its next key. Keys that need a
 * positive wall or batch time are left out otherwise, so a reader must accept their absence.
 */
#include "profiler_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

namespace orvane::neural_cfa {
namespace {

using Range = NeuralCfaProfileRange;

// The enum's numeric value is the array index, so the figures must be stored in enum order.
double RangeMs(const ProfilerFigures& f, Range range) { return f.range_ms[static_cast<size_t>(range)]; }

// Writes "key": with the separating comma when the object already has members.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  // Leaves the output just after the colon; the caller must append exactly one value before the
  // next Key call, or the JSON breaks.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    WriteJsonEscaped(out_, key);
    out_ += "\":";
    return out_;
  }
  void Number(std::string_view key, double value) { WriteJsonNumber(Key(key), value); }
  void Integer(std::string_view key, long long value) { Key(key) += std::to_string(value); }
  void Unsigned(std::string_view key, size_t value) { Key(key) += std::to_string(value); }
  void Bool(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }
  void String(std::string_view key, std::string_view value) {
    std::string& out = Key(key);
    out += '"';
    WriteJsonEscaped(out, value);
    out += '"';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Walks the enum by casting 0 up to the count minus one, so its values must be contiguous from
// zero. The callback picks the figure, which lets one loop serve both milliseconds and
// percentages.
template <typename ValueOf>
void WriteRangesObject(std::string& out, ValueOf value_of) {
  out += '{';
  ObjectWriter ranges(out);
  for (int i = 0; i < kNeuralCfaProfileRangeCount; ++i) {
    const auto range = static_cast<Range>(i);
    ranges.Number(NeuralCfaProfileRangeName(range), value_of(range));
  }
  out += '}';
}

void WriteTelemetry(std::string& out, const NeuralCfaGpuTelemetry& t) {
  out += '{';
  ObjectWriter fields(out);
  fields.Bool("available", t.available);
  fields.Integer("temperature_c", t.temperature_c);
  fields.Number("power_w", t.power_w);
  fields.Integer("sm_clock_mhz", t.sm_clock_mhz);
  fields.Integer("mem_clock_mhz", t.mem_clock_mhz);
  fields.String("pstate", t.pstate);
  out += '}';
}

}  // namespace

double SumOfCudaRangesMs(const std::array<double, kNeuralCfaProfileRangeCount>& range_ms) {
  // The end is a fixed offset, so inserting or reordering enum values below 8 changes what is
  // summed.
  return std::accumulate(range_ms.begin(), range_ms.begin() + 8, 0.0);
}

void WriteJsonNumber(std::string& out, double value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[64];
  // Unlike printf, to_chars ignores the locale, so the decimal separator stays a point. For
  // example, 1234567.0 becomes 1.23457e+06, far shorter than the buffer.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, result.ptr);
}

void WriteJsonEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
}

std::string ProfilerJsonBody(const ProfilerFigures& f) {
  std::string out;
  ObjectWriter body(out);
  const double batch = f.batch_cuda_ms;
  const double wall = f.wall_ms;
  const double sum_ranges = SumOfCudaRangesMs(f.range_ms);

  body.Integer("tile_count", f.tile_count);
  body.Integer("kernel_launches_per_tile", f.kernel_launches_per_tile);
  body.Integer("kernel_launches_per_frame", f.kernel_launches_per_frame);
  body.Unsigned("activation_workspace_bytes", f.activation_workspace_bytes);
  body.Unsigned("owned_device_bytes", f.owned_device_bytes);
  body.Number("wall_ms", wall);
  body.Number("batch_cuda_ms", batch);
  body.Number("sum_of_cuda_ranges_ms", sum_ranges);
  if (batch > 0) body.Number("sum_ranges_over_batch_cuda", sum_ranges / batch);
  if (wall > 0) {
    body.Number("batch_cuda_over_wall", batch / wall);
    // The floor keeps the quotient finite when batch is 0. With wall 12 and batch 10 the three
    // figures are 0.833333, 1.2 and 16.6667.
    body.Number("wall_over_batch_cuda", wall / std::max(batch, 1e-9));
    body.Number("wall_minus_batch_cuda_pct", (wall - batch) * 100.0 / wall);
  }
  WriteRangesObject(body.Key("ranges_ms"), [&](Range r) { return RangeMs(f, r); });
  if (batch > 0)
    WriteRangesObject(body.Key("ranges_pct_of_batch_cuda"), [&](Range r) { return 100.0 * RangeMs(f, r) / batch; });

  std::string& layers = body.Key("trunk_layers_ms");
  layers += '[';
  for (size_t i = 0; i < f.trunk_layers_ms.size(); ++i) {
    if (i) layers += ',';
    WriteJsonNumber(layers, f.trunk_layers_ms[i]);
  }
  layers += ']';

  const double pack_unpack_roi =
      RangeMs(f, Range::nchw_hwc_unpack) + RangeMs(f, Range::reflect_pad_pack) + RangeMs(f, Range::owned_roi_copy);
  const double trunk_plus_post = RangeMs(f, Range::post_output) + RangeMs(f, Range::trunk);
  body.Number("pack_unpack_roi_ms", pack_unpack_roi);
  body.Number("trunk_plus_post_ms", trunk_plus_post);
  if (batch > 0) {
    body.Number("pack_unpack_roi_pct_of_batch_cuda", pack_unpack_roi * 100.0 / batch);
    body.Number("trunk_plus_post_pct_of_batch_cuda", trunk_plus_post * 100.0 / batch);
  }
  WriteTelemetry(body.Key("telemetry_before"), f.telemetry_before);
  WriteTelemetry(body.Key("telemetry_after"), f.telemetry_after);

  std::string& gates_out = body.Key("decision_gates");
  gates_out += '{';
  ObjectWriter gates(gates_out);
  // The positive checks come first so that && skips the division, and a gate without its divisor
  // reads false. Wall 10 and batch 9 give 0.1, which passes because this limit is inclusive; the
  // 15 percent gate is strict.
  gates.Bool("wall_exceeds_batch_cuda_by_ge_10pct", wall > 0 && batch > 0 && (wall - batch) / wall >= 0.1);
  gates.Bool("pack_unpack_roi_exceeds_15pct_batch_cuda", batch > 0 && pack_unpack_roi / batch > 0.15);
  gates.Bool("trunk_plus_post_ge_75pct_batch_cuda", batch > 0 && trunk_plus_post / batch >= 0.75);
  gates_out += '}';
  return out;
}

}  // namespace orvane::neural_cfa
