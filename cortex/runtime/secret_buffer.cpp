/*
 * Secrets are copied into a heap block of their exact size, which is cleansed before it is freed.
 * Moves hand over the block and zero the source's sizes, so a single object owns it at a time.
 * Strings that carried a secret are cleansed in place.
 */
#include "runtime/secret_buffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace orvane::cortex::runtime {

SecretBuffer::SecretBuffer(std::string_view secret)
    : data_(secret.empty() ? nullptr : new char[secret.size()]),
      size_(secret.size()),
      capacity_(secret.size()) {
  if (!secret.empty()) std::memcpy(data_.get(), secret.data(), secret.size());
}

SecretBuffer::SecretBuffer(std::string&& secret) : SecretBuffer(std::string_view(secret)) {
  wipe_string(secret);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Assigning the pointer alone would free the old block with its secret still in it.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { wipe(); }

void SecretBuffer::wipe() noexcept {
  // A plain memset just before a free may be optimized away; OPENSSL_cleanse is not.
  if (data_) OPENSSL_cleanse(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void wipe_string(std::string& text) noexcept {
  // capacity() excludes the terminator; the bytes before it are all the storage can hold.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace orvane::cortex::runtime
