#include "service/ort_environment.h"

#include <mutex>

namespace orvane::cortex::service {
namespace {

std::once_flag environment_once;
Ort::Env* environment = nullptr;

}  // namespace

void init_ort_environment() {
  std::call_once(environment_once, [] {
    // Deliberately leaked: the environment lives until the process ends.
    environment = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "default");
  });
}

Ort::Env& ort_environment() {
  init_ort_environment();
  return *environment;
}

}  // namespace orvane::cortex::service
