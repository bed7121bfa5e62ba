#pragma once

// A file that someone else named (a client, a configuration, a configured directory), opened
// once and checked on that descriptor: it may be a FIFO that never delivers, a device that
// never ends, a file far larger than expected, or be replaced by any of these while it is
// looked at. So the name is opened without waiting, the opened descriptor is what is checked
// (a regular file within a size bound), and everything afterwards goes through it, never
// through the name again.

#include "base/expected.h"
#include "orvane/platform/file_descriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::cortex::base {

// Why a named file was not read.
struct FileRefusal {
  int os_error = 0;       // the failed system call's error number; 0 when the file was refused here
  std::string reason;     // "not a regular file (a FIFO)", "file is larger than 16 bytes", ...
  bool unopened = false;  // the name itself could not be opened (else the opened file failed)
  bool not_regular = false;  // a FIFO, device, socket or other non-regular, non-directory file

  // "No such file or directory (os error 2)", or the reason.
  std::string text() const;
  // "No such file or directory", or the reason.
  std::string plain_text() const;
};

class CheckedFile {
 public:
  // Opens `path` for reading through the one checked open (platform/regular_file: without
  // waiting, links followed, nothing created) and checks the descriptor: a regular file of at
  // most `limit` bytes. Anything else is refused:
  // a directory as "Is a directory", a FIFO, device or socket as "not a regular file (a
  // FIFO)", "(a character device)", "(a block device)", "(a socket)", a larger file as
  // "file is larger than {limit} bytes".
  static Expected<CheckedFile, FileRefusal> open(const std::filesystem::path& path,
                                                 std::uint64_t limit);

  CheckedFile(CheckedFile&& other) noexcept = default;
  CheckedFile& operator=(CheckedFile&& other) noexcept = default;

  int descriptor() const { return fd_.get(); }
  // The size the descriptor had when it was checked.
  std::uint64_t size() const { return size_; }
  // A name of this very descriptor that other code can open (/proc/self/fd/N): whatever is put
  // at the original path since, it reaches the file that was checked.
  std::filesystem::path descriptor_path() const;

  // Reads from the current position to the end, handing each piece to `consume`. The file may
  // have grown since the check: more than the limit in total is refused as too large before
  // the piece that passes it is handed over, so the read always ends.
  Expected<void, FileRefusal> read_pieces(const std::function<void(std::string_view)>& consume);
  // The whole content, under the same bound.
  Expected<std::string, FileRefusal> read_all();

 private:
  CheckedFile(platform::FileDescriptor fd, std::uint64_t size, std::uint64_t limit)
      : fd_(std::move(fd)), size_(size), limit_(limit) {}

  platform::FileDescriptor fd_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
};

// The whole content of the file at `path`, opened and checked as CheckedFile::open does.
Expected<std::string, FileRefusal> read_checked_file(const std::filesystem::path& path,
                                                     std::uint64_t limit);

}  // namespace orvane::cortex::base
