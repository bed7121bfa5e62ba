// The model directory search: the first rule that yields a directory wins.

#include "model_directory.h"

#include "orvane/testing/scoped_env.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/working_directory_guard.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::neural_cfa {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WorkingDirectoryGuard;

// The environment and executable fields are filled as well, so the result shows that the option
// outranks them. The path does not exist and still comes back as given: a mistyped option is not
// silently replaced by another rule's directory.
TEST(ModelDirectory, OptionComesFirstAndIsNotChecked) {
  ModelDirSearch search{std::string("/env/models"), "/exe", ""};
  EXPECT_EQ(ResolveModelDirWith("/does/not/exist", search), fs::path("/does/not/exist"));
}

TEST(ModelDirectory, EnvironmentValueIsTakenUnchecked) {
  // With the other two locations empty, only the environment can supply the answer. A relative
  // value comes back as written; it is neither made absolute nor looked up on disk.
  ModelDirSearch search{std::string("relative/models"), "", ""};
  EXPECT_EQ(ResolveModelDirWith({}, search), fs::path("relative/models"));
}

// The optional is engaged but holds an empty string. The search must treat it like nullopt and go
// on to the executable's directory. The `models` folder there is left empty, so for this rule
// existence alone is enough.
TEST(ModelDirectory, EmptyEnvironmentValueCountsAsUnset) {
  TempDir dir;
  fs::create_directories(dir.path() / "models");
  ModelDirSearch search{std::string(""), dir.path(), ""};
  EXPECT_EQ(ResolveModelDirWith({}, search), dir.path() / "models");
}

TEST(ModelDirectory, ConfigModelsBesideTheExecutableWinsEvenWhenEmpty) {
  TempDir dir;
  fs::create_directories(dir.path() / "config" / "models");
  // The weight file goes into the lower-ranked `models` folder on purpose. If the executable rule
  // looked for weights, it would pick that folder instead of the empty `config/models`.
  dir.write("models/bayer.safetensors", "x");
  ModelDirSearch search{std::nullopt, dir.path(), ""};
  EXPECT_EQ(ResolveModelDirWith({}, search), dir.path() / "config" / "models");
}

TEST(ModelDirectory, SourceTreeFolderNeedsWeightFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  dir.write("source/xtrans.safetensors", "x");
  // The executable directory named here is never created, so that rule yields nothing and the
  // search reaches the source folder.
  ModelDirSearch search{std::nullopt, dir.path() / "exe-without-models", dir.path() / "empty"};
  {
    // An empty source folder is passed over and the search goes on to paths relative to the
    // working directory. Moving to the temporary root keeps real model folders near the starting
    // directory from being found. The inner block ends the guard before the second lookup.
    WorkingDirectoryGuard cwd(dir.path());
    EXPECT_EQ(ResolveModelDirWith({}, search), fs::path());
  }
  // The same search now points at a folder with one weight file. The X-Trans file alone is enough;
  // the Bayer file need not be there too.
  search.source_models_dir = dir.path() / "source";
  EXPECT_EQ(ResolveModelDirWith({}, search), dir.path() / "source");
}

struct WorkingDirCase {
  const char* name;
  const char* cwd;          // relative to the temporary root
  const char* weights_dir;  // relative to the temporary root; holds bayer.safetensors
  // Relative to `cwd`, not to the root: with `cwd` a/b/c/d and weights below a/b/c/src, the result
  // starts with "../src".
  const char* expected;     // the relative path returned
};

class WorkingDirectorySearch : public ::testing::TestWithParam<WorkingDirCase> {};

TEST_P(WorkingDirectorySearch, ReturnsTheFirstCandidateWithWeights) {
  TempDir dir;
  const WorkingDirCase& c = GetParam();
  // The working directory needs its own call, because in the "up" cases the weights lie outside it
  // and writing them would not create it.
  fs::create_directories(dir.path() / c.cwd);
  dir.write(fs::path(c.weights_dir) / "bayer.safetensors", "x");
  // Declared after `dir`, so it is destroyed first and the process has left the temporary tree
  // before that tree goes away.
  WorkingDirectoryGuard cwd(dir.path() / c.cwd);
  // A default search has no environment value, executable or source folder, which leaves only the
  // candidates relative to the working directory.
  EXPECT_EQ(ResolveModelDirWith({}, ModelDirSearch{}), fs::path(c.expected));
}

// Each case puts weights in one place only, so these cases fix how far the search reaches: the
// studio folder up to three levels up, the plain `src` folder up to one. They say nothing about
// the order between candidates; EarlierWorkingDirCandidateWins covers that.
INSTANTIATE_TEST_SUITE_P(
    Candidates, WorkingDirectorySearch,
    ::testing::Values(WorkingDirCase{"studio_here", "a/b/c/d", "a/b/c/d/orvane_studio/src/config/models",
                                     "orvane_studio/src/config/models"},
                      WorkingDirCase{"studio_one_up", "a/b/c/d", "a/b/c/orvane_studio/src/config/models",
                                     "../orvane_studio/src/config/models"},
                      WorkingDirCase{"studio_two_up", "a/b/c/d", "a/b/orvane_studio/src/config/models",
                                     "../../orvane_studio/src/config/models"},
                      WorkingDirCase{"studio_three_up", "a/b/c/d", "a/orvane_studio/src/config/models",
                                     "../../../orvane_studio/src/config/models"},
                      WorkingDirCase{"src_here", "a/b/c/d", "a/b/c/d/src/config/models", "src/config/models"},
                      WorkingDirCase{"src_one_up", "a/b/c/d", "a/b/c/src/config/models", "../src/config/models"}),
    [](const auto& info) { return info.param.name; });

TEST(ModelDirectory, EarlierWorkingDirCandidateWins) {
  TempDir dir;
  // Both candidates are valid from `w`. The studio folder one level up wins over `src` in the
  // working directory itself, so rank in the list decides, not nearness.
  dir.write("w/src/config/models/xtrans.safetensors", "x");
  dir.write("orvane_studio/src/config/models/bayer.safetensors", "x");
  WorkingDirectoryGuard cwd(dir.path() / "w");
  EXPECT_EQ(ResolveModelDirWith({}, ModelDirSearch{}), fs::path("../orvane_studio/src/config/models"));
}

TEST(ModelDirectory, NothingFoundIsAnEmptyPath) {
  TempDir dir;
  // The name matches a weight file, so a plain existence check would accept the folder. The
  // expected empty path shows that the entry must be a file, and that finding nothing is reported
  // by value, not by an exception.
  fs::create_directories(dir.path() / "src/config/models/bayer.safetensors");  // a directory, not a file
  WorkingDirectoryGuard cwd(dir.path());
  EXPECT_EQ(ResolveModelDirWith({}, ModelDirSearch{}), fs::path());
}

TEST(ModelDirectory, ProcessSearchReadsTheEnvironmentAndExecutable) {
  const ScopedEnv unset(kModelDirEnvVar, std::nullopt);
  // The inner variable setting ends when the lambda returns, after the search has been built. The
  // value compared below must therefore be the search's own copy, not a view into the environment.
  const ModelDirSearch search = [] {
    const ScopedEnv named(kModelDirEnvVar, "/from/env");
    return CurrentModelDirSearch();
  }();
  EXPECT_EQ(search.env_value, std::optional<std::string>("/from/env"));
  // The expected value comes from the Linux link to the running binary, so it does not depend on
  // how or from where the test was started.
  EXPECT_EQ(search.executable_dir, fs::read_symlink("/proc/self/exe").parent_path());
  // Only the outer `unset` is in force again here, so a second call must see no value. A result
  // cached by the first call would show up.
  EXPECT_FALSE(CurrentModelDirSearch().env_value.has_value());
}

}  // namespace
}  // namespace orvane::neural_cfa
