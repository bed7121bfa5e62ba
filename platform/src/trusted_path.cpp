/*
 * Walks an absolute path from the root directory down and accepts it only if root or one further
 * user owns every part and neither group nor others may write to it. The parts before the last
 * must be directories and the last a regular file. The first part that fails ends the walk with
 * false.
 */
#include "orvane/platform/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>
#include <string>

#include "orvane/platform/file_descriptor.h"

namespace orvane::platform {
namespace {

bool is_trusted_entry(const struct stat& status, uid_t also_trusted) {
  return (status.st_uid == 0 || status.st_uid == also_trusted) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool is_trusted_path(const std::filesystem::path& path, uid_t also_trusted) {
  const std::string& text = path.native();
  // The walk takes no part back, so /a/../b is refused, not resolved.
  if (!path.is_absolute() || path != path.lexically_normal() || text.size() < 2 || text.back() == '/') {
    return false;
  }
  // Each part is opened from its parent's descriptor, so what is checked is what is walked.
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!current.valid() || ::fstat(current.get(), &status) != 0 || !is_trusted_entry(status, also_trusted)) {
    return false;
  }
  for (auto part = std::next(path.begin()); part != path.end(); ++part) {
    const bool last = std::next(part) == path.end();
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing; the checks below
    // then refuse it.
    FileDescriptor next(::openat(current.get(), part->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.get(), &status) != 0 || !is_trusted_entry(status, also_trusted)) {
      return false;
    }
    if (last ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
      return false;
    }
    current = std::move(next);
  }
  return true;
}

}  // namespace orvane::platform
