/*
 * Checks that the running test binary's path is absolute and executable, and that the directory
 * reported for it is that path's parent.
 */
#include "orvane/platform/executable_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(ExecutableDir, NamesTheFolderOfTheRunningTestBinary) {
  auto path = orvane::platform::executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_test");

  auto dir = orvane::platform::executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, path->parent_path());
  EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

}  // namespace
