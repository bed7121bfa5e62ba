#include "service/ort/ort_environment.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvane::cortex::service::ort {
namespace {

std::once_flag environment_once;
Ort::Env* environment = nullptr;
std::string environment_failure;

}  // namespace

void init_ort_environment() {
  std::call_once(environment_once, [] {
    // ONNX Runtime's own telemetry (a device id and an event store under the home folder, a
    // debug log in /tmp) records the user of a local program; it is off unless the user
    // asked for something else, and must be before the first environment exists.
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    try {
      // Deliberately leaked: the environment lives until the process ends.
      environment = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "default");
      environment->DisableTelemetryEvents();
    } catch (const std::exception& e) {
      // Callers go on either way; the failure surfaces when a session is created.
      environment_failure = e.what();
    }
  });
}

Ort::Env& ort_environment() {
  init_ort_environment();
  if (environment == nullptr) {
    throw std::runtime_error("ONNX Runtime environment is unavailable: " + environment_failure);
  }
  return *environment;
}

}  // namespace orvane::cortex::service::ort
