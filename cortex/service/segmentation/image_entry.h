#pragma once

// Everything about one encoded image: what the encoder and the people and sky head made of it
// once, and the results the tasks fill in later, each at most once. Sessions, the embedding
// cache and running requests share an entry by handle; it goes when the last one lets go.

#include "service/segmentation/head_outputs.h"
#include "service/segmentation/named_lock.h"
#include "service/segmentation/people_detection.h"
#include "service/segmentation/s3od.h"
#include "service/segmentation/segmentation_models.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace orvane::cortex::service::segmentation {

struct SkyResult;

inline constexpr std::string_view kImageEntryLock = "image entry";

// A result computed at most once per image; empty until then. Held while the model that fills
// it runs, so a second request for the same result awaits it, holding no thread.
template <typename T>
using ResultSlot = NamedSharedLock<std::shared_ptr<const T>>;

struct ImageEntry {
  ImageEntry(Tensor encoder_input, Rgb8Image analysis_image,
             std::shared_ptr<const ImageFeatures> features, HeadOutputs head_outputs,
             PeopleDetection people, std::uint32_t width, std::uint32_t height);

  const Tensor encoder_input;      // the sky head reads it again
  const Rgb8Image analysis_image;  // long edge 1024, for the subject model
  const std::shared_ptr<const ImageFeatures> features;
  const HeadOutputs head_outputs;
  const PeopleDetection people;
  const std::uint32_t width;
  const std::uint32_t height;

  // One per listed person, in list order: the subject model's result on that person's crop.
  std::deque<ResultSlot<S3odResult>> person_results;
  ResultSlot<S3odResult> subject_result{kImageEntryLock};
  ResultSlot<SkyResult> sky_result{kImageEntryLock};
};

}  // namespace orvane::cortex::service::segmentation
