#pragma once

// The model profile catalogue this program serves. The service links the built-in table; a
// test build of the program links a catalogue of its own in its place, so the shipped
// program has no way to serve another one.

#include "service/embedding/model_profiles.h"

namespace orvane::cortex::service {

ProfileCatalogue service_profile_catalogue();

}  // namespace orvane::cortex::service
