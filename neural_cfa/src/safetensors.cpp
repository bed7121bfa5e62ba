/*
 * Loads a safetensors image from disk or memory into a map of float tensors and metadata strings.
 * Both entry points wrap their input in a Source and share Load, which reads the 8-byte length,
 * has ReadSafetensorsHeader plan the tensors, checks the planned ranges against the real size, and
 * only then copies data. Errors are thrown, so a caller gets a whole map or none. RequireF32Tensor
 * is the checked lookup for afterwards, confirming type and shape before the values are used.
 */
#include "orvane/neural_cfa/safetensors.h"

#include "orvane/platform/regular_file.h"
#include "safetensors_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvane::nn {
namespace {

static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian and is copied as is");

// Both limits are tested before the buffer they govern is allocated, so a corrupt length or offset
// cannot request an enormous block.
constexpr uint64_t kMaxHeaderLen = 268435456;        // 256 MiB
constexpr uint64_t kMaxDataSection = 4294967296ULL;  // 4 GiB

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error("safetensors: " + text); }

// Where the file image comes from: a file on disk or bytes in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Exactly `n` bytes from `offset`, or "failed reading <what>".
  virtual void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) = 0;
};

// A weight file is opened without waiting and read only when the descriptor is a regular file:
// a FIFO in the model directory would otherwise hold the model cache's lock for good.
class FileSource final : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path) {
    const platform::RegularFileResult opened = platform::open_regular_file_at(AT_FDCWD, path, O_RDONLY);
    fd_ = platform::FileDescriptor(opened.fd);
    if (!fd_.valid()) Fail("cannot open file: " + path.string());
    size_ = opened.size;
  }
  uint64_t size() const override { return size_; }
  void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) override {
    while (n > 0) {
      // pread may return fewer bytes than asked, hence the loop. A return of 0 means the file
      // ended early, for instance because it shrank after its size was taken, and is a failure
      // rather than a retry.
      const ssize_t got = ::pread(fd_.get(), dst, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) Fail(std::string("failed reading ") + what);
      dst += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
  }

 private:
  platform::FileDescriptor fd_;
  uint64_t size_ = 0;
};

// Holds a view, not a copy, so the bytes must outlive the source. Load copies what it keeps, so
// they need not outlive the load itself.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  void ReadExact(uint64_t offset, char* dst, size_t n, const char* what) override {
    // The offset is tested first because the subtraction would wrap if it exceeded the size;
    // adding offset and n instead could overflow.
    if (offset > bytes_.size() || bytes_.size() - offset < n) Fail(std::string("failed reading ") + what);
    std::memcpy(dst, bytes_.data() + offset, n);
  }

 private:
  std::string_view bytes_;
};

SafetensorsTensorMap Load(Source& source, const std::string& label) {
  const uint64_t file_size = source.size();
  if (file_size < 8) Fail("truncated file (no header_len): " + label);

  unsigned char len_bytes[8];
  source.ReadExact(0, reinterpret_cast<char*>(len_bytes), 8, "header_len");
  uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the most significant byte. Bytes 10 01
  // followed by six zeros, in hex, give 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | len_bytes[i];
  if (header_len == 0 || header_len > kMaxHeaderLen)
    Fail("invalid header_len=" + std::to_string(header_len) + " in " + label);
  if (file_size - 8 < header_len) Fail("truncated file (header incomplete): " + label);

  safetensors_detail::HeaderMembers members;
  {
    // The inner scope frees the header text before the tensor data is allocated.
    std::string text(header_len, '\0');
    source.ReadExact(8, text.data(), text.size(), "JSON header");
    members = safetensors_detail::ReadSafetensorsHeader(text);
  }

  SafetensorsTensorMap map;
  uint64_t needed = 0;
  for (auto& [key, member] : members) {
    if (member.is_metadata) {
      for (auto& [meta_key, meta_value] : member.metadata) map.SetMetadata(meta_key, std::move(meta_value));
      continue;
    }
    // The highest end offset decides how much is read: ranges 0 to 16 and 16 to 40 need 40 bytes.
    // Data beyond it is ignored.
    needed = std::max(needed, member.tensor.end);
  }

  if (needed > kMaxDataSection) Fail("data section exceeds safety cap in " + label);
  const uint64_t data_section = file_size - 8 - header_len;
  if (data_section < needed) Fail("truncated file (tensor data incomplete): " + label);

  // Ranges may overlap or repeat; without a bound, a small file could name the same bytes
  // over and over and make the load copy far more than the file holds.
  uint64_t copied = 0;
  for (const auto& [key, member] : members) {
    if (member.is_metadata) continue;
    const uint64_t bytes = member.tensor.end - member.tensor.start;
    // The running total never exceeds data_section, so the subtraction cannot wrap. With a
    // 100-byte section and two tensors both naming 0 to 60, the first leaves 40 and the second is
    // refused.
    if (bytes > data_section - copied) {
      Fail("tensors copy more bytes than the data section holds (" + std::to_string(data_section) + " bytes) in " +
           label);
    }
    copied += bytes;
  }

  std::unique_ptr<char[]> data;
  if (needed != 0) {
    // The buffer is left uninitialised because ReadExact fills all of it or throws. When nothing
    // is needed the pointer stays null, and the empty check before memcpy keeps it from being
    // used.
    data = std::make_unique_for_overwrite<char[]>(needed);
    source.ReadExact(8 + header_len, data.get(), needed, "tensor data");
  }
  for (auto& [key, member] : members) {
    if (member.is_metadata) continue;
    safetensors_detail::PlannedTensor& t = member.tensor;
    SafetensorsTensor tensor;
    tensor.name = key;
    tensor.dtype = 0;
    tensor.shape = std::move(t.shape);
    // The division is exact, since the header reader has already matched the range to four bytes
    // per element. The start offset need not be a multiple of four, which memcpy tolerates.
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

// The view refers to the stored value, so it must not outlive the map or a replacement of that
// entry. An absent key and an empty value look the same.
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
  // The number of dimensions must match too: a [1, 3] tensor does not satisfy a request for [3].
  if (tensor.shape != expected) {
    throw std::runtime_error(named + " shape mismatch; got [" + JoinExtents(tensor.shape) + "], expected [" +
                             JoinExtents(expected) + "]");
  }
  // InsertTensor performs no checks, so a tensor added directly could still disagree with its own
  // shape.
  if (tensor.data.size() != tensor.numel())
    throw std::runtime_error(named + " data length does not match shape product");
  return tensor;
}

void SafetensorsTensorMap::InsertTensor(SafetensorsTensor tensor) {
  // Copied rather than moved, so the stored tensor keeps its name. A tensor already held under
  // that name is replaced.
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
