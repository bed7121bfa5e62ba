// Mapping registered kernel source paths to the deployed tree beside the executable.
#include <gtest/gtest.h>

#include <filesystem>

#include <utf8.h>

#include "orvane/opencl/opencl_source_paths.h"
#include "orvane/platform/executable_dir.h"
#include "orvane/testing/temp_dir.h"

namespace orvane::detail {
namespace {

namespace fs = std::filesystem;

// Checks how a kernel source path registered in the build tree is mapped to its copy beside the
// executable. A path below the source root is made relative and joined to the first deployment
// root that exists; otherwise it comes back unchanged. Most tests pass this made-up root and a
// temporary directory as the executable's folder, so they can create the deployment roots one by
// one, while one test uses the real folder of the running program.
const fs::path kRoot = "/build/src/opencl/kernels";

TEST(OpenClSourcePaths, RelativePathOnlyBelowTheSourceRoot) {
  struct Case {
    fs::path path;
    fs::path relative;
  };
  // An empty result means outside the root. Dot segments are resolved first: in
  // "edit/../../kernels/a.cl" the path leaves the root and comes back, which gives "a.cl", while
  // five steps up from a root four levels deep end at "/a.cl", outside.
  const Case cases[] = {
      {kRoot / "edit/scope/a.cl", "edit/scope/a.cl"},
      {"/build/src/opencl/kernels/./edit/../edit/scope/a.cl", "edit/scope/a.cl"},
      {"/build/src/opencl/kernels/edit/../../kernels/a.cl", "a.cl"},
      {"/build/src/opencl/kernels/../other/a.cl", ""},
      {"/build/src/opencl/kernels/../../../../../a.cl", ""},
      {"/elsewhere/a.cl", ""},
      {"relative/a.cl", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeOpenClSourcePath(c.path, kRoot), c.relative) << c.path;
  }
}

TEST(OpenClSourcePaths, ResolvesIntoTheFirstDeploymentRootThatExists) {
  const orvane::testing::TempDir exe_dir;
  const fs::path registered = kRoot / "edit/runtime/lens/opencl/shader/lens_calib.cl";

  // Neither root exists: the registered path stands.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, kRoot, exe_dir.path()), registered);

  fs::create_directories(exe_dir.path() / "Resources/opencl");
  EXPECT_EQ(ResolveOpenClSourcePath(registered, kRoot, exe_dir.path()),
            exe_dir.path() / "Resources/opencl/edit/runtime/lens/opencl/shader/lens_calib.cl");

  // "opencl" wins over "Resources/opencl", and the file itself need not exist there.
  fs::create_directories(exe_dir.path() / "opencl");
  // Both roots exist by now, so this result shows the order of preference and not just which one
  // is there.
  EXPECT_EQ(ResolveOpenClSourcePath(registered, kRoot, exe_dir.path()),
            exe_dir.path() / "opencl/edit/runtime/lens/opencl/shader/lens_calib.cl");
  EXPECT_EQ(ResolveOpenClSourcePath("/build/src/opencl/kernels/x/../a.cl", kRoot, exe_dir.path()),
            exe_dir.path() / "opencl/a.cl");

  // Paths outside the root, or with no executable directory, are left alone.
  EXPECT_EQ(ResolveOpenClSourcePath("/elsewhere/a.cl", kRoot, exe_dir.path()), "/elsewhere/a.cl");
  // The path comes back exactly as registered, with its ".." still in it, not in resolved form.
  EXPECT_EQ(ResolveOpenClSourcePath(kRoot / "../escape.cl", kRoot, exe_dir.path()),
            kRoot / "../escape.cl");
  EXPECT_EQ(ResolveOpenClSourcePath(registered, kRoot, fs::path()), registered);
}

TEST(OpenClSourcePaths, AFileInPlaceOfTheDeploymentRootDoesNotCount) {
  const orvane::testing::TempDir exe_dir;
  // The name exists but is a regular file, so the lookup has to ask for a directory, not for mere
  // existence.
  exe_dir.write("opencl", "not a directory");
  const fs::path registered = kRoot / "a.cl";
  EXPECT_EQ(ResolveOpenClSourcePath(registered, kRoot, exe_dir.path()), registered);
}

TEST(OpenClSourcePaths, ExecutableDirectoryIsTheRunningProgramsFolder) {
  const fs::path dir = GetExecutableDir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir, orvane::platform::executable_dir().value());
  EXPECT_TRUE(fs::exists(dir / "shaderforge_source_paths_test"));
  // The built-in sources resolve into the tree deployed beside the test executables.
  EXPECT_EQ(
      ResolveOpenClSourcePath(OpenClBuildSourceRoot() / "include/color/color_encoding_math.h"),
      dir / "opencl/include/color/color_encoding_math.h");
}

TEST(OpenClSourcePaths, DirectoryAndFileTestsFollowLinksAndTolerateErrors) {
  const orvane::testing::TempDir temp;
  const auto file = temp.write("a.cl", "x");
  // The link has a regular file as its target, so testing the link itself instead of its target
  // would give false below.
  fs::create_symlink(file, temp.path() / "link.cl");
  EXPECT_TRUE(IsDirectory(temp.path()));
  EXPECT_FALSE(IsRegularFile(temp.path()));
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_TRUE(IsRegularFile(temp.path() / "link.cl"));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_FALSE(IsDirectory(temp.path() / "missing"));
  EXPECT_FALSE(IsRegularFile(temp.path() / "missing"));
  // A path that goes through a regular file makes the file system report an error; the test must
  // answer false and not throw.
  EXPECT_FALSE(IsRegularFile(file / "below-a-file"));
}

TEST(OpenClSourcePaths, DiagnosticsAreUtf8OrThrow) {
  // C3 BC is the two-byte UTF-8 form of one letter and passes through unchanged.
  EXPECT_EQ(FormatPathForOpenClDiagnostics("/tmp/k\xC3\xBCrzel/a.cl"), "/tmp/k\xC3\xBCrzel/a.cl");
  // The byte FF cannot occur in UTF-8; it must raise an error and not be replaced or dropped
  // silently.
  EXPECT_THROW(FormatPathForOpenClDiagnostics("/tmp/\xFF/a.cl"), utf8::invalid_utf8);
}

}  // namespace
}  // namespace orvane::detail
