// The real program given path texts that would reach outside the tree a request names (a NUL
// that every system call cuts the text at, a trailing separator that makes the last name, a
// link, be followed), a model file that is a kernel pseudo-file, and a home and temporary
// folder of its own to show that ONNX Runtime records nothing about its user.

#include "segmentation.grpc.pb.h"
#include "tests/e2e/semantic_process.h"
#include "tests/support/test_profile_catalogue.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::cortex::testing {
namespace {

namespace ai = orvane::ai;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

std::chrono::system_clock::time_point in(std::chrono::milliseconds time) {
  return std::chrono::system_clock::now() + time;
}

// A copy of the generated segmentation model set under `dir`.
fs::path copy_model_set(const fs::path& dir) {
  const char* models = std::getenv("ORVANE_SEGMENTATION_MODELS_DIR");
  if (models == nullptr) throw std::runtime_error("run the tests through ctest");
  fs::create_directories(dir);
  for (const auto& file : fs::directory_iterator(fs::path(models) / "complete")) {
    fs::copy_file(file.path(), dir / file.path().filename());
  }
  return dir;
}

ai::LoadSegmentationModelsResponse load_models(ai::SegmentationService::Stub& stub,
                                               const std::string& directory) {
  grpc::ClientContext context;
  context.set_deadline(in(30s));
  ai::LoadSegmentationModelsRequest request;
  request.set_model_directory(directory);
  request.set_device("cpu");
  ai::LoadSegmentationModelsResponse reply;
  const grpc::Status status = stub.LoadSegmentationModels(&context, request, &reply);
  if (!status.ok()) throw std::runtime_error("LoadSegmentationModels: " + status.error_message());
  return reply;
}

class RequestPathsE2e : public ::testing::Test {
 protected:
  RequestPathsE2e() : service_({"--model-root", (dir_ / "configured").string()}) {}

  semantic::ModelManagerResponse delete_model(const std::string& root) {
    grpc::ClientContext context;
    context.set_deadline(in(10s));
    semantic::DeleteModelRequest request;
    request.set_profile_id(std::string(kTestcatProfile));
    request.set_model_root(root);
    semantic::ModelManagerResponse reply;
    EXPECT_TRUE(service_.manager()->DeleteModel(&context, request, &reply).ok());
    return reply;
  }

  orvane::testing::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
  SemanticProcess service_;
};

TEST_F(RequestPathsE2e, RootsWithANulOrATrailingSeparatorLeaveACanaryIntact) {
  const fs::path canary = dir_ / "victim";
  orvane::testing::write_file(canary / "precious", "keep");
  const fs::path links = dir_ / "m";
  const fs::path link = links / std::string(kTestcatProfile);
  fs::create_directories(links);

  struct Case {
    std::string root;
    std::string error;  // empty: the link itself is removed
  };
  const Case cases[] = {
      {canary.native() + "\0"s, "model_root must not contain a NUL byte"},
      {canary.native() + "\0/anything"s, "model_root must not contain a NUL byte"},
      {link.native() + "/", ""},
      {link.native() + "/.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    if (!fs::is_symlink(link)) fs::create_directory_symlink(canary, link);
    const auto reply = delete_model(c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(reply.status(), "deleted");
      EXPECT_FALSE(fs::is_symlink(link));
    } else {
      EXPECT_FALSE(reply.ok());
      EXPECT_EQ(reply.status(), "error");
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(orvane::testing::read_file(canary / "precious"), "keep");
  }

  grpc::ClientContext context;
  context.set_deadline(in(10s));
  semantic::ValidateModelRequest validate;
  validate.set_profile_id(std::string(kTestcatProfile));
  validate.set_model_root("/etc/passwd\0"s);
  semantic::ModelManagerResponse validated;
  ASSERT_TRUE(service_.manager()->ValidateModel(&context, validate, &validated).ok());
  EXPECT_FALSE(validated.ok());
  EXPECT_EQ(validated.error(), "model_root must not contain a NUL byte");

  auto segmentation = ai::SegmentationService::NewStub(service_.channel());
  const auto loaded = load_models(*segmentation, "/etc/shadow\0"s);
  EXPECT_NE(loaded.header().status(), ai::AI_STATUS_OK);
  EXPECT_EQ(loaded.header().error_message(), "model_directory must not contain a NUL byte");
}

// "area/lnk/.." is "other" to the kernel (lnk -> other/sub) but "area" to a collapse of the text,
// and a relative root would be the service's working directory, which no client knows: listing,
// validation and removal refuse both alike, and nothing on either side changes.
TEST_F(RequestPathsE2e, ARootWithAParentStepOrARelativeRootIsRefusedByEveryCall) {
  const std::string profile(kTestcatProfile);
  const fs::path area = dir_ / "area";
  const fs::path other = dir_ / "other";
  fs::create_directories(other / "sub");
  fs::create_directories(area);
  fs::create_directory_symlink(other / "sub", area / "lnk");
  install_testcat_files(other / profile);
  orvane::testing::write_file(area / profile / "notes", "keep");
  const fs::path cwd = service_.scratch();
  orvane::testing::write_file(cwd / "rel" / profile / "notes", "keep");
  orvane::testing::write_file(cwd / profile / "notes", "keep");

  const std::string parent_step = "model_root must not contain a \"..\" component";
  const std::string relative = "model_root must be an absolute path";
  const struct {
    std::string root;
    std::string error;
  } cases[] = {
      {area.native() + "/lnk/..", parent_step},
      {area.native() + "/lnk/../", parent_step},
      {area.native() + "/lnk/../" + profile, parent_step},
      {"rel", relative},
      {"rel/" + profile, relative},
      {".", relative},
      {"..", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    grpc::ClientContext listing;
    listing.set_deadline(in(10s));
    semantic::ListModelProfilesRequest list;
    list.set_model_root(c.root);
    semantic::ListModelProfilesResponse listed;
    ASSERT_TRUE(service_.manager()->ListModelProfiles(&listing, list, &listed).ok());
    ASSERT_EQ(listed.profiles_size(), 1);
    EXPECT_FALSE(listed.profiles(0).installed());
    EXPECT_EQ(listed.profiles(0).status(), c.error);

    grpc::ClientContext validating;
    validating.set_deadline(in(10s));
    semantic::ValidateModelRequest validate;
    validate.set_profile_id(profile);
    validate.set_model_root(c.root);
    semantic::ModelManagerResponse validated;
    ASSERT_TRUE(service_.manager()->ValidateModel(&validating, validate, &validated).ok());
    EXPECT_FALSE(validated.ok());
    EXPECT_EQ(validated.error(), c.error);

    const auto reply = delete_model(c.root);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.status(), "error");
    EXPECT_EQ(reply.error(), c.error);
  }
  for (const fs::path& notes :
       {area / profile / "notes", cwd / "rel" / profile / "notes", cwd / profile / "notes"}) {
    EXPECT_EQ(orvane::testing::read_file(notes), "keep") << notes;
  }
  // The install the kernel's reading names is still whole.
  grpc::ClientContext context;
  context.set_deadline(in(10s));
  semantic::ValidateModelRequest validate;
  validate.set_profile_id(profile);
  validate.set_model_root(other.native());
  semantic::ModelManagerResponse validated;
  ASSERT_TRUE(service_.manager()->ValidateModel(&context, validate, &validated).ok());
  EXPECT_TRUE(validated.ok()) << validated.error();
}

// A model file linked to a procfs file (regular by fstat, of size 0) is refused at once, and
// the service answers afterwards.
TEST_F(RequestPathsE2e, AModelFileThatIsAPseudoFileIsRefused) {
  const fs::path set = copy_model_set(dir_ / "set");
  const fs::path encoder = set / "point_encoder.onnx";
  fs::remove(encoder);
  fs::create_symlink("/proc/self/status", encoder);

  auto segmentation = ai::SegmentationService::NewStub(service_.channel());
  const auto started = Clock::now();
  const auto loaded = load_models(*segmentation, set.string());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_NE(loaded.header().status(), ai::AI_STATUS_OK);
  EXPECT_NE(loaded.header().error_message().find("not a file of an ordinary filesystem (procfs)"),
            std::string::npos)
      << loaded.header().error_message();

  grpc::ClientContext context;
  context.set_deadline(in(5s));
  ai::GetSegmentationStatusResponse status;
  ASSERT_TRUE(
      segmentation->GetSegmentationStatus(&context, ai::GetSegmentationStatusRequest(), &status)
          .ok());
  EXPECT_FALSE(status.loaded());
}

// ONNX Runtime's telemetry would write a device id and an event store under the home folder
// and a debug log in the temporary folder of every process that makes an environment.
TEST(OnnxRuntimeTelemetryE2e, ASemanticAndASegmentationLoadRecordNothing) {
  orvane::testing::TempDir home;
  orvane::testing::TempDir temporary;
  orvane::testing::TempDir sets;
  InstalledTestcatModel model;
  ServiceProcess service({ORVANE_TESTCAT_BINARY,
                          model.args(),
                          {{"HOME", home.path().string()},
                           {"TMPDIR", temporary.path().string()},
                           {"ORT_DISABLE_TELEMETRY", std::nullopt}}});

  grpc::ClientContext context;
  context.set_deadline(in(30s));
  semantic::EmbedTextRequest request;
  request.set_text("a red car");
  semantic::EmbeddingResponse embedded;
  ASSERT_TRUE(semantic::SemanticService::NewStub(service.channel())
                  ->EmbedText(&context, request, &embedded)
                  .ok());
  auto segmentation = ai::SegmentationService::NewStub(service.channel());
  const auto loaded = load_models(*segmentation, copy_model_set(sets.path() / "set").string());
  ASSERT_EQ(loaded.header().status(), ai::AI_STATUS_OK) << loaded.header().error_message();

  EXPECT_EQ(orvane::testing::file_names(home.path()), std::vector<std::string>{});
  EXPECT_EQ(orvane::testing::file_names(temporary.path()), std::vector<std::string>{});
  const std::string debug_log = "/tmp/mat-debug-" + std::to_string(service.child().pid()) + ".log";
  EXPECT_FALSE(fs::exists(debug_log)) << debug_log;
}

}  // namespace
}  // namespace orvane::cortex::testing
