#include "log_file.h"

#include <fcntl.h>

#include "orvane/platform/regular_file.h"

namespace orvane::diag::internal {

void LogFile::Append(const std::string& path, uint64_t generation, const std::string& line) {
  if (generation != generation_) {
    Close();
    generation_ = generation;
  }
  if (path.empty()) {
    return;
  }
  if (!fd_.valid()) {
    // Another process may append at the same time; a planted link is not followed.
    fd_ = platform::FileDescriptor(
        platform::open_regular_file_at(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW,
                                       0666)
            .fd);
    failed_ = false;
  }
  if (fd_.valid() && !failed_ && !platform::write_all(fd_.get(), line.data(), line.size())) {
    failed_ = true;
  }
}

void LogFile::Close() {
  fd_ = platform::FileDescriptor();
  failed_ = false;
}

}  // namespace orvane::diag::internal
