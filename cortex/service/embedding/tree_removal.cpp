#include "service/embedding/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Empties the directory open as `dir` (the descriptor is consumed).
std::error_code remove_contents(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    const auto error = last_error();
    ::close(dir);
    return error;
  }
  // Names are collected first: unlinking while readdir walks the same stream may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::error_code error = errno != 0 ? last_error() : std::error_code{};

  for (const auto& name : names) {
    if (error) break;
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      error = last_error();
      break;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) error = last_error();
      continue;
    }
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      error = last_error();
      break;
    }
    error = remove_contents(child);
    if (!error && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      error = last_error();
    }
  }
  ::closedir(stream);
  return error;
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::error_code remove_tree_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return last_error();
  if (auto error = remove_contents(dir)) return error;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

}  // namespace orvane::cortex::service::embedding
