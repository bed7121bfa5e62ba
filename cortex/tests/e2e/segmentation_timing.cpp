/*
 * Times the steps of a segmentation session start and single decoder runs directly in the calling
 * process. Constructing the decoder object runs encoder, head and people detection once on the
 * picture, and keeps only the image features and a decoder session. Later decode calls reuse both,
 * so their times hold no encoding or model loading. The median helpers then reduce repeated
 * timings of two callables to one figure each.
 */
#include "tests/e2e/segmentation_timing.h"

#include "bench/segmentation/bare_decoder_run.h"
#include "runtime/quiet_memory_release.h"
#include "service/ort/ort_environment.h"
#include "service/segmentation/error_chain.h"
#include "service/segmentation/long_edge_resize.h"
#include "service/segmentation/model_sessions.h"
#include "service/segmentation/ort_backend.h"
#include "service/segmentation/people_detection.h"
#include "service/segmentation/sam2.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace orvane::cortex::testing {
namespace {

namespace seg = service::segmentation;
using Clock = std::chrono::steady_clock;

// The service sets its heap up so before its threads start; the bare run here gets the same
// heap, so both sides reuse their output blocks instead of faulting fresh ones in per run.
const bool kServiceHeap = [] {
  runtime::set_up_service_heap();
  return true;
}();

double ms_since(Clock::time_point start) {
  // Keeps the fraction: 1,500 microseconds come back as 1.5.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename T>
T checked(base::Result<T> result) {
  // A failed step throws with its whole error chain, so no timing is returned for work that did
  // not complete.
  if (!result) throw std::runtime_error(seg::error_chain(result.error()));
  return std::move(*result);
}

}  // namespace

struct BareDecoder::Models {
  std::shared_ptr<const seg::ImageFeatures> features;
  std::optional<Ort::Session> decoder;
};

BareDecoder::BareDecoder(const std::filesystem::path& model_set,
                         const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                         std::uint32_t height)
    : models_(std::make_unique<Models>()) {
  const seg::SegmentationDeviceChoice cpu{seg::SegmentationDeviceChoice::Kind::Cpu, 0};
  seg::OrtSegmentationDevice device(cpu);
  auto encoder = checked(device.load_encoder(model_set));
  auto head = checked(device.load_people_sky_head(model_set));

  // Encoder and head are already loaded here, so the split covers only the work on the picture.
  // The clock restarts before each step.
  auto started = Clock::now();
  auto input = checked(seg::preprocess_sam2_image(pixels, width, height));
  (void)checked(seg::resize_to_long_edge_1024(pixels, width, height));
  split_.conversions_ms = ms_since(started);
  started = Clock::now();
  models_->features = checked(encoder->encode(input));
  split_.encoder_ms = ms_since(started);
  started = Clock::now();
  auto outputs = checked(head->run(*models_->features));
  split_.head_ms = ms_since(started);
  started = Clock::now();
  (void)checked(seg::detect_people(0.5F, 0.25F, outputs, pixels, width, height));
  split_.people_ms = ms_since(started);

  models_->decoder.emplace(checked(seg::load_segmentation_session(
      model_set, seg::model_description(seg::ModelRole::Decoder), cpu)));
}

// Defined where Models is complete, which the unique_ptr needs to delete it.
BareDecoder::~BareDecoder() = default;

double BareDecoder::decode_ms(const seg::SegmentationPrompt& prompt) {
  const auto inputs = checked(seg::build_decoder_inputs(prompt));
  const seg::OrtImageFeatures* features = checked(seg::ort_features(*models_->features));
  // Input building and the feature lookup stay outside the clock. The outputs are freed after the
  // elapsed time is read, so their release is not counted either.
  const auto started = Clock::now();
  auto outputs = bench::bare_decoder_run(*models_->decoder, *features, inputs);
  return ms_since(started);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Needs at least one value. An even count gives the upper middle one: 4, 1, 3, 2 sorts to 1, 2,
  // 3, 4 and index 2 yields 3.
  return values[values.size() / 2];
}

std::pair<double, double> interleaved_medians(int rounds, const std::function<double()>& a,
                                              const std::function<double()>& b) {
  std::vector<double> as;
  std::vector<double> bs;
  // Alternating the two spreads a slow spell of the machine over both sides. At least one round is
  // needed, since the median reads an element.
  for (int i = 0; i < rounds; ++i) {
    as.push_back(a());
    bs.push_back(b());
  }
  return {median(std::move(as)), median(std::move(bs))};
}

}  // namespace orvane::cortex::testing
