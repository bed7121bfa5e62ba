/*
 * Turns the people head's grid outputs into cropped images of persons, listed from left to right.
 * detect_people first tests the presence score, then takes boxes from the peaks of the centre map,
 * filters and orders them, and cuts each out of the source image with a margin. Boxes stay in grid
 * cells until person_crop_rect converts them to shares of the image and then to pixels. The
 * functions share no state, but select_person_boxes relies on getting its boxes strongest first,
 * as find_person_boxes returns them.
 */
#include "service/segmentation/people_detection.h"

#include "service/segmentation/long_edge_resize.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr std::uint64_t kCells = kHeadGrid * kHeadGrid;
constexpr std::size_t kMaxPeaks = 20;
constexpr float kMinCentreProbability = 0.05F;
constexpr float kSuppressionOverlap = 0.5F;
// Keeps the division in overlap defined when both boxes have no area: 0 / 1e-9 gives 0, so neither
// suppresses the other.
constexpr float kUnionFloor = 1e-9F;
constexpr double kCropMargin = 0.1;
// In pixels. It absorbs floating-point error at whole numbers: an end of 256.00003 would round up
// to 257, but less the slack it gives 256.
constexpr double kRoundingSlack = 0.0001;

float sigmoid(float logit) { return 1.0F / (1.0F + std::exp(-logit)); }

// Floats in IEEE total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN) as integers.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For a negative float the shift yields a mask of 0x7FFFFFFF, which flips all bits but the sign,
  // so larger magnitudes sort lower; positive floats are unchanged. Thus -0 becomes -1 and sorts
  // just below +0, which is 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The largest of the 3 x 3 window around a cell, NaN values not counted.
float window_max(const std::vector<float>& q, std::uint64_t row, std::uint64_t column) {
  float largest = -std::numeric_limits<float>::infinity();
  bool any = false;
  // The window is cut off at the grid's edges, so a corner cell looks at 4 cells. Testing for 0
  // first avoids an unsigned wrap in row - 1.
  for (std::uint64_t r = row == 0 ? 0 : row - 1; r <= std::min(row + 1, kHeadGrid - 1); ++r) {
    for (std::uint64_t c = column == 0 ? 0 : column - 1; c <= std::min(column + 1, kHeadGrid - 1);
         ++c) {
      const float value = q[r * kHeadGrid + c];
      if (std::isnan(value)) continue;
      largest = any ? std::max(largest, value) : value;
      any = true;
    }
  }
  return any ? largest : std::numeric_limits<float>::quiet_NaN();
}

// Box arithmetic ignores a NaN operand of max and min, as fmax and fmin do.
float box_area(const GridBox& b) {
  // Sides are raised to 0 one by one; otherwise two negative sides would multiply to a positive
  // area.
  return std::fmax(0.0F, b.x1 - b.x0) * std::fmax(0.0F, b.y1 - b.y0);
}

// Intersection over union. Boxes spanning x 0 to 2 and x 1 to 3, both with y 0 to 2, share 2 of 6
// cells: 0.33, below the limit of 0.5, so both stay.
float overlap(const GridBox& a, const GridBox& b) {
  const float inter = std::fmax(0.0F, std::fmin(a.x1, b.x1) - std::fmax(a.x0, b.x0)) *
                      std::fmax(0.0F, std::fmin(a.y1, b.y1) - std::fmax(a.y0, b.y0));
  return inter / std::fmax(box_area(a) + box_area(b) - inter, kUnionFloor);
}

std::uint64_t to_pixel(double value) {
  return value <= 0.0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

double normalised_grid_coordinate(float value) {
  // Clamps to the grid before dividing, so the result lies in 0 to 1; a NaN becomes 0 because fmax
  // returns its other operand.
  return static_cast<double>(std::fmin(std::fmax(value, 0.0F), static_cast<float>(kHeadGrid)) /
                             static_cast<float>(kHeadGrid));
}

// Gives a half-open span, widened on both sides and cut to the image. For lo 0.25, hi 0.75, length
// 1000 and share 0.1 the margin is 0.05 and the span 200 to 800. The length must be at least 1, or
// length - 1 wraps.
PixelSpan pixel_span(double lo, double hi, std::uint64_t length, double margin_share) {
  const double margin = margin_share * (hi - lo);
  const auto size = static_cast<double>(length);
  const std::uint64_t start = std::min(
      to_pixel(std::floor(std::max(lo - margin, 0.0) * size + kRoundingSlack)), length - 1);
  // The span has at least one pixel. Capping start at length - 1 keeps start + 1 within length, as
  // clamp requires: with lo and hi both 1 and length 100, the result is 99 to 100.
  const std::uint64_t end = std::clamp(
      to_pixel(std::ceil(std::min(hi + margin, 1.0) * size - kRoundingSlack)), start + 1, length);
  return {start, end};
}

std::string pixel_rect_text(const PixelRect& rect) {
  return fmt::format("PixelRect {{ x0: {}, y0: {}, x1: {}, y1: {} }}", rect.x0, rect.y0, rect.x1,
                     rect.y1);
}

std::vector<PersonBox> find_person_boxes(const HeadOutputs& head) {
  const std::vector<float>& logits = head.center_logits.data();
  std::vector<float> q(kCells);
  for (std::uint64_t i = 0; i < kCells; ++i) q[i] = sigmoid(logits[i]);

  struct Peak {
    float q;
    std::uint64_t cell;
  };
  std::vector<Peak> peaks;
  for (std::uint64_t i = 0; i < kCells; ++i) {
    // Equal neighbours all count as peaks, and overlap suppression may thin them out later. A NaN
    // never equals anything, so it is no peak.
    if (q[i] == window_max(q, i / kHeadGrid, i % kHeadGrid)) peaks.push_back({q[i], i});
  }
  // Strongest first, with ties broken by cell number, so the cut to 20 gives the same peaks on
  // each run.
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    const std::int32_t ka = total_order_key(a.q);
    const std::int32_t kb = total_order_key(b.q);
    return ka != kb ? ka > kb : a.cell < b.cell;
  });
  // A weak peak still takes one of the 20 places.
  peaks.resize(std::min(peaks.size(), kMaxPeaks));

  const std::vector<float>& offset = head.center_offset.data();
  const std::vector<float>& log_size = head.log_size.data();
  std::vector<PersonBox> boxes;
  for (const Peak& peak : peaks) {
    if (!(peak.q >= kMinCentreProbability)) continue;
    const std::uint64_t i = peak.cell;
    // The first plane of offsets and sizes is for x, the second, starting at kCells, for y. Cell
    // kHeadGrid + 2 is row 1, column 2; with offsets of 0.5 and log sizes of 0 its centre is (2.5,
    // 1.5) and the box spans x 2 to 3 and y 1 to 2.
    const float cx = static_cast<float>(i % kHeadGrid) + offset[i];
    const float cy = static_cast<float>(i / kHeadGrid) + offset[kCells + i];
    const float w = std::exp(log_size[i]);
    const float h = std::exp(log_size[kCells + i]);
    boxes.push_back({{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}, peak.q});
  }

  std::vector<bool> suppressed(boxes.size(), false);
  std::vector<PersonBox> kept;
  for (std::size_t a = 0; a < boxes.size(); ++a) {
    // A suppressed box suppresses nothing itself: if A removes B, a C that overlaps only B stays.
    if (suppressed[a]) continue;
    kept.push_back(boxes[a]);
    for (std::size_t b = a + 1; b < boxes.size(); ++b) {
      if (overlap(boxes[a].box, boxes[b].box) >= kSuppressionOverlap) suppressed[b] = true;
    }
  }
  return kept;
}

std::vector<PersonBox> select_person_boxes(std::vector<PersonBox> boxes,
                                           float person_list_threshold) {
  std::vector<PersonBox> kept;
  for (const PersonBox& box : boxes) {
    if (box.score >= person_list_threshold) kept.push_back(box);
  }
  // When no box reaches the threshold, the strongest is kept, so a non-empty input never gives an
  // empty list: scores 0.3 and 0.2 against 0.5 leave the 0.3 box.
  if (kept.empty() && !boxes.empty()) kept.push_back(boxes.front());
  // Orders by horizontal centre, then by higher score; boxes equal in both keep their incoming
  // order.
  std::stable_sort(kept.begin(), kept.end(), [](const PersonBox& a, const PersonBox& b) {
    const std::int32_t ka = total_order_key((a.box.x0 + a.box.x1) / 2);
    const std::int32_t kb = total_order_key((b.box.x0 + b.box.x1) / 2);
    if (ka != kb) return ka < kb;
    return total_order_key(a.score) > total_order_key(b.score);
  });
  return kept;
}

// Coordinates are clamped before the margin is added, so the margin is a tenth of the part inside
// the grid. A box from -2 to a quarter of the grid, in an image 1000 wide, gives x 0 to 275.
PixelRect person_crop_rect(const GridBox& box, std::uint64_t width, std::uint64_t height) {
  const auto [x0, x1] = pixel_span(normalised_grid_coordinate(box.x0),
                                   normalised_grid_coordinate(box.x1), width, kCropMargin);
  const auto [y0, y1] = pixel_span(normalised_grid_coordinate(box.y0),
                                   normalised_grid_coordinate(box.y1), height, kCropMargin);
  return PixelRect{x0, y0, x1, y1};
}

base::Result<Rgb8Image> crop_image(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                   std::uint64_t height, const PixelRect& rect) {
  // Checked before any pointer is formed, since the copy below trusts the rectangle; an empty one
  // is refused as well.
  if (pixels.size() != width * height * 3 || rect.x0 >= rect.x1 || rect.x1 > width ||
      rect.y0 >= rect.y1 || rect.y1 > height) {
    return base::make_error(fmt::format("crop {} is not inside the RGB8 image {}x{} with {} bytes",
                                        pixel_rect_text(rect), width, height, pixels.size()));
  }
  Rgb8Image crop;
  crop.width = rect.x1 - rect.x0;
  crop.height = rect.y1 - rect.y0;
  crop.pixels.reserve(crop.width * crop.height * 3);
  for (std::uint64_t y = rect.y0; y < rect.y1; ++y) {
    const std::uint8_t* row = pixels.data() + (y * width + rect.x0) * 3;
    crop.pixels.insert(crop.pixels.end(), row, row + crop.width * 3);
  }
  // Larger crops are scaled down to the analysis size; smaller ones keep their own pixels and are
  // never enlarged.
  if (std::max(crop.width, crop.height) > kAnalysisLongEdge) {
    return resize_to_long_edge_1024(crop.pixels, crop.width, crop.height);
  }
  return crop;
}

base::Result<PeopleDetection> detect_people(float presence_threshold, float person_list_threshold,
                                            const HeadOutputs& head,
                                            std::span<const std::uint8_t> pixels,
                                            std::uint64_t width, std::uint64_t height) {
  PeopleDetection detection;
  detection.presence = sigmoid(head.presence_logits.data().at(1));
  detection.presence_threshold = presence_threshold;
  // Finding nobody is a successful result with a message, not an error. A presence equal to the
  // threshold passes.
  if (detection.presence < presence_threshold) {
    detection.message = fmt::format("No people found: person presence {:.3f} is below {:.3f}.",
                                    detection.presence, presence_threshold);
    return detection;
  }
  std::vector<PersonBox> boxes = find_person_boxes(head);
  if (boxes.empty()) {
    detection.message = fmt::format(
        "No people found: presence {:.3f}, but the head found no person box.", detection.presence);
    return detection;
  }
  for (const PersonBox& box : select_person_boxes(std::move(boxes), person_list_threshold)) {
    const PixelRect rect = person_crop_rect(box.box, width, height);
    auto crop = crop_image(pixels, width, height, rect);
    if (!crop) return std::move(crop).error();
    // The stored rectangle stays in source image pixels even when the crop was scaled down, so the
    // two sizes can differ.
    detection.persons.push_back(PersonEntry{std::move(*crop), rect, box.box, box.score});
  }
  return detection;
}

}  // namespace orvane::cortex::service::segmentation
