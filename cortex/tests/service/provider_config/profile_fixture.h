/*
 * Parses a new profile on each call and passes it by reference to the caller's function, so a test
 * edits its own copy and no change reaches another test. The variant with a catalogue entry
 * applies the function to that entry and leaves the rest of the profile alone.
 */
#pragma once

// A minimal valid profile document that each test case changes in one place.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace orvane::cortex::service::provider_config::testing {

inline nlohmann::json minimal_profile() {
  return nlohmann::json::parse(R"({
    "schema_version": 1, "provider_id": "acme", "display_name": "Acme", "driver": "openai_chat_compatible",
    "base_url": "https://api.acme.test/v1", "endpoint": "/chat/completions",
    "auth": {"type": "bearer", "credential_slot": "acme_key"},
    "defaults": {"model": "acme-vision"},
    "structured_output": {"mode": "response_format_json_schema"},
    "response": {},
    "limits": {"timeout_ms": 60000, "max_image_bytes": 4194304, "max_output_tokens": 1200}})");
}

inline nlohmann::json changed_profile(const std::function<void(nlohmann::json&)>& change) {
  auto profile = minimal_profile();
  change(profile);
  return profile;
}

// The profile with one catalogue entry, changed by `change`.
inline nlohmann::json profile_with_model(const std::function<void(nlohmann::json&)>& change) {
  auto profile = minimal_profile();
  nlohmann::json model = {{"slug", "acme-vision"}, {"display_name", "Acme Vision"}};
  change(model);
  // The array takes a copy of the entry, so the change has to be made before this line.
  profile["models"] = nlohmann::json::array({model});
  return profile;
}

}  // namespace orvane::cortex::service::provider_config::testing
