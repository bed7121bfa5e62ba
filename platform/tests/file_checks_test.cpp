// The checks of named files: a regular file opened without waiting, a file replaced without
// following a link at its name, and a path that only root can change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvane/platform/file_replacement.h"
#include "orvane/platform/regular_file.h"
#include "orvane/platform/trusted_path.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/trusted_scratch_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only regular files are opened; nothing else is waited on or read, links being followed.
TEST(RegularFile, OpensOnlyRegularFilesWithoutWaiting) {
  orvane::testing::TempDir dir;
  const fs::path file = dir.write("file.txt", "content");
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(file, dir.path() / "link");
  struct Case {
    fs::path path;
    bool opens;
  };
  for (const Case& c : {Case{file, true}, Case{dir.path() / "link", true}, Case{dir.path() / "fifo", false},
                        Case{dir.path() / "zero", false}, Case{"/dev/zero", false}, Case{dir.path(), false},
                        Case{dir.path() / "absent", false}}) {
    EXPECT_EQ(open_regular_file(c.path).has_value(), c.opens) << c.path;
  }
}

TEST(RegularFile, ReadsWithinItsBoundOnly) {
  orvane::testing::TempDir dir;
  const fs::path file = dir.write("file.txt", "0123456789");
  // The bound is inclusive: the file holds ten bytes, so 10 returns all of them, while 9 gives no
  // value rather than the first nine bytes.
  EXPECT_EQ(read_regular_file(file, 10), "0123456789");
  EXPECT_EQ(read_regular_file(file, 9), std::nullopt);
  EXPECT_EQ(read_regular_file(dir.path() / "absent", 10), std::nullopt);
}

// A link planted at the name is replaced by the new file; what it pointed at stays as it was.
TEST(FileReplacement, ReplacesALinkAtTheNameRatherThanItsTarget) {
  orvane::testing::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  const fs::path precious = dir.write("precious.txt", "keep me\n");
  fs::create_symlink(precious, shared / "report.txt");
  // Writing through this link would create its missing target, which is why the test later checks
  // that "nowhere" still does not exist.
  fs::create_symlink(dir.path() / "nowhere", shared / "dangling.txt");

  EXPECT_TRUE(replace_file(shared, "report.txt", "new text\n"));
  EXPECT_TRUE(replace_file(shared, "dangling.txt", "other text\n"));
  EXPECT_EQ(Read(precious), "keep me\n");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  // symlink_status looks at the name itself; fs::status would follow a link that was still there
  // and report its target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / "report.txt")));
  EXPECT_EQ(Read(shared / "report.txt"), "new text\n");
  EXPECT_EQ(Read(shared / "dangling.txt"), "other text\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2) << "a temporary file is left";
}

TEST(FileReplacement, FailsWithoutLeavingAnythingWhereItCannotReplace) {
  orvane::testing::TempDir dir;
  // A file cannot be renamed over a directory, and the entry inside also keeps this one from being
  // removed as an empty directory.
  fs::create_directory(dir.path() / "report.txt");
  fs::create_directory(dir.path() / "report.txt" / "inside");
  EXPECT_FALSE(replace_file(dir.path(), "report.txt", "text\n"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "report.txt"));
  // The iterator does not descend, so the one entry is the report.txt directory; a leftover
  // temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(replace_file(dir.path() / "absent", "report.txt", "text\n"));
  EXPECT_FALSE(replace_file(dir.path(), "sub/report.txt", "text\n"));
}

// The scratch directory lies where only root (or this test's user, standing in for root) can
// change anything, wherever the checkout is.
class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!scratch_.valid()) {
      GTEST_SKIP() << scratch_.why_not();
    }
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir" / "runner") << "#!/bin/sh\n";
    // Modes are set explicitly because creation is subject to the umask: with 002 the directories
    // would come out as 0775, writable by the group, and the unchanged path would already be
    // refused.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "dir", fs::perms(0755));
    fs::permissions(root_ / "dir" / "runner", fs::perms(0755));
  }

  // Must stay declared before root_, whose initialiser calls scratch_.path(); members are
  // initialised in order of declaration.
  const orvane::testing::TrustedScratchDir scratch_{TRUSTED_SCRATCH_DIR};
  const fs::path root_ = scratch_.path() / "trusted-path";
};

TEST_F(TrustedPathTest, TrustsOnlyWhatNoOneElseCanChange) {
  const fs::path runner = root_ / "dir" / "runner";
  // The unchanged path has to pass first, or the refusals below could have some other cause than
  // the change each case makes.
  ASSERT_TRUE(is_trusted_path(runner, ::getuid()));
  struct Case {
    const char* name;
    fs::path path;
    fs::path changed;
    fs::perms mode;
  };
  // Each case loosens one entry on the way to the runner or the runner itself: 0757 adds the write
  // bit for others, 0775 the one for the group, and 0777 both.
  for (const Case& c : {
           Case{"directory writable by others", runner, root_ / "dir", fs::perms(0757)},
           Case{"directory writable by its group", runner, root_ / "dir", fs::perms(0775)},
           Case{"directory above writable by others", runner, root_, fs::perms(0777)},
           Case{"runner writable by its group", runner, runner, fs::perms(0775)},
           Case{"runner writable by others", runner, runner, fs::perms(0757)},
       }) {
    fs::permissions(c.changed, c.mode);
    EXPECT_FALSE(is_trusted_path(c.path, ::getuid())) << c.name;
    // Back to 0755 before the next case, so that each refusal comes from its own change alone.
    fs::permissions(c.changed, fs::perms(0755));
  }
  fs::create_symlink(root_ / "dir", root_ / "link");
  // With the modes back in order, these fail by their form or by what they lead to: a link as a
  // middle part, a directory at the end, "." and ".." parts, a missing file, a relative path and a
  // trailing slash.
  for (const fs::path& path : {root_ / "link" / "runner", root_ / "dir", root_ / "dir" / "." / "runner",
                               root_ / "dir" / ".." / "dir" / "runner", root_ / "dir" / "absent",
                               fs::path("dir/runner"), fs::path(runner.string() + "/")}) {
    EXPECT_FALSE(is_trusted_path(path, ::getuid())) << path;
  }
  EXPECT_TRUE(is_trusted_path(runner, ::getuid())) << "every change was undone";
}

TEST_F(TrustedPathTest, TrustsNoOtherOwnerThanRoot) {
  // Files made by root are owned by root, so that run must give the runner away to get a foreign
  // owner, which takes root's rights. The second call shows that naming a further user admits that
  // user only: 65533 does not match the owner 65534. Any other user already owns the runner and
  // need only leave out the second argument.
  if (::getuid() == 0) {
    const fs::path runner = root_ / "dir" / "runner";
    ASSERT_EQ(::chown(runner.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_trusted_path(runner));
    EXPECT_FALSE(is_trusted_path(runner, 65533));
  } else {
    EXPECT_FALSE(is_trusted_path(root_ / "dir" / "runner")) << "owned by this user, not by root";
  }
}

}  // namespace
}  // namespace orvane::platform
