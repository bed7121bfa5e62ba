#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "orvane/platform/file_descriptor.h"

namespace orvane::platform {

// A copy of a file's bytes in an anonymous memory file that is sealed once written: from then
// on no one can change, grow or shrink it, not even another process of the same user that
// reaches it through /proc. It has no name in any directory, so nothing can be swapped in for
// it, and it goes away with the last descriptor, however the process ends. It is held through
// a read-only descriptor only and carries no write permission, so it cannot be opened for
// writing again either (which would stop the kernel from running it).
class SealedFile {
 public:
  // Copies the regular file at `path` (a link is followed). Nothing when it is not a regular
  // file, holds more than `max_bytes`, cannot be read to its end, or the copy cannot be made
  // and sealed. A FIFO or device is refused without waiting on it.
  static std::optional<SealedFile> copy_of(const std::filesystem::path& path, std::uint64_t max_bytes);

  // Whether `fd` is a file sealed as a copy is: no write, growth or shrinking through any
  // descriptor, and no undoing of that. Its bytes can be checked once and trusted from then on.
  static bool is_sealed(int fd);

  SealedFile(SealedFile&& other) noexcept = default;
  SealedFile& operator=(SealedFile&& other) noexcept = default;

  // The descriptor of the sealed copy, closed on exec. Read it with pread: its offset is shared
  // with every program started on it.
  int descriptor() const { return fd_.get(); }

 private:
  explicit SealedFile(FileDescriptor fd) : fd_(std::move(fd)) {}

  FileDescriptor fd_;
};

}  // namespace orvane::platform
