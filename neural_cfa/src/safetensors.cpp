#include "orvane/neural_cfa/safetensors.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvane::nn {
namespace {

static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian and is copied as is");

using Json = nlohmann::json;

constexpr uint64_t kMaxHeaderLen = 268435456;        // 256 MiB
constexpr uint64_t kMaxDataSection = 4294967296ULL;  // 4 GiB
constexpr uint64_t kMaxElementCount = (uint64_t{1} << 62) - 1;

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error("safetensors: " + text); }

// Where the file image comes from: a file on disk or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Exactly `n` bytes from `offset`, or "failed reading <what>".
  virtual void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    if (!in_) Fail("cannot open file: " + path.string());
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    in_.seekg(0, std::ios::beg);
    if (!in_ || end < 0) Fail("cannot open file: " + path.string());
    size_ = static_cast<uint64_t>(end);
  }
  uint64_t size() const override { return size_; }
  void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) override {
    in_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    in_.read(dst, static_cast<std::streamsize>(n));
    if (!in_ || static_cast<size_t>(in_.gcount()) != n) Fail(std::string("failed reading ") + what);
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) override {
    if (offset > bytes_.size() || bytes_.size() - offset < n) Fail(std::string("failed reading ") + what);
    std::memcpy(dst, bytes_.data() + offset, n);
  }

 private:
  std::string_view bytes_;
};

struct PlannedTensor {
  std::string name;
  std::vector<int64_t> shape;
  uint64_t start = 0;
  uint64_t end = 0;
};

uint64_t F32ByteSize(const std::vector<int64_t>& shape) {
  if (shape.empty()) return 0;
  uint64_t product = 1;
  for (int64_t extent : shape) {
    const auto x = static_cast<uint64_t>(extent);
    if (x == 0) {
      product = 0;
      continue;
    }
    if (std::numeric_limits<uint64_t>::max() / x < product) Fail("shape product overflow");
    product *= x;
  }
  if (product > kMaxElementCount) Fail("tensor byte size overflow");
  return product * 4;
}

PlannedTensor PlanTensor(const std::string& key, const Json& entry) {
  const std::string named = "tensor '" + key + "'";
  if (!entry.is_object()) Fail("tensor entry '" + key + "' must be an object");
  const auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) Fail(named + " missing dtype");
  const auto& dtype_text = dtype->get_ref<const std::string&>();
  if (dtype_text != "F32") Fail(named + " has unsupported dtype '" + dtype_text + "' (v1 requires F32)");

  PlannedTensor planned{key, {}, 0, 0};
  const auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) Fail(named + " missing shape array");
  for (const Json& element : *shape) {
    if (!element.is_number_integer()) Fail(named + " has non-integer shape element");
    const auto extent = element.get<int64_t>();
    if (extent < 0) Fail(named + " has negative shape element");
    planned.shape.push_back(extent);
  }

  const auto offsets = entry.find("data_offsets");
  if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
    Fail(named + " missing data_offsets [start, end]");
  if (!(*offsets)[0].is_number_integer() || !(*offsets)[1].is_number_integer())
    Fail(named + " data_offsets must be integers");
  planned.start = (*offsets)[0].get<uint64_t>();
  planned.end = (*offsets)[1].get<uint64_t>();
  if (planned.end < planned.start) Fail(named + " has inverted data_offsets");

  const uint64_t byte_size = F32ByteSize(planned.shape);
  if (planned.end - planned.start != byte_size) {
    Fail(named + " byte size " + std::to_string(planned.end - planned.start) + " does not match F32 shape product " +
         std::to_string(byte_size));
  }
  return planned;
}

SafetensorsTensorMap Load(Source& source, const std::string& label) {
  const uint64_t file_size = source.size();
  if (file_size < 8) Fail("truncated file (no header_len): " + label);

  unsigned char len_bytes[8];
  source.ReadExact(0, reinterpret_cast<char*>(len_bytes), 8, "header_len");
  uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  if (header_len == 0 || header_len > kMaxHeaderLen)
    Fail("invalid header_len=" + std::to_string(header_len) + " in " + label);
  if (file_size - 8 < header_len) Fail("truncated file (header incomplete): " + label);

  Json header;
  {
    std::string text(header_len, '\0');
    source.ReadExact(8, text.data(), text.size(), "JSON header");
    try {
      header = Json::parse(text);
    } catch (const Json::parse_error& e) {
      Fail(std::string("invalid JSON header: ") + e.what());
    }
  }
  if (!header.is_object()) Fail("header must be a JSON object");

  SafetensorsTensorMap map;
  std::vector<PlannedTensor> planned;
  uint64_t needed = 0;
  for (const auto& [key, value] : header.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) Fail("__metadata__ must be an object");
      for (const auto& [meta_key, meta_value] : value.items()) {
        if (!meta_value.is_string()) Fail("__metadata__ value for '" + meta_key + "' is not a string");
        map.SetMetadata(meta_key, meta_value.get<std::string>());
      }
      continue;
    }
    planned.push_back(PlanTensor(key, value));
    needed = std::max(needed, planned.back().end);
  }

  if (needed > kMaxDataSection) Fail("data section exceeds safety cap in " + label);
  const uint64_t data_section = file_size - 8 - header_len;
  if (data_section < needed) Fail("truncated file (tensor data incomplete): " + label);

  // Ranges may overlap or repeat; without a bound, a small file could name the same bytes
  // over and over and make the load copy far more than the file holds.
  uint64_t copied = 0;
  for (const PlannedTensor& t : planned) {
    const uint64_t bytes = t.end - t.start;
    if (bytes > data_section - copied) {
      Fail("tensors copy more bytes than the data section holds (" + std::to_string(data_section) + " bytes) in " +
           label);
    }
    copied += bytes;
  }

  std::unique_ptr<char[]> data;
  if (needed != 0) {
    data = std::make_unique_for_overwrite<char[]>(needed);
    source.ReadExact(8 + header_len, data.get(), needed, "tensor data");
  }
  for (PlannedTensor& t : planned) {
    SafetensorsTensor tensor;
    tensor.name = t.name;
    tensor.dtype = 0;
    tensor.shape = std::move(t.shape);
    tensor.data.resize((t.end - t.start) / 4);
    if (!tensor.data.empty()) std::memcpy(tensor.data.data(), data.get() + t.start, t.end - t.start);
    map.InsertTensor(std::move(tensor));
  }
  return map;
}

std::string JoinExtents(const std::vector<int64_t>& extents) {
  std::ostringstream out;
  for (size_t i = 0; i < extents.size(); ++i) out << (i ? ", " : "") << extents[i];
  return out.str();
}

}  // namespace

std::string_view SafetensorsTensorMap::metadata(std::string_view key) const {
  const auto it = metadata_.find(std::string(key));
  if (it == metadata_.end()) return {};
  return it->second;
}

const SafetensorsTensor& SafetensorsTensorMap::RequireF32Tensor(std::string_view name,
                                                                std::initializer_list<int64_t> shape) const {
  const std::string key(name);
  const auto it = tensors_.find(key);
  if (it == tensors_.end()) throw std::runtime_error("RequireF32Tensor: key not found: " + key);
  const SafetensorsTensor& tensor = it->second;
  const std::string named = "RequireF32Tensor: tensor '" + key + "'";
  if (tensor.dtype != 0) throw std::runtime_error(named + " is not F32");
  const std::vector<int64_t> expected(shape);
  if (tensor.shape != expected) {
    throw std::runtime_error(named + " shape mismatch; got [" + JoinExtents(tensor.shape) + "], expected [" +
                             JoinExtents(expected) + "]");
  }
  if (tensor.data.size() != tensor.numel())
    throw std::runtime_error(named + " data length does not match shape product");
  return tensor;
}

void SafetensorsTensorMap::InsertTensor(SafetensorsTensor tensor) {
  std::string key = tensor.name;
  tensors_.insert_or_assign(std::move(key), std::move(tensor));
}

void SafetensorsTensorMap::SetMetadata(std::string key, std::string value) {
  metadata_.insert_or_assign(std::move(key), std::move(value));
}

SafetensorsTensorMap LoadSafetensorsFile(const std::filesystem::path& path) {
  FileSource source(path);
  return Load(source, path.string());
}

SafetensorsTensorMap LoadSafetensorsBytes(std::string_view bytes, const std::string& label) {
  MemorySource source(bytes);
  return Load(source, label);
}

}  // namespace orvane::nn
