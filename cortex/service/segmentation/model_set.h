#pragma once

// A loaded model set: the five models of one directory on one device, each under its own lock
// so that different models run side by side while one model never runs twice at once, with
// the thresholds of the people and sky head and what loading each model took.

#include "base/result.h"
#include "service/segmentation/named_lock.h"
#include "service/segmentation/segmentation_error.h"
#include "service/segmentation/segmentation_models.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::segmentation {

enum class ModelRole : std::uint8_t;

// "encoder", "decoder", "head", "subject", "sky_head".
std::string_view residency_role_text(ModelRole role);

inline constexpr std::string_view kModelSetFile = "model_set.json";
inline constexpr std::string_view kHeadThresholdsFile = "people_sky_head.json";
// Both set files are a few hundred bytes; anything past this is not one of them.
inline constexpr std::size_t kSetFileLimit = 1048576;

struct HeadThresholds {
  float presence_threshold = 0.0F;     // validation.presence_best_f1_person.threshold
  float person_list_threshold = 0.0F;  // validation.person_list_best_f1_nms.threshold
};

struct ModelResidency {
  ModelRole role;
  std::string device;  // the device label at load time
  std::int64_t load_ms = 0;
};

struct ModelSet {
  std::string directory;  // exactly as the load request gave it
  std::string device_label;
  std::string backend_name;
  std::vector<ModelResidency> residency;  // in load order
  HeadThresholds head_thresholds;

  // The model locks are awaited: a request that waits for a model another request runs holds
  // no thread meanwhile.
  NamedSharedLock<std::unique_ptr<ImageEncoder>> encoder{"encoder"};
  NamedSharedLock<std::unique_ptr<PromptDecoder>> decoder{"decoder"};
  NamedSharedLock<std::unique_ptr<PeopleSkyHead>> head{"head"};
  NamedSharedLock<std::unique_ptr<SubjectModel>> subject{"subject model"};
  NamedSharedLock<std::unique_ptr<SkyHead>> sky_head{"sky head"};
};

// The model_set_version of a valid model_set.json, or why it is not valid ("schema is not 1",
// ...).
base::Expected<std::uint64_t, std::string> validate_model_set(std::string_view bytes);

// Both thresholds of people_sky_head.json in `directory`; ModelNotReady when unreadable (not
// a regular file, or more than kSetFileLimit bytes, included).
SegResult<HeadThresholds> read_head_thresholds(const std::filesystem::path& directory);

// Reads the set files of `directory` and loads the five models through `device`, in load
// order, logging each. Every failure is ModelNotReady and leaves nothing loaded.
SegResult<std::unique_ptr<ModelSet>> load_model_files(SegmentationDevice& device,
                                                      const std::string& directory);

// Equal as paths, component by component: "/m/set" and "/m/set/" name the same directory.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvane::cortex::service::segmentation
