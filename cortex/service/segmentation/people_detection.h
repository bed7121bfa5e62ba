#pragma once

// The People list of an image: person centres found as peaks of the head's 64 x 64 heat map,
// decoded into boxes, thinned by overlap, kept by score, ordered left to right, each with a
// stored crop of the image so later Person requests need no pixels.

#include "base/result.h"
#include "service/segmentation/head_outputs.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {

// Half-open pixel rectangle: columns x0 to x1 - 1, rows y0 to y1 - 1.
struct PixelRect {
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t x1 = 0;
  std::uint64_t y1 = 0;

  bool operator==(const PixelRect&) const = default;
};

// "PixelRect { x0: 1, y0: 2, x1: 3, y1: 4 }"
std::string pixel_rect_text(const PixelRect& rect);

// A box in grid units: the grid covers the image with 0 to 64 on each axis.
struct GridBox {
  float x0 = 0.0F;
  float y0 = 0.0F;
  float x1 = 0.0F;
  float y1 = 0.0F;

  bool operator==(const GridBox&) const = default;
};

// A decoded box with the centre probability of its cell.
struct PersonBox {
  GridBox box;
  float score = 0.0F;

  bool operator==(const PersonBox&) const = default;
};

struct PersonEntry {
  Rgb8Image crop;       // the pixels of crop_rect, at a long edge of at most 1024
  PixelRect crop_rect;  // box plus 10 % a side, in the session image's pixels
  GridBox box;          // as decoded, not clipped
  float score = 0.0F;   // centre probability of the box's cell
};

struct PeopleDetection {
  std::vector<PersonEntry> persons;  // left to right
  std::string message;               // empty when persons is not; otherwise why none
  float presence = 0.0F;
  float presence_threshold = 0.0F;
};

// Peaks of the centre heat map (at most the 20 strongest, each at least 0.05), decoded and
// thinned by non-maximum suppression at overlap 0.5; strongest first.
std::vector<PersonBox> find_person_boxes(const HeadOutputs& head);

// Boxes scoring at least the threshold (the strongest alone when none does), by centre x.
std::vector<PersonBox> select_person_boxes(std::vector<PersonBox> boxes,
                                           float person_list_threshold);

// A grid coordinate as a share of the image axis, clipped to the grid (NaN counts as 0).
double normalised_grid_coordinate(float value);

// Pixels [start, end) of an axis of `length` pixels covering the shares lo to hi, each side
// widened by margin_share of the span; inside the axis and at least one pixel long.
struct PixelSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
PixelSpan pixel_span(double lo, double hi, std::uint64_t length, double margin_share);

// The box widened by 10 % of its size a side, in pixels, inside the image and at least 1 x 1.
PixelRect person_crop_rect(const GridBox& box, std::uint64_t width, std::uint64_t height);

// The pixels of `rect`, reduced to a long edge of 1024 when larger.
base::Result<Rgb8Image> crop_image(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                   std::uint64_t height, const PixelRect& rect);

base::Result<PeopleDetection> detect_people(float presence_threshold, float person_list_threshold,
                                            const HeadOutputs& head,
                                            std::span<const std::uint8_t> pixels,
                                            std::uint64_t width, std::uint64_t height);

}  // namespace orvane::cortex::service::segmentation
