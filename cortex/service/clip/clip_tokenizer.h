#pragma once

// The tokenizer of a profile: its tokenizer definition file under the model root, parsed
// once at preparation and shared read-only by every text request.

#include "base/result.h"
#include "service/embedding/model_profiles.h"
#include "service/tokenizer/tokenizer.h"

#include <filesystem>
#include <memory>

namespace orvane::cortex::service::clip {

using SharedTokenizer = std::shared_ptr<const tokenizer::Tokenizer>;

// The file of the profile's first tokenizer asset (else its first vocab asset) under the
// model root. Read and parse failures read "failed to load tokenizer: {error}".
base::Result<SharedTokenizer> load_tokenizer(const embedding::SemanticModelProfile& profile,
                                             const std::filesystem::path& model_root);

}  // namespace orvane::cortex::service::clip
