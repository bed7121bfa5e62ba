#include "service/embedding/tree_removal.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace orvane::cortex::service::embedding
