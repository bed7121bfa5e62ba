#include "service/embedding/tree_removal.h"

#include "orvane/platform/file_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::embedding {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(std::errc code) { return std::make_error_code(code); }

bool means_absent(int error) { return error == ENOENT || error == ENOTDIR; }

using Descriptor = platform::FileDescriptor;

// Which directory a descriptor is, and on which mount. The mount id tells a bind mount of the
// same filesystem apart, which the device number alone does not.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> mount;

  bool same_file(const Identity& other) const {
    return device == other.device && inode == other.inode;
  }
  bool same_mount(const Identity& other) const {
    if (device != other.device) return false;
    return !mount || !other.mount || *mount == *other.mount;
  }
};

std::optional<Identity> identity_at(int dir, const char* name, int flags) {
  struct statx info {};
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_MNT_ID,
              &info) != 0) {
    return std::nullopt;
  }
  Identity identity{::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, {}};
  if ((info.stx_mask & STATX_MNT_ID) != 0) identity.mount = info.stx_mnt_id;
  return identity;
}

std::optional<Identity> identity_of(int fd) { return identity_at(fd, "", AT_EMPTY_PATH); }

// The names in the directory, "." and ".." left out. Collected before anything is removed:
// unlinking while readdir walks the same stream may skip entries.
std::error_code list_names(int dir, std::vector<std::string>& names) {
  platform::FileDescriptor copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return last_error();
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return last_error();
  (void)copy.release();  // the stream owns it now
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const auto error = errno != 0 ? last_error() : std::error_code{};
  ::closedir(stream);
  return error;
}

// One directory of the walk: the names still to remove in it, and its descriptor while it is
// among the deepest few.
struct Level {
  Descriptor dir;
  Identity identity;
  std::string name;  // in the level above
  std::vector<std::string> pending;
};

class TreeWalk {
 public:
  TreeWalk(int top_parent, Identity mount) : top_parent_(top_parent), mount_(std::move(mount)) {}

  // Enters the directory `name` of `parent`, which fstatat showed as `seen`: the descriptor
  // must be that very directory, on the tree's mount.
  std::error_code enter(int parent, const std::string& name, bool& gone) {
    gone = false;
    Descriptor dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ENOENT) gone = true;
      return errno == ENOENT ? std::error_code{} : last_error();
    }
    auto identity = identity_of(dir.get());
    if (!identity) return last_error();
    if (!identity->same_mount(mount_)) return error_of(std::errc::cross_device_link);
    Level level{std::move(dir), *identity, name, {}};
    if (auto error = list_names(level.dir.get(), level.pending)) return error;
    levels_.push_back(std::move(level));
    close_beyond_window();
    return {};
  }

  std::error_code run() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.pending.empty()) {
        if (auto error = leave()) return error;
        continue;
      }
      const std::string name = std::move(level.pending.back());
      level.pending.pop_back();
      if (auto error = remove_entry(level.dir.get(), name)) return error;
    }
    return {};
  }

 private:
  std::error_code remove_entry(int dir, const std::string& name) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? std::error_code{} : last_error();
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
      return {};
    }
    bool gone = false;
    return enter(dir, name, gone);
  }

  // The deepest level is empty: it is removed from the level above, whose descriptor is
  // opened again through ".." if it was closed, and checked to be the directory it was.
  std::error_code leave() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    int parent = top_parent_;
    if (!levels_.empty()) {
      Level& above = levels_.back();
      if (!above.dir.valid()) {
        Descriptor reopened(
            ::openat(done.dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!reopened.valid()) return last_error();
        auto identity = identity_of(reopened.get());
        if (!identity) return last_error();
        // The tree was moved while it was walked: the level above is no longer where it was.
        if (!identity->same_file(above.identity))
          return error_of(std::errc::device_or_resource_busy);
        above.dir = std::move(reopened);
        --closed_;
      }
      parent = above.dir.get();
    }
    done.dir = Descriptor();
    if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return last_error();
    }
    return {};
  }

  // Levels are closed from the top down, so the open ones are always the deepest.
  void close_beyond_window() {
    const std::size_t open = levels_.size() - closed_;
    if (open <= static_cast<std::size_t>(kRemovalOpenDirectories)) return;
    levels_[closed_].dir = Descriptor();
    ++closed_;
  }

  int top_parent_;
  Identity mount_;
  std::vector<Level> levels_;
  std::size_t closed_ = 0;  // levels_[0 .. closed_) have no descriptor
};

bool usable_last_name(const std::filesystem::path& name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  return !means_absent(errno);
}

std::error_code remove_tree_no_follow(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (!usable_last_name(name)) return error_of(std::errc::invalid_argument);
  const std::filesystem::path parent_path = path.has_parent_path() ? path.parent_path() : ".";

  Descriptor parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return means_absent(errno) ? std::error_code{} : last_error();

  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return means_absent(errno) ? std::error_code{} : last_error();
  }
  if (S_ISLNK(info.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return error_of(std::errc::not_a_directory);

  auto mount = identity_of(parent.get());
  if (!mount) return last_error();
  TreeWalk walk(parent.get(), *mount);
  bool gone = false;
  if (auto error = walk.enter(parent.get(), name.native(), gone)) return error;
  if (gone) return {};
  return walk.run();
}

}  // namespace orvane::cortex::service::embedding
