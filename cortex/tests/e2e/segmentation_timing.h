#pragma once

// In-process measurements beside the end-to-end segmentation run: the same models on the same
// picture, without the service, so the service's figures have a baseline from the same run.

#include "service/segmentation/prompt.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::cortex::testing {

struct StartSplit {
  double conversions_ms = 0;  // encoder input and the long-edge-1024 image
  double encoder_ms = 0;
  double head_ms = 0;
  double people_ms = 0;  // detection with its crops
};

// The picture's features from the set's encoder, and a bare ONNX Runtime session of the set's
// decoder run on them with the four inputs of a prompt.
class BareDecoder {
 public:
  BareDecoder(const std::filesystem::path& model_set, const std::vector<std::uint8_t>& pixels,
              std::uint32_t width, std::uint32_t height);
  ~BareDecoder();

  // How long each step of a session start takes for the picture, done once here.
  const StartSplit& start_split() const { return split_; }

  // One decoder run on the prompt's inputs, in milliseconds.
  double decode_ms(const service::segmentation::SegmentationPrompt& prompt);

 private:
  struct Models;
  std::unique_ptr<Models> models_;
  StartSplit split_;
};

// The medians of `a` and `b`, one call of each per round.
std::pair<double, double> interleaved_medians(int rounds, const std::function<double()>& a,
                                              const std::function<double()>& b);
double median(std::vector<double> values);

}  // namespace orvane::cortex::testing
