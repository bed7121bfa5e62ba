// The model manager of the test build on temporary model roots, over gRPC.

#include "orvane/testing/temp_dir.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/raw_grpc_client.h"
#include "tests/support/test_profile_catalogue.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

namespace orvane::cortex::testing {
namespace {

namespace fs = std::filesystem;
using orvane::testing::from_hex;
using orvane::testing::raw_call;
using orvane::testing::to_hex;

// Runs the model manager's list, validate and delete calls against a separate service process and
// checks the replies and the files left on disk. Each fixture test gets its own scratch directory
// and process, started with a model root that is never created here, so a blank request root leads
// to a missing profile. The helpers expect the gRPC status to be OK even for a refused model,
// because the refusal travels inside the reply. The last test starts the shipped binary instead,
// to check its built-in profile list.
class ModelManagerE2e : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ already holds its path when the process
  // arguments are built from it, and the stub comes last because it needs the running service.
  ModelManagerE2e()
      : service_({"--model-root", (dir_ / "configured").string()}), stub_(service_.manager()) {}

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed call
  // the reply comes back without entries, so callers assert the size before they index into it.
  semantic::ListModelProfilesResponse list(const std::string& root) {
    grpc::ClientContext context;
    semantic::ListModelProfilesRequest request;
    request.set_model_root(root);
    semantic::ListModelProfilesResponse reply;
    EXPECT_TRUE(stub_->ListModelProfiles(&context, request, &reply).ok());
    return reply;
  }
  semantic::ListInstalledModelsResponse installed(const std::string& root) {
    grpc::ClientContext context;
    semantic::ListInstalledModelsRequest request;
    request.set_model_root(root);
    semantic::ListInstalledModelsResponse reply;
    EXPECT_TRUE(stub_->ListInstalledModels(&context, request, &reply).ok());
    return reply;
  }
  // The returned ok() is the verdict on the model; whether the call itself went through is checked
  // here.
  semantic::ModelManagerResponse validate(const std::string& id, const std::string& root) {
    grpc::ClientContext context;
    semantic::ValidateModelRequest request;
    request.set_profile_id(id);
    request.set_model_root(root);
    semantic::ModelManagerResponse reply;
    EXPECT_TRUE(stub_->ValidateModel(&context, request, &reply).ok());
    return reply;
  }
  semantic::ModelManagerResponse remove(const std::string& id, const std::string& root) {
    grpc::ClientContext context;
    semantic::DeleteModelRequest request;
    request.set_profile_id(id);
    request.set_model_root(root);
    semantic::ModelManagerResponse reply;
    EXPECT_TRUE(stub_->DeleteModel(&context, request, &reply).ok());
    return reply;
  }

  // Destruction runs in reverse, so the process goes before the scratch directory it works in.
  // Keep scratch_ first and service_ after dir_.
  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
  SemanticProcess service_;
  std::unique_ptr<semantic::ModelManagerService::Stub> stub_;
};

TEST_F(ModelManagerE2e, ListingsJoinEveryProfileToTheRoot) {
  // A root of nothing but spaces counts as not given: the status below names a path under the
  // configured root.
  const auto configured = list("  ");
  ASSERT_EQ(configured.profiles_size(), 1) << "the Core ML profile is never listed";
  const auto& missing = configured.profiles(0);
  EXPECT_EQ(missing.profile_id(), kTestcatProfile);
  EXPECT_FALSE(missing.installed());
  EXPECT_EQ(missing.status(),
            "missing model root directory: " + (dir_ / "configured" / kTestcatProfile).string());
  EXPECT_EQ(installed("").profiles_size(), 0);
  // A reply without profiles encodes to zero bytes, yet it must still arrive as one message, which
  // the typed helper could not tell apart from a default reply.
  auto empty =
      raw_call(service_.channel(), "/semantic.ModelManagerService/ListInstalledModels", {""});
  ASSERT_EQ(empty.messages.size(), 1u);
  EXPECT_EQ(empty.messages[0], "");

  // The root in the request takes precedence over the one the process was started with.
  install_testcat_files(dir_ / "other" / kTestcatProfile);
  const auto listed = list((dir_ / "other").string());
  ASSERT_EQ(listed.profiles_size(), 1);
  const auto& profile = listed.profiles(0);
  EXPECT_TRUE(profile.installed());
  EXPECT_EQ(profile.status(), "installed");
  EXPECT_EQ(profile.model_id(), kTestcatRepo);
  EXPECT_EQ(profile.local_root(), (dir_ / "other" / kTestcatProfile).string());
  ASSERT_EQ(profile.assets_size(), 3);
  EXPECT_EQ(profile.assets(0).role(), "text_model");
  EXPECT_EQ(profile.assets(0).sha256().size(), 64u);
  EXPECT_EQ(profile.assets(0).local_path(),
            (dir_ / "other" / kTestcatProfile / "onnx/text_model.onnx").string());
  EXPECT_EQ(profile.assets(2).role(), "tokenizer");
  // The tokenizer is listed without a digest, while the text model carries 64 hex digits.
  EXPECT_EQ(profile.assets(2).sha256(), "");
  EXPECT_EQ(installed((dir_ / "other").string()).profiles_size(), 1);
  // A root that already ends with the profile id is still joined by the listings.
  EXPECT_FALSE(list((dir_ / "other" / kTestcatProfile).string()).profiles(0).installed());
}

TEST_F(ModelManagerE2e, ValidateUsesTheRootOrJoinsTheId) {
  const fs::path root = dir_ / "m" / kTestcatProfile;
  install_testcat_files(root);
  // Both spellings must lead to the same directory: the parent has the profile id joined to it,
  // and a path already ending in the id is used as it stands.
  for (const auto& given : {(dir_ / "m").string(), root.string()}) {
    const auto reply = validate(std::string(kTestcatProfile), given);
    EXPECT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.status(), "installed");
    EXPECT_TRUE(reply.profile().installed());
    EXPECT_EQ(reply.manifest().model_root(), root.string());
    EXPECT_EQ(reply.manifest().assets_size(), 3);
  }
  // The repository name finds the profile, but the path is joined from the text of the request and
  // not from the profile id. The files installed under the profile id are therefore not found.
  const auto by_repo = validate(std::string(kTestcatRepo), (dir_ / "m").string());
  EXPECT_FALSE(by_repo.ok());
  EXPECT_EQ(by_repo.profile().profile_id(), kTestcatProfile);
  EXPECT_EQ(by_repo.error(),
            "missing model root directory: " + (dir_ / "m" / "tiny/clip:s2").string());
  EXPECT_FALSE(by_repo.has_manifest());

  // The file stays in place with a length of ten bytes, so the refusal has to come from more than
  // a test for existence.
  fs::resize_file(root / "onnx/text_model.onnx", 10);
  const auto damaged = validate(std::string(kTestcatProfile), (dir_ / "m").string());
  EXPECT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.status(), "error");
  EXPECT_EQ(damaged.profile().status(), damaged.error());

  // An empty message reaches the handler: an unknown empty id, no profile, no manifest.
  auto unknown = raw_call(service_.channel(), "/semantic.ModelManagerService/ValidateModel", {""});
  ASSERT_EQ(unknown.messages.size(), 1u);
  // 12 opens field 2 with 05 bytes, "error"; 1A opens field 3 with 1F, 31 bytes, which is the
  // message up to and including the space before the empty id. Nothing else is encoded, not even
  // the false ok.
  EXPECT_EQ(to_hex(unknown.messages[0]),
            "12 05 65 72 72 6F 72 1A 1F " + to_hex("unknown semantic model profile "));
}

TEST_F(ModelManagerE2e, DeleteRemovesThePartialDownloadThenTheRoot) {
  const fs::path root = dir_ / "m" / kTestcatProfile;
  install_testcat_files(root);
  // The partial download is a hidden sibling of the profile root, so removing the root alone would
  // leave it behind.
  install_testcat_files(dir_ / "m" / ".tiny-clip-en.download");
  const auto reply = remove(std::string(kTestcatProfile), (dir_ / "m").string());
  EXPECT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.status(), "deleted");
  // The profile is still described after the delete, with a longer status text than the reply's
  // own.
  EXPECT_FALSE(reply.profile().installed());
  EXPECT_EQ(reply.profile().status(), "model profile deleted");
  EXPECT_FALSE(reply.has_manifest());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(dir_ / "m" / ".tiny-clip-en.download"));
  EXPECT_TRUE(fs::exists(dir_ / "m"));

  const auto unknown = remove("nope", (dir_ / "m").string());
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown semantic model profile nope");
  EXPECT_FALSE(unknown.has_profile());
}

TEST_F(ModelManagerE2e, DeleteDoesNotFollowASymlinkedRoot) {
  const fs::path elsewhere = dir_ / "elsewhere";
  install_testcat_files(elsewhere);
  fs::create_directories(dir_ / "m");
  fs::create_directory_symlink(elsewhere, dir_ / "m" / kTestcatProfile);
  // Shows that the link leads to a complete model before the delete, so the delete acts on a
  // profile that counts as installed.
  ASSERT_TRUE(validate(std::string(kTestcatProfile), (dir_ / "m").string()).ok());

  const auto reply = remove(std::string(kTestcatProfile), (dir_ / "m").string());
  EXPECT_TRUE(reply.ok()) << reply.error();
  // symlink_status looks at the link itself. A plain exists would follow it and also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "m" / kTestcatProfile)));
  EXPECT_TRUE(fs::exists(elsewhere / "onnx/text_model.onnx"));
  EXPECT_TRUE(fs::exists(elsewhere / "tokenizer.json"));
}

TEST(ShippedModelManagerE2e, ListsTheBuiltInProfiles) {
  const orvane::testing::TempDir dir;
  {
    SemanticProcess service({"--model-root", dir.path().string()}, ORVANE_CORTEX_BINARY);
    grpc::ClientContext context;
    semantic::ListModelProfilesResponse reply;
    ASSERT_TRUE(service.manager()->ListModelProfiles(&context, {}, &reply).ok());
    std::vector<std::string> ids;
    for (const auto& profile : reply.profiles()) ids.push_back(profile.profile_id());
    // Comparing whole vectors fixes the count and the order as well as the ids, so a new built-in
    // profile has to be added here in its place.
    EXPECT_EQ(ids, (std::vector<std::string>{"mobileclip2-s2-en", "jina-clip-v2-int8-multilingual",
                                             "siglip2-b32-256-multilingual"}));
  }
}

}  // namespace
}  // namespace orvane::cortex::testing
