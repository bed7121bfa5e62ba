/*
 * Tests the helpers that other tests lean on: scoped environment and working directory changes,
 * temporary directories, file writers and readers, and ErrorOf. The scope guards are checked
 * inside the scope and again after it, including nested scopes and, for the working directory, an
 * exception. TempDir and the file helpers are exercised together, since one supplies the place
 * where the others write.
 */
#include "orvane/testing/error_of.h"
#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "orvane/testing/working_directory_guard.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "ORVANE_TEST_SUPPORT_PROBE";

// Keeps an absent variable (std::nullopt) apart from one set to "", which the restore cases depend
// on.
std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

struct EnvCase {
  const char* name;
  std::optional<std::string> before;  // std::nullopt: the variable is absent
  std::optional<std::string> inside;
};

// Each case starts from `before`, applies `inside` for a scope, and must find `before` again:
// absence stays absence and an empty value stays an empty value.
TEST(ScopedEnv, RestoresThePreviousValueOrAbsence) {
  const std::vector<EnvCase> cases = {
      {"unset_then_set", std::nullopt, "inner"},  {"unset_then_unset", std::nullopt, std::nullopt},
      {"set_then_other_value", "outer", "inner"}, {"set_then_unset", "outer", std::nullopt},
      {"empty_then_unset", "", std::nullopt},     {"set_then_empty", "outer", ""},
  };
  for (const EnvCase& c : cases) {
    // Clears what the previous case restored, so a case whose `before` is std::nullopt really
    // starts with the variable absent.
    ASSERT_EQ(::unsetenv(kVariable), 0);
    if (c.before) {
      ASSERT_EQ(::setenv(kVariable, c.before->c_str(), 1), 0);
    }
    {
      const ScopedEnv scoped(kVariable, c.inside);
      EXPECT_EQ(env(kVariable), c.inside) << c.name;
    }
    // For "empty_then_unset" the variable is "", then absent inside the scope, and must be ""
    // again here, not std::nullopt.
    EXPECT_EQ(env(kVariable), c.before) << c.name;
  }
  ::unsetenv(kVariable);
}

TEST(ScopedEnv, NestedScopesUnwindInOrder) {
  ASSERT_EQ(::unsetenv(kVariable), 0);
  {
    const ScopedEnv outer(kVariable, "outer");
    {
      // This scope records "outer" as the previous value and puts it back, while the enclosing one
      // recorded absence. Ending them in the reverse order of construction therefore leads back to
      // no variable at all.
      const ScopedEnv inner(kVariable, std::nullopt);
      EXPECT_EQ(env(kVariable), std::nullopt);
    }
    EXPECT_EQ(env(kVariable), "outer");
  }
  EXPECT_EQ(env(kVariable), std::nullopt);
}

TEST(ScopedEnv, ANameTheEnvironmentRefusesThrows) {
  // setenv refuses a name containing "=", and unsetenv an empty one. The constructor throws, so no
  // destructor runs to restore anything.
  EXPECT_THROW(ScopedEnv("A=B", "x"), std::system_error);
  EXPECT_THROW(ScopedEnv("", std::nullopt), std::system_error);
  // "A=B" must not have been taken as an assignment to A.
  EXPECT_EQ(env("A"), std::nullopt);
}

TEST(TempDir, IsAFreshEmptyDirectoryPerObject) {
  const TempDir first;
  const TempDir second;
  EXPECT_NE(first.path(), second.path());
  EXPECT_TRUE(fs::is_directory(first.path()));
  EXPECT_EQ(first.path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(file_names(first.path()), std::vector<std::string>{});
}

// Nested folders, a FIFO, a socket file and a link to a file outside all go; what the link
// points to stays.
TEST(TempDir, IsRemovedWithNestedContentButNotWhatALinkPointsTo) {
  const TempDir outside;
  const fs::path kept = outside.write("kept.txt", "stays");
  fs::path removed;
  {
    const TempDir dir;
    removed = dir.path();
    EXPECT_EQ(dir.write("a/b/c.txt", "deep"), dir.path() / "a/b/c.txt");
    make_fifo(dir.path() / "a/fifo");
    make_socket_file(dir.path() / "a/b/socket");
    fs::create_symlink(kept, dir.path() / "a/link");
    fs::create_directory_symlink(outside.path(), dir.path() / "outside");
  }
  // symlink_status looks at the path itself without following a link, so even a dangling link left
  // there would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
  EXPECT_EQ(read_file(kept), "stays");
}

TEST(TestFiles, WriteAndReadBackBytesTypesAndNames) {
  const TempDir dir;
  // Five bytes with a NUL and a newline inside, to show that neither ends nor alters the content.
  const std::string bytes("a\0b\nc", 5);
  write_file(dir.path() / "sub/data.bin", bytes);
  EXPECT_EQ(read_file(dir.path() / "sub/data.bin"), bytes);
  write_file(dir.path() / "sub/data.bin", "x");  // truncates
  EXPECT_EQ(read_file(dir.path() / "sub/data.bin"), "x");
  EXPECT_EQ(read_file(dir.path() / "missing"), "");

  // 2^36 bytes are 64 GiB, which is practical only because the file is sparse.
  write_sparse_file(dir.path() / "huge", std::uint64_t{1} << 36);
  EXPECT_EQ(fs::file_size(dir.path() / "huge"), std::uint64_t{1} << 36);
  make_fifo(dir.path() / "fifo");
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  make_socket_file(dir.path() / "socket");
  EXPECT_TRUE(fs::is_socket(dir.path() / "socket"));

  // Names come sorted and only from the top level: "sub" is listed, its data.bin is not. The
  // earlier read of "missing" created nothing.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"fifo", "huge", "socket", "sub"}));
  EXPECT_EQ(file_names(dir.path() / "none"), std::vector<std::string>{});
  // The parent is a FIFO, so no file can be made below it; std::exception accepts the error of
  // whichever step notices first.
  EXPECT_THROW(write_file(dir.path() / "fifo/inside", "x"), std::exception);
}

TEST(WorkingDirectoryGuard, RestoresOnScopeEndAndOnException) {
  const fs::path before = fs::current_path();
  const TempDir dir;
  // The system reports the working directory with links resolved, so the expected path must be
  // resolved too in case the temporary directory lies behind a link.
  const fs::path inner = fs::canonical(dir.path());
  fs::create_directory(inner / "nested");
  try {
    const WorkingDirectoryGuard guard(dir.path());
    EXPECT_EQ(fs::current_path(), inner);
    {
      const WorkingDirectoryGuard nested("nested");  // relative to the guarded directory
      EXPECT_EQ(fs::current_path(), inner / "nested");
    }
    EXPECT_EQ(fs::current_path(), inner);
    throw std::runtime_error("leaving early");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroyed the guard before the handler ran, so the old directory is back by now.
  EXPECT_EQ(fs::current_path(), before);
}

TEST(WorkingDirectoryGuard, ADirectoryThatCannotBeEnteredThrowsAndChangesNothing) {
  const fs::path before = fs::current_path();
  const TempDir dir;
  // Entering the directory fails inside the constructor, so no guard exists and the working
  // directory was never changed.
  EXPECT_THROW(WorkingDirectoryGuard(dir.path() / "missing"), fs::filesystem_error);
  EXPECT_EQ(fs::current_path(), before);
}

struct ErrorCase {
  const char* name;
  // A plain function pointer suffices because the lambdas in the table capture nothing.
  void (*call)();
  std::string expected;
};

TEST(ErrorOf, GivesTheRuntimeErrorTextOrTheNoErrorMarker) {
  const std::vector<ErrorCase> cases = {
      {"runtime_error", [] { throw std::runtime_error("bad input"); }, "bad input"},
      {"derived", [] { throw std::range_error("out of range"); }, "out of range"},
      {"empty_text", [] { throw std::runtime_error(""); }, ""},
      {"returns", [] {}, "(no error)"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(ErrorOf(c.call), c.expected) << c.name;
}

TEST(ErrorOf, OtherExceptionsPassThrough) {
  // std::logic_error does not derive from std::runtime_error, so ErrorOf's handler leaves it
  // alone.
  EXPECT_THROW(ErrorOf([] { throw std::logic_error("a bug"); }), std::logic_error);
}

}  // namespace
}  // namespace orvane::testing
