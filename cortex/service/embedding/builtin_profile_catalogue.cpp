// Alone in its library on purpose: a program that defines service_profile_catalogue itself
// never pulls this member in.

#include "service/embedding/profile_catalogue.h"

namespace orvane::cortex::service {

ProfileCatalogue service_profile_catalogue() { return MODEL_PROFILES; }

}  // namespace orvane::cortex::service
