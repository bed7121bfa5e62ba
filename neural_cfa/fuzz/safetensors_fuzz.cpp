// libFuzzer entry for the weight-file reader: any byte string is either a map or one of the
// reader's refusals, never a crash, a hang or an unbounded allocation.

#include "orvane/neural_cfa/safetensors.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto map =
        orvane::nn::LoadSafetensorsBytes(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz input");
    for (const auto& [name, tensor] : map.tensors()) {
      if (tensor.data.size() != tensor.numel()) __builtin_trap();
    }
  } catch (const nlohmann::json::exception&) {
    // The JSON library's own limits pass through unchanged.
  } catch (const std::runtime_error&) {
  }
  return 0;
}
