#pragma once

// Holds a secret (an API key, a token profile) in a heap buffer of fixed capacity that is
// overwritten with zeros over its whole capacity before it is freed. There is deliberately no
// stream or format support: a secret is never written to a log.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::cortex::runtime {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Takes the secret over: the bytes are copied into the buffer and `secret`'s own storage is
  // wiped and left empty.
  explicit SecretBuffer(std::string&& secret);
  explicit SecretBuffer(std::string_view secret);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // A second buffer with the same bytes.
  SecretBuffer clone() const { return SecretBuffer(view()); }

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  void wipe() noexcept;

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites `size` bytes at `data` with zeros, in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Overwrites a string's whole storage with zeros and leaves it empty.
void wipe_string(std::string& text) noexcept;

}  // namespace orvane::cortex::runtime
