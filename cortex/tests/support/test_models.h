/*
 * Locates model files through an environment variable and runs a text model on one repeated token
 * id, returning the output it fetched.
 */
#pragma once

// The directory of the generated test models (fixture cortex_test_models).

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace orvane::cortex::testing {

inline std::filesystem::path test_model(const char* name) {
  const char* dir = std::getenv("ORVANE_TEST_MODELS_DIR");
  // Unset and empty are refused alike, since an empty directory would turn name into a path
  // relative to the working directory.
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ORVANE_TEST_MODELS_DIR is not set; run the tests through ctest");
  }
  return std::filesystem::path(dir) / name;
}

// Runs a text encoder with input "input_ids" [1, 77], every id `id`, fetching `output`.
inline std::vector<Ort::Value> run_text_model(Ort::Session& session, std::int64_t id,
                                              const char* output = "text_embeds") {
  std::array<std::int64_t, 77> ids{};
  ids.fill(id);
  const std::array<std::int64_t, 2> shape{1, 77};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor refers to the memory of ids without copying it, so ids has to stay alive until Run
  // returns.
  auto input = Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(),
                                                      shape.data(), shape.size());
  const char* input_names[] = {"input_ids"};
  const char* output_names[] = {output};
  return session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
}

}  // namespace orvane::cortex::testing
