/*
 * Exercises the model manager's path helpers and its list, validate and delete calls, comparing
 * exact paths, statuses and error texts. The path tests compare strings and set up no files. The
 * others share a fixture whose configured root lies in a temporary directory; they lay out a tiny
 * model, single files or links there, make a call, then read the reply and, after deletions, the
 * disk. A failed validate or delete is reported inside the reply, as ok false with a status and an
 * error text, so the tests look there and expect no exception.
 */
#include "server/model_manager/model_manager.h"
#include "base/text_format.h"
#include "orvane/testing/forked_child.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/embedding/tree_removal.h"
#include "tests/support/tiny_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvane::cortex::server::model_manager {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using testing::install_tiny_model;
using testing::kTinyCatalogue;

// One row for model_root_for_request: the first three fields are its arguments in their order, and
// expected is the full path it must return.
struct RootCase {
  std::string configured;
  std::string profile_id;
  std::string request_root;
  std::string expected;
};

// A request root that is not blank takes the place of the configured one. The id is then appended
// unless that base already ends with it: "/m" gives "/m/tiny-en", while "/m/tiny-en/." loses its
// trailing "/." and stays "/m/tiny-en".
TEST(ModelRootForRequest, JoinsTheIdUnlessTheRootEndsWithIt) {
  // A root of nothing but blanks counts as unset, yet blanks in a real path are kept: "/m "
  // becomes "/m /tiny-en", under a directory whose name ends in a space. An id with a slash spans
  // two path components, and an empty id adds nothing, not even a slash.
  const RootCase cases[] = {
      {"/cfg", "tiny-en", "", "/cfg/tiny-en"},
      {"/cfg", "tiny-en", " \t", "/cfg/tiny-en"},
      {"/cfg/tiny-en", "tiny-en", "", "/cfg/tiny-en"},
      {"/cfg", "tiny-en", "/m", "/m/tiny-en"},
      {"/cfg", "tiny-en", "/m/tiny-en", "/m/tiny-en"},
      {"/cfg", "tiny-en", "/m/tiny-en/", "/m/tiny-en"},
      {"/cfg", "tiny-en", "/m/tiny-en/.", "/m/tiny-en"},
      {"/cfg", "tiny-en", "/m/", "/m/tiny-en"},
      {"/cfg/tiny-en/", "tiny-en", "", "/cfg/tiny-en"},
      {"/cfg", "tiny-en", "/m ", "/m /tiny-en"},
      // The configured root is the operator's: a ".." in it is left for the kernel.
      {"/cfg/lnk/..", "tiny-en", "", "/cfg/lnk/../tiny-en"},
      {"/cfg", "tiny/repo:v1", "/m", "/m/tiny/repo:v1"},
      {"/cfg", "", "/m", "/m"},
  };
  for (const auto& c : cases) {
    auto root = model_root_for_request(c.configured, c.profile_id, c.request_root);
    ASSERT_TRUE(root) << root.error();
    // Compares the native text because fs::path equality works by component and would take
    // "/m//tiny-en" for "/m/tiny-en".
    EXPECT_EQ(root->native(), c.expected)
        << c.configured << " | " << c.profile_id << " | " << c.request_root;
  }
}

// A refused root comes back as a result without a value, whose error text names the argument at
// fault and the rule it broke.
TEST(ModelRootForRequest, ANulARelativeRootOrAParentStepIsRefused) {
  using namespace std::string_literals;
  // Blanks are not trimmed before this check: " /m " begins with a space, not a slash, and so
  // counts as relative.
  const std::string relative = "model_root must be an absolute path";
  // The row "../tiny-en" is relative and holds a parent step as well. It expects the relative
  // error, which fixes the order of the two checks.
  const std::string parent_step = "model_root must not contain a \"..\" component";
  // The s suffix keeps the bytes from the NUL on. A plain literal would become a std::string that
  // ends at "/tmp/victim", an absolute path with no NUL left to refuse.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/victim\0"s, "model_root must not contain a NUL byte"},
      {"/tmp/victim\0/anything"s, "model_root must not contain a NUL byte"},
      {"rel", relative},
      {" /m ", relative},
      {".", relative},
      {"../tiny-en", relative},
      {"/m/lnk/..", parent_step},
      {"/m/lnk/../tiny-en/", parent_step},
  };
  for (const auto& [request_root, error] : cases) {
    auto root = model_root_for_request("/cfg", "tiny-en", request_root);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), error);
  }
  // The id becomes part of the path too, so a NUL in it is refused even when the request gives no
  // root and the configured one is used.
  auto id = model_root_for_request("/cfg", "tiny-en\0"s, "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "profile_id must not contain a NUL byte");
}

// The directory lies beside the root and is named with a dot, the root's last name and
// ".download". A trailing "/" or "/." has to be dropped first: fs::path gives "/m/tiny-en/" an
// empty filename, and the result would land inside the root.
TEST(PartialDownloadDir, IsASiblingNamedAfterTheRoot) {
  // Without a usable last name, "model" stands in: the bytes FF FE are not valid UTF-8, and "/"
  // has no name at all. A bare "tiny-en" has no parent, so its result is relative as well.
  const std::pair<std::string, std::string> cases[] = {
      {"/m/tiny-en", "/m/.tiny-en.download"},
      {"/m/tiny-en/", "/m/.tiny-en.download"},
      {"tiny-en", ".tiny-en.download"},
      {"/m/\xff\xfe", "/m/.model.download"},
      {"/", "/.model.download"},
      {"/m/tiny-en/.", "/m/.tiny-en.download"},
  };
  for (const auto& [root, expected] : cases) {
    EXPECT_EQ(partial_download_dir(root).native(), expected) << root;
  }
}

// Places the configured root at "models" inside the test's own temporary directory. Nothing here
// creates that root, so a test that installs nothing finds it missing.
class ModelManagerTest : public ::testing::Test {
 protected:
  fs::path configured() const { return dir_.path() / "models"; }
  // Returns a new manager on each call, so when a test calls twice, no manager object carries
  // state from the first call to the second.
  ModelManagerServer server() const {
    return ModelManagerServer(configured(), "hub", kTinyCatalogue);
  }
  // Puts an expected path into the text form in which replies carry paths.
  std::string text(const fs::path& path) const { return base::path_text(path); }

  TempDir dir_;
};

// With nothing installed, the full listing still returns the profile, with the reason in its
// status, while the listing of installed models leaves it out.
TEST_F(ModelManagerTest, ListingSkipsCoreMlProfilesAndReportsEachProfile) {
  ::semantic::ListModelProfilesRequest request;
  auto listed = server().list_model_profiles(request);
  // An ASSERT, since profiles(0) below must not be read from an empty list.
  ASSERT_EQ(listed.profiles_size(), 1);
  const auto& profile = listed.profiles(0);
  const fs::path root = configured() / "tiny-en";
  EXPECT_EQ(profile.profile_id(), "tiny-en");
  EXPECT_EQ(profile.display_name(), "Tiny English");
  EXPECT_EQ(profile.model_id(), "tiny/repo:v1");
  EXPECT_EQ(profile.revision(), testing::kTinyRevision);
  EXPECT_EQ(profile.engine_profile_id(), "mobileclip2-openclip");
  EXPECT_EQ(profile.language(), "en");
  EXPECT_EQ(profile.embedding_dimension(), 512u);
  EXPECT_EQ(profile.native_embedding_dimension(), 512u);
  EXPECT_EQ(profile.image_size(), 256u);
  EXPECT_EQ(profile.embedding_transform(), "l2_normalize");
  EXPECT_FALSE(profile.installed());
  // The status names the root with the id already joined, not the configured directory above it.
  EXPECT_EQ(profile.status(), "missing model root directory: " + text(root));
  EXPECT_EQ(profile.local_root(), text(root));
  ASSERT_EQ(profile.assets_size(), 3);
  EXPECT_EQ(profile.assets(0).role(), "text_model");
  EXPECT_EQ(profile.assets(0).repo_id(), "tiny/repo");
  EXPECT_EQ(profile.assets(0).remote_path(), "onnx/text.onnx");
  EXPECT_EQ(profile.assets(0).local_path(), text(root / "onnx/text.onnx"));
  EXPECT_EQ(profile.assets(0).size_bytes(), 11u);
  EXPECT_EQ(profile.assets(0).sha256(), testing::kHelloDigest);
  EXPECT_EQ(profile.assets(2).role(), "tokenizer_config");
  EXPECT_EQ(profile.assets(2).sha256(), "");

  ::semantic::ListInstalledModelsRequest installed_request;
  auto installed = server().list_installed_models(installed_request);
  EXPECT_EQ(installed.profiles_size(), 0);
  // Zero serialized bytes is stricter than an empty list: no other field of the reply may be set
  // either.
  EXPECT_EQ(installed.ByteSizeLong(), 0u);
}

// Listings append the id even to a root that already ends with it, unlike model_root_for_request.
// A request root of "other/tiny-en" is therefore searched at "other/tiny-en/tiny-en".
TEST_F(ModelManagerTest, ListingsUseTheRequestRootAndAlwaysJoin) {
  const fs::path other = dir_.path() / "other" / "tiny-en";
  // The model lies one level below the request root. Were the join skipped, the listing would look
  // in the outer directory, which holds only the inner one, and report the profile as not
  // installed.
  install_tiny_model(other / "tiny-en");

  ::semantic::ListModelProfilesRequest request;
  request.set_model_root(other.native());
  auto listed = server().list_model_profiles(request);
  ASSERT_EQ(listed.profiles_size(), 1);
  EXPECT_TRUE(listed.profiles(0).installed());
  EXPECT_EQ(listed.profiles(0).status(), "installed");
  EXPECT_EQ(listed.profiles(0).local_root(), text(other / "tiny-en"));

  ::semantic::ListInstalledModelsRequest installed_request;
  installed_request.set_model_root(other.native());
  auto installed = server().list_installed_models(installed_request);
  ASSERT_EQ(installed.profiles_size(), 1);
  EXPECT_EQ(installed.profiles(0).profile_id(), "tiny-en");
}

// The same request is sent twice, before and after one file is changed. An intact root yields the
// manifest; a faulty one yields the profile with the fault and no manifest.
TEST_F(ModelManagerTest, ValidateReportsManifestOrFirstFault) {
  install_tiny_model(configured() / "tiny-en");
  ::semantic::ValidateModelRequest request;
  request.set_profile_id("tiny-en");
  auto ok = server().validate_model(request);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.status(), "installed");
  EXPECT_EQ(ok.error(), "");
  ASSERT_TRUE(ok.has_profile());
  EXPECT_TRUE(ok.profile().installed());
  EXPECT_EQ(ok.profile().status(), "installed");
  ASSERT_TRUE(ok.has_manifest());
  EXPECT_EQ(ok.manifest().profile_id(), "tiny-en");
  EXPECT_EQ(ok.manifest().model_id(), "tiny/repo:v1");
  EXPECT_EQ(ok.manifest().model_root(), text(configured() / "tiny-en"));
  ASSERT_EQ(ok.manifest().assets_size(), 3);
  EXPECT_EQ(ok.manifest().assets(1).local_path(), text(configured() / "tiny-en/onnx/vision.onnx"));

  // Two bytes where four are expected, so the size alone reveals the change, and the error gives
  // both numbers and the path.
  write_file(configured() / "tiny-en/config.json", "{}");
  auto bad = server().validate_model(request);
  const std::string fault = "config.json size mismatch: expected 4 bytes, got 2 bytes at " +
                            text(configured() / "tiny-en/config.json");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status(), "error");
  EXPECT_EQ(bad.error(), fault);
  ASSERT_TRUE(bad.has_profile());
  EXPECT_FALSE(bad.profile().installed());
  // The fault appears both as the reply's error and as the profile's status, and the two texts
  // must be identical.
  EXPECT_EQ(bad.profile().status(), fault);
  EXPECT_FALSE(bad.has_manifest());
}

// A model id finds the profile as well as a profile id does. The directory is joined from the id
// as the request wrote it, giving "m/tiny/repo:v1", but the reply names the profile "tiny-en".
TEST_F(ModelManagerTest, ValidateByModelIdJoinsThatIdAndAnswersTheProfileId) {
  install_tiny_model(dir_.path() / "m/tiny/repo:v1");
  ::semantic::ValidateModelRequest request;
  request.set_profile_id("tiny/repo:v1");
  request.set_model_root((dir_.path() / "m").native());
  auto reply = server().validate_model(request);
  EXPECT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.profile().profile_id(), "tiny-en");
  EXPECT_EQ(reply.profile().local_root(), text(dir_.path() / "m/tiny/repo:v1"));
}

// The lookup is exact: an empty id, another letter case and a leading blank all miss. The error
// repeats the id unchanged, so for the empty one it ends in a space, and there is no profile to
// attach.
TEST_F(ModelManagerTest, ValidateUnknownProfileHasNoProfile) {
  // Each literal is made a std::string here because the error text below is built with +, which
  // cannot join two character pointers.
  for (const std::string id : {"", "TINY-EN", " tiny-en"}) {
    ::semantic::ValidateModelRequest request;
    request.set_profile_id(id);
    auto reply = server().validate_model(request);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.status(), "error");
    EXPECT_EQ(reply.error(), "unknown semantic model profile " + id);
    EXPECT_FALSE(reply.has_profile());
    EXPECT_FALSE(reply.has_manifest());
  }
}

// Intact assets are not enough: a manifest file lying in the root must also agree with the
// profile.
TEST_F(ModelManagerTest, ValidateChecksTheManifestFile) {
  const fs::path root = configured() / "tiny-en";
  install_tiny_model(root);
  // The JSON is well formed, so it is the comparison that fails and not the parsing: its
  // profile_id is "other" where the request names "tiny-en".
  write_file(
      root / "orvane_model_manifest.json",
      R"({"profile_id":"other","model_id":"tiny/repo:v1","revision":"r","engine_profile_id":"e",)"
      R"("language":"en","embedding_dimension":512,"native_embedding_dimension":512,)"
      R"("image_size":256,"embedding_transform":"l2_normalize","model_root":"x","assets":[]})");
  ::semantic::ValidateModelRequest request;
  request.set_profile_id("tiny-en");
  auto reply = server().validate_model(request);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "resolved model manifest mismatch for " + text(root / "orvane_model_manifest.json"));
}

// The root and the partial download beside it both go, while another entry in the same directory
// stays.
TEST_F(ModelManagerTest, DeleteRemovesPartialThenRoot) {
  const fs::path root = configured() / "tiny-en";
  install_tiny_model(root);
  write_file(configured() / ".tiny-en.download/part", "x");
  write_file(configured() / "unrelated", "keep");

  ::semantic::DeleteModelRequest request;
  request.set_profile_id("tiny-en");
  auto reply = server().delete_model(request);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(reply.status(), "deleted");
  EXPECT_EQ(reply.error(), "");
  ASSERT_TRUE(reply.has_profile());
  // The reply to a deletion still carries the profile, now not installed and with its own status
  // text, and local_root names the directory that was removed.
  EXPECT_FALSE(reply.profile().installed());
  EXPECT_EQ(reply.profile().status(), "model profile deleted");
  EXPECT_EQ(reply.profile().local_root(), text(root));
  EXPECT_FALSE(reply.has_manifest());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(configured() / ".tiny-en.download"));
  EXPECT_TRUE(fs::exists(configured() / "unrelated"));

  // Nothing left to remove is still a deletion.
  auto again = server().delete_model(request);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.status(), "deleted");
}

// Deletion takes a root that already ends with the id as it is, which the listings do not. Had the
// id been appended, "m/tiny-en/tiny-en" would be missing and the call would still answer ok, so
// only the look at the disk tells the two apart.
TEST_F(ModelManagerTest, DeleteUsesARootThatEndsWithTheId) {
  const fs::path root = dir_.path() / "m/tiny-en";
  install_tiny_model(root);
  ::semantic::DeleteModelRequest request;
  request.set_profile_id("tiny-en");
  request.set_model_root(root.native());
  EXPECT_TRUE(server().delete_model(request).ok());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(dir_.path() / "m"));
}

// The id has to be known before anything is removed. A complete model lies just where "nope" would
// lead under the configured root, and it must survive.
TEST_F(ModelManagerTest, DeleteUnknownProfileRemovesNothing) {
  install_tiny_model(configured() / "nope");
  ::semantic::DeleteModelRequest request;
  request.set_profile_id("nope");
  auto reply = server().delete_model(request);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.status(), "error");
  EXPECT_EQ(reply.error(), "unknown semantic model profile nope");
  EXPECT_FALSE(reply.has_profile());
  EXPECT_TRUE(fs::exists(configured() / "nope/config.json"));
}

// The partial download is removed before the root, and a failure there ends the deletion, so the
// installed model is left in place.
TEST_F(ModelManagerTest, FailedPartialRemovalLeavesTheRoot) {
  const fs::path root = configured() / "tiny-en";
  install_tiny_model(root);
  const fs::path partial = configured() / ".tiny-en.download";
  // A regular file under the partial directory's name makes its removal fail without any change of
  // permissions.
  write_file(partial, "not a directory");
  ::semantic::DeleteModelRequest request;
  request.set_profile_id("tiny-en");
  auto reply = server().delete_model(request);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.status(), "error");
  EXPECT_EQ(reply.error(), "failed to remove " + text(partial));
  ASSERT_TRUE(reply.has_profile());
  // Not installed, although the root was left in place: after a failed deletion the profile
  // carries the error as its status.
  EXPECT_FALSE(reply.profile().installed());
  EXPECT_EQ(reply.profile().status(), reply.error());
  EXPECT_TRUE(fs::exists(root / "config.json"));
}

// Both names that a deletion removes are links here. The links themselves must go; following them
// would empty directories outside the configured root.
TEST_F(ModelManagerTest, DeleteDoesNotFollowLinks) {
  const fs::path real = dir_.path() / "real";
  install_tiny_model(real);
  const fs::path real_partial = dir_.path() / "real_partial";
  write_file(real_partial / "part", "x");
  // The parent has to exist first, as creating a link does not create the directory it goes in.
  fs::create_directories(configured());
  fs::create_directory_symlink(real, configured() / "tiny-en");
  fs::create_directory_symlink(real_partial, configured() / ".tiny-en.download");

  ::semantic::DeleteModelRequest request;
  request.set_profile_id("tiny-en");
  auto reply = server().delete_model(request);
  EXPECT_TRUE(reply.ok()) << reply.error();
  // fs::exists would follow a link and answer false for one left dangling, so these two checks ask
  // about the entry itself.
  EXPECT_FALSE(service::embedding::entry_exists(configured() / "tiny-en"));
  EXPECT_FALSE(service::embedding::entry_exists(configured() / ".tiny-en.download"));
  EXPECT_TRUE(fs::exists(real / "onnx/vision.onnx"));
  EXPECT_TRUE(fs::exists(real_partial / "part"));
}

// A request's root is a path text: a NUL in it would cut the name at "/tmp/victim", and a
// trailing "/" or "/." would make the last name, a link, be followed. Neither removes or
// reads anything outside the tree the request names.
TEST_F(ModelManagerTest, HostileRootTextsLeaveACanaryIntact) {
  using namespace std::string_literals;
  const fs::path canary = dir_.path() / "victim";
  install_tiny_model(canary);
  const fs::path links = dir_.path() / "m";
  fs::create_directories(links);
  fs::create_directory_symlink(canary, links / "tiny-en");

  struct Case {
    std::string root;
    std::string error;  // empty: the link is removed, the reply is "deleted"
  };
  const Case cases[] = {
      {canary.native() + "\0"s, "model_root must not contain a NUL byte"},
      {canary.native() + "\0/anything"s, "model_root must not contain a NUL byte"},
      {(links / "tiny-en").native() + "/", ""},
      {(links / "tiny-en").native() + "/.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // A row that succeeds removes the link, so the row after it needs the link put back.
    // is_symlink looks at the entry without following it.
    if (!fs::is_symlink(links / "tiny-en")) fs::create_directory_symlink(canary, links / "tiny-en");
    ::semantic::DeleteModelRequest request;
    request.set_profile_id("tiny-en");
    request.set_model_root(c.root);
    auto reply = server().delete_model(request);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error();
      EXPECT_FALSE(fs::is_symlink(links / "tiny-en"));
    } else {
      EXPECT_FALSE(reply.ok());
      EXPECT_EQ(reply.status(), "error");
      EXPECT_EQ(reply.error(), c.error);
    }
    // Checked after refused and successful rows alike, since the files behind the link must
    // outlive both outcomes.
    EXPECT_TRUE(fs::exists(canary / "config.json"));
    EXPECT_TRUE(fs::exists(canary / "onnx/vision.onnx"));
  }

  ::semantic::ValidateModelRequest validate;
  validate.set_profile_id("tiny-en");
  // Even with the id joined behind it, this text would end at the NUL for the kernel, and the
  // complete model in the canary would be read as the requested one.
  validate.set_model_root(canary.native() + "\0"s);
  auto refused = server().validate_model(validate);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "model_root must not contain a NUL byte");
  EXPECT_FALSE(refused.has_manifest());

  ::semantic::ListModelProfilesRequest listing;
  listing.set_model_root(canary.native() + "\0"s);
  auto listed = server().list_model_profiles(listing);
  // The listing itself still answers with its one profile; the refusal shows up as that profile's
  // status.
  ASSERT_EQ(listed.profiles_size(), 1);
  EXPECT_FALSE(listed.profiles(0).installed());
  EXPECT_EQ(listed.profiles(0).status(), "model_root must not contain a NUL byte");
}

// Only a missing entry counts as absent: a root whose parent cannot be searched is a failed
// removal, not a deletion.
TEST_F(ModelManagerTest, AnUnreadableParentIsAFailedRemoval) {
  const fs::path locked = dir_.path() / "locked";
  install_tiny_model(locked / "tiny-en");
  // The lambda hands its outcome back as a string and the checks stand outside it, because a gtest
  // failure recorded in a forked child does not reach the parent's results.
  const std::string outcome = orvane::testing::in_child_without_access(locked, [&] {
    ::semantic::DeleteModelRequest request;
    request.set_profile_id("tiny-en");
    request.set_model_root(locked.native());
    auto reply = server().delete_model(request);
    return reply.ok() ? std::string("deleted") : reply.error();
  });
  // The error names a partial directory that this test did not create. It is tried first, and
  // without access its absence cannot be established, so the deletion stops there and does not go
  // on to the root.
  EXPECT_EQ(outcome, "failed to remove " + text(locked / ".tiny-en.download"));
  EXPECT_TRUE(fs::exists(locked / "tiny-en/config.json"));
}

}  // namespace
}  // namespace orvane::cortex::server::model_manager
