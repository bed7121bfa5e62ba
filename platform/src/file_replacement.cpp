/*
 * Writes the new content to a hidden temporary file beside the target, syncs it and renames it
 * over the target, so opening the name finds the old content or the whole new one, never a part.
 * Both names are resolved against one directory descriptor, so they stay in the same directory
 * even if its path is renamed meanwhile. A failure after the temporary file exists removes it
 * again.
 */
#include "orvane/platform/file_replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "orvane/platform/file_descriptor.h"
#include "orvane/platform/regular_file.h"

namespace orvane::platform {
namespace {

constexpr int kNameAttempts = 16;

// A hidden name beside `name` that no one can guess ahead.
std::string temporary_name(const std::string& name) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
  return "." + name + "." + suffix;
}

bool write_and_close(FileDescriptor file, std::string_view bytes) {
  const bool written = write_all(file.get(), bytes.data(), bytes.size()) && ::fsync(file.get()) == 0;
  // close stands first so that it runs even after a failed write, and its own error counts as a
  // failure too. release keeps the destructor from closing the number a second time.
  return ::close(file.release()) == 0 && written;
}

}  // namespace

bool replace_file(const std::filesystem::path& dir, const std::string& name, std::string_view bytes) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary = temporary_name(name);
    if (temporary.empty()) return false;
    FileDescriptor file(::openat(directory.get(), temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    // Only a name already taken is retried with a fresh random one.
    if (!file.valid() && errno == EEXIST) continue;
    if (!file.valid()) return false;
    // renameat replaces the entry itself, whatever it is; the link it may have been is not
    // followed.
    if (write_and_close(std::move(file), bytes) &&
        ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) == 0) {
      return true;
    }
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return false;
  }
  return false;
}

}  // namespace orvane::platform
