#pragma once

// Weight files in the safetensors container: an eight-byte header length, a JSON header that
// describes every tensor, then the raw data section. Only 32-bit float tensors are accepted.

#include <orvane/nn/safetensors_tensor.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::nn {

class SafetensorsTensorMap {
 public:
  SafetensorsTensorMap() = default;
  SafetensorsTensorMap(SafetensorsTensorMap&&) noexcept = default;
  SafetensorsTensorMap& operator=(SafetensorsTensorMap&&) noexcept = default;

  // The value stored under `key`, or an empty view when the key is absent.
  std::string_view metadata(std::string_view key) const;

  // The tensor `name` with exactly `shape`; throws when it is missing, not F32, shaped
  // otherwise, or holds a different number of values.
  const SafetensorsTensor& RequireF32Tensor(std::string_view name, std::initializer_list<int64_t> shape) const;

  const std::unordered_map<std::string, SafetensorsTensor>& tensors() const { return tensors_; }
  const std::unordered_map<std::string, std::string>& metadata_map() const { return metadata_; }

  void InsertTensor(SafetensorsTensor tensor);
  void SetMetadata(std::string key, std::string value);

 private:
  std::unordered_map<std::string, SafetensorsTensor> tensors_;
  std::unordered_map<std::string, std::string> metadata_;
};

// Reads and checks the whole file. Throws std::runtime_error with a "safetensors: " text.
SafetensorsTensorMap LoadSafetensorsFile(const std::filesystem::path& path);

// The same rules over a file image already in memory (used where no file exists, such as
// the fuzz entry); `label` stands for the path in the messages.
SafetensorsTensorMap LoadSafetensorsBytes(std::string_view bytes, const std::string& label);

}  // namespace orvane::nn
