#include "service/embedding/tree_removal.h"
#include "orvane/testing/forked_child.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvane::cortex::service::embedding {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;

TEST(TreeRemoval, RemovesNestedTreeAndToleratesMissing) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "a/b/c/file", "x");
  write_file(root / "top", "y");
  fs::create_directories(root / "empty/deeper");
  EXPECT_FALSE(remove_tree_no_follow(root));
  EXPECT_FALSE(entry_exists(root));
  EXPECT_FALSE(remove_tree_no_follow(root)) << "a missing entry is no error";
  EXPECT_FALSE(remove_tree_no_follow(dir.path() / "file/below")) << "nor is a missing parent";
}

TEST(TreeRemoval, LinksAreRemovedNotFollowed) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "keep/me", "precious");
  const fs::path root = dir.path() / "root";
  write_file(root / "own", "x");
  fs::create_directory_symlink(outside, root / "dir_link");
  fs::create_symlink(outside / "keep/me", root / "file_link");
  fs::create_symlink(dir.path() / "nowhere", root / "dangling");

  EXPECT_FALSE(remove_tree_no_follow(root));
  EXPECT_FALSE(entry_exists(root));
  EXPECT_TRUE(fs::exists(outside / "keep/me"));
}

TEST(TreeRemoval, SymlinkedTopIsRemovedAsLink) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  write_file(target / "file", "x");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_FALSE(remove_tree_no_follow(link));
  EXPECT_FALSE(entry_exists(link));
  EXPECT_TRUE(fs::exists(target / "file"));
}

TEST(TreeRemoval, DanglingLinkExistsAndIsRemoved) {
  TempDir dir;
  const fs::path link = dir.path() / "link";
  fs::create_symlink(dir.path() / "nowhere", link);
  EXPECT_TRUE(entry_exists(link));
  EXPECT_FALSE(remove_tree_no_follow(link));
  EXPECT_FALSE(entry_exists(link));
}

TEST(TreeRemoval, RegularFileAtTopIsRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  write_file(file, "x");
  EXPECT_EQ(remove_tree_no_follow(file), std::make_error_code(std::errc::not_a_directory));
  EXPECT_TRUE(fs::exists(file));
}

TEST(TreeRemoval, LastNamesThatNameNoEntryOfTheParentAreRefused) {
  TempDir dir;
  write_file(dir.path() / "sub/file", "x");
  for (const fs::path& path : {fs::path(), fs::path("/"), dir.path() / "sub/.",
                               dir.path() / "sub/..", dir.path() / "sub/"}) {
    EXPECT_EQ(remove_tree_no_follow(path), std::make_error_code(std::errc::invalid_argument))
        << path;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "sub/file"));
}

// Only a missing entry is absent: one that cannot be looked at is there, and removing it fails.
TEST(TreeRemoval, AnUnsearchableParentIsAFailureNotAnAbsence) {
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  write_file(locked / "tree/file", "x");
  fs::permissions(dir.path(), fs::perms::all);  // the child may reach `locked` itself
  const std::string outcome = orvane::testing::in_child_without_access(locked, [&] {
    const bool exists = entry_exists(locked / "tree");
    const std::error_code error = remove_tree_no_follow(locked / "tree");
    return std::string(exists ? "exists" : "absent") + ", " + error.message();
  });
  EXPECT_EQ(outcome, "exists, Permission denied");
  EXPECT_TRUE(fs::exists(locked / "tree/file"));
}

// A nested chain of directories built from descriptors, as no path could name its bottom.
std::string make_chain(const fs::path& top, int depth) {
  ::mkdir(top.c_str(), 0755);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && dir >= 0; ++level) {
    if (level % 1000 == 0) {
      const int file = ::openat(dir, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (file >= 0) ::close(file);
    }
    if (::mkdirat(dir, "d", 0755) != 0) return "mkdirat failed";
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return "openat failed";
  ::close(dir);
  return {};
}

struct SmallStackRun {
  const fs::path* path;
  std::error_code error;
};

// 15,000 levels: a recursion of one frame and one descriptor per level overflows a 2 MiB
// stack and a 64-descriptor limit long before the bottom; the walk needs neither.
TEST(TreeRemoval, ADeepTreeGoesUnderASmallStackAndFewDescriptors) {
  TempDir dir;
  const fs::path top = dir.path() / "deep";
  const std::string outcome = orvane::testing::in_child([&]() -> std::string {
    // Where the child may mount, the tree lives in memory: 30,000 directory changes on a disk
    // that a parallel build keeps busy wait on its journal for a long time.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      ::mount("deep", dir.path().c_str(), "tmpfs", 0, nullptr);
    }
    if (auto failed = make_chain(top, 15000); !failed.empty()) return failed;
    const rlimit descriptors{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return "setrlimit failed";
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
    SmallStackRun run{&top, {}};
    pthread_t thread;
    const auto body = [](void* argument) -> void* {
      auto* run = static_cast<SmallStackRun*>(argument);
      run->error = remove_tree_no_follow(*run->path);
      return nullptr;
    };
    if (::pthread_create(&thread, &attributes, body, &run) != 0) return "pthread_create failed";
    ::pthread_join(thread, nullptr);
    return run.error ? run.error.message() : std::string("removed");
  });
  EXPECT_EQ(outcome, "removed");
}

// A mount inside the tree (another filesystem, or a bind mount of a directory of the same
// one, which has the same device number) is never entered: the removal fails and what the
// mount shows keeps its contents. Needs a mount namespace of its own, so root.
TEST(TreeRemoval, MountPointsInsideTheTreeAreNotEntered) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path canary = dir.path() / "canary";
  write_file(canary / "precious", "keep");
  struct Case {
    const char* name;
    const char* type;  // nullptr: a bind mount of the canary
  };
  for (const Case& c : {Case{"tmpfs", "tmpfs"}, Case{"bind mount", nullptr}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / "root";
    write_file(root / "before", "x");
    fs::create_directories(root / "a/mounted");
    const std::string outcome = orvane::testing::in_child([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: mount";
      const fs::path point = root / "a/mounted";
      if (c.type != nullptr) {
        if (::mount("canary", point.c_str(), c.type, 0, nullptr) != 0) return "skip: tmpfs";
        write_file(point / "precious", "keep");
      } else if (::mount(canary.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "skip: bind mount";
      }
      const std::error_code error = remove_tree_no_follow(root);
      return error.message() + ", " + orvane::testing::read_file(point / "precious");
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "Invalid cross-device link, keep");
    EXPECT_EQ(orvane::testing::read_file(canary / "precious"), "keep");
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
