#include "base/checked_file.h"

#include "base/startup_error.h"
#include "orvane/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::cortex::base {
namespace {

FileRefusal not_regular(std::string_view what) {
  FileRefusal refusal;
  refusal.reason = "not a regular file" + std::string(what);
  refusal.not_regular = true;
  return refusal;
}

// Why a file of this mode is not read; nothing for a regular file.
Expected<void, FileRefusal> check_mode(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return FileRefusal{EISDIR, {}};
  if (S_ISFIFO(mode)) return not_regular(" (a FIFO)");
  if (S_ISCHR(mode)) return not_regular(" (a character device)");
  if (S_ISBLK(mode)) return not_regular(" (a block device)");
  if (S_ISSOCK(mode)) return not_regular(" (a socket)");
  return not_regular("");
}

FileRefusal too_large(std::uint64_t limit) {
  return FileRefusal{0, "file is larger than " + std::to_string(limit) + " bytes"};
}

// A name that cannot be opened for reading (a socket cannot be opened at all) is described by
// what it is when that says more than the system's error; nothing is read either way.
FileRefusal open_refusal(const std::filesystem::path& path, int error) {
  FileRefusal refusal{error, {}};
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0) {
    if (auto mode = check_mode(named.st_mode); !mode) refusal = std::move(mode).error();
  }
  refusal.unopened = true;
  return refusal;
}

}  // namespace

std::string FileRefusal::text() const { return os_error != 0 ? os_error_text(os_error) : reason; }

std::string FileRefusal::plain_text() const {
  return os_error != 0 ? std::string(std::strerror(os_error)) : reason;
}

Expected<CheckedFile, FileRefusal> CheckedFile::open(const std::filesystem::path& path,
                                                     std::uint64_t limit) {
  // The descriptor's own type is what counts, whatever the name showed a moment earlier.
  const platform::RegularFileResult opened =
      platform::open_regular_file_at(AT_FDCWD, path, O_RDONLY);
  platform::FileDescriptor fd(opened.fd);
  if (!fd.valid()) {
    if (opened.type != 0) return unexpected(std::move(check_mode(opened.type)).error());
    if (opened.os_error != 0) return unexpected(open_refusal(path, opened.os_error));
    return unexpected(FileRefusal{0, opened.error});  // a refusal of the open's own says why
  }
  if (opened.size > limit) return unexpected(too_large(limit));
  return CheckedFile(std::move(fd), opened.size, limit);
}

std::filesystem::path CheckedFile::descriptor_path() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

Expected<void, FileRefusal> CheckedFile::read_pieces(
    const std::function<void(std::string_view)>& consume) {
  const bool read =
      platform::read_bounded(fd_.get(), limit_, [&consume](const char* piece, std::size_t size) {
        consume(std::string_view(piece, size));
        return true;
      });
  if (read) return {};
  if (errno == EFBIG) return too_large(limit_);
  return FileRefusal{errno, {}};
}

Expected<std::string, FileRefusal> CheckedFile::read_all() {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size_));
  auto read = read_pieces([&bytes](std::string_view piece) { bytes.append(piece); });
  if (!read) return unexpected(std::move(read).error());
  return bytes;
}

Expected<std::string, FileRefusal> read_checked_file(const std::filesystem::path& path,
                                                     std::uint64_t limit) {
  auto file = CheckedFile::open(path, limit);
  if (!file) return unexpected(std::move(file).error());
  return file->read_all();
}

}  // namespace orvane::cortex::base
