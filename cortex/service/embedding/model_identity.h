#pragma once

// What names a semantic model and the vectors it makes: the fields the engine's description,
// the resolved manifest and the CLIP engine's record share. A new vector must only be
// compared with vectors of the same identity.

#include <cstdint>
#include <string>

namespace orvane::cortex::service::embedding {

struct ModelIdentity {
  std::string profile_id;
  std::string model_id;  // the profile's repository id
  std::string revision;
  std::string engine_profile_id;
  std::string language;
  std::uint32_t embedding_dimension = 0;
  std::uint32_t native_embedding_dimension = 0;
  std::uint32_t image_size = 0;
  std::string embedding_transform;

  bool operator==(const ModelIdentity&) const = default;
};

}  // namespace orvane::cortex::service::embedding
