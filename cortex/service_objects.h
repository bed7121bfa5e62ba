#pragma once

// The objects the gRPC services share, built once by start-up and handed to the route table.

#include "service/ai_runtime/cancellation_registry.h"
#include "service/ai_runtime/capabilities.h"
#include "service/ai_runtime/credential_vault.h"
#include "service/embedding/embedding.h"
#include "service/embedding/model_profiles.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/segmentation/segmentation_engine.h"

#include <memory>

namespace orvane::cortex {

// What the gRPC services share, each built once. The provider map, its default id and the
// capability list never change after start-up.
struct ServiceObjects {
  // The catalogue the program serves: the engine's profiles and the model manager's list.
  service::embedding::ProfileCatalogue catalogue;
  std::shared_ptr<service::embedding::SemanticEngine> engine;
  std::shared_ptr<service::ai_runtime::CredentialVault> vault;
  std::shared_ptr<service::ai_runtime::CancellationRegistry> registry;
  std::shared_ptr<const service::image_analysis::ProviderMap> providers;
  service::ai_runtime::CapabilityList capabilities;
  // Empty at start-up: models load only on request.
  std::shared_ptr<service::segmentation::SegmentationEngine> segmentation;
};

}  // namespace orvane::cortex
