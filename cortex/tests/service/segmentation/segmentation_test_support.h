#pragma once

// Shared helpers of the segmentation tests: the generated model sets (fixture
// cortex_segmentation_models), pictures a test paints, and head outputs a test crafts.

#include "service/segmentation/head_outputs.h"
#include "service/segmentation/tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation::testing {

// A generated model set: "complete", or the name of the one rule it breaks.
inline std::filesystem::path model_set(const std::string& name) {
  const char* dir = std::getenv("ORVANE_SEGMENTATION_MODELS_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error(
        "ORVANE_SEGMENTATION_MODELS_DIR is not set; run the tests through ctest");
  }
  return std::filesystem::path(dir) / name;
}

// The text begins with `prefix` and goes on: a message that ends in ONNX Runtime's own words.
inline ::testing::AssertionResult StartsWith(const std::string& text, std::string_view prefix) {
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << '"' << text << "\" does not begin with \"" << prefix << "\" and go on";
}

struct Rgb {
  std::uint8_t r, g, b;
};

// A picture of one colour, into which tests paint rectangles.
struct Picture {
  Picture(std::uint64_t width, std::uint64_t height, Rgb colour)
      : width(width), height(height), pixels(width * height * 3) {
    fill(0, 0, width, height, colour);
  }

  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, Rgb colour) {
    for (std::uint64_t y = y0; y < y1; ++y) {
      for (std::uint64_t x = x0; x < x1; ++x) {
        std::uint8_t* p = &pixels[(y * width + x) * 3];
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
      }
    }
  }

  Rgb8Image image() const { return Rgb8Image{pixels, width, height}; }

  std::uint64_t width;
  std::uint64_t height;
  std::vector<std::uint8_t> pixels;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kBlue{0, 0, 255};

// Head outputs with every centre logit at `background` (a plateau), offsets 0.5, boxes of
// 4 x 4 cells and the given presence logit; tests then set the cells they need.
struct HeadBuilder {
  explicit HeadBuilder(float presence_logit = 4.0F, float background = -10.0F) {
    center.assign(kHeadGrid * kHeadGrid, background);
    offset.assign(2 * kHeadGrid * kHeadGrid, 0.5F);
    log_size.assign(2 * kHeadGrid * kHeadGrid, 1.3862944F);  // ln 4
    presence = {0.0F, presence_logit};
  }

  static std::uint64_t cell(std::uint64_t row, std::uint64_t column) {
    return row * kHeadGrid + column;
  }

  // A person centred at (column + dx, row + dy), w x h cells, with centre logit `logit`.
  HeadBuilder& person(std::uint64_t row, std::uint64_t column, float logit, float dx = 0.5F,
                      float dy = 0.5F, float w = 4.0F, float h = 4.0F) {
    const std::uint64_t i = cell(row, column);
    center[i] = logit;
    offset[i] = dx;
    offset[kHeadGrid * kHeadGrid + i] = dy;
    log_size[i] = std::log(w);
    log_size[kHeadGrid * kHeadGrid + i] = std::log(h);
    return *this;
  }

  HeadOutputs build() const {
    auto make = [](std::vector<std::uint64_t> shape, const std::vector<float>& data) {
      return std::move(Tensor::make(std::move(shape), data).value());
    };
    return HeadOutputs{Tensor::zeros({1, 1, kHeadGrid, kHeadGrid}),
                       make({1, 1, kHeadGrid, kHeadGrid}, center),
                       make({1, 2, kHeadGrid, kHeadGrid}, offset),
                       make({1, 2, kHeadGrid, kHeadGrid}, log_size), make({1, 2}, presence)};
  }

  std::vector<float> center;
  std::vector<float> offset;
  std::vector<float> log_size;
  std::vector<float> presence;
};

}  // namespace orvane::cortex::service::segmentation::testing
