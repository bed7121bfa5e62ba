#include "service/ort/ort_session.h"
#include "base/file_digest.h"
#include "orvane/testing/forked_child.h"
#include "orvane/testing/temp_dir.h"
#include "orvane/testing/test_files.h"
#include "service/ort/checked_model.h"
#include "service/ort/ort_environment.h"
#include "tests/support/test_models.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane::cortex::service::ort {
namespace {

using testing::run_text_model;
using testing::test_model;

TEST(OrtSession, OpensAndRunsOnTheCpuForEveryDeviceThatFallsBack) {
  // No DirectML here: ONNX Runtime refuses the provider and the session runs on the CPU.
  for (const char* text : {"cpu", "auto", "directml", "directml:7"}) {
    SCOPED_TRACE(text);
    auto device = parse_ort_device(text);
    ASSERT_TRUE(device.ok());
    auto session = create_ort_session(test_model("mobileclip2_text.onnx"), *device);
    ASSERT_TRUE(session.ok()) << session.error().message;
    EXPECT_EQ(session->GetInputCount(), 1u);
    auto outputs = run_text_model(*session, 1);
    EXPECT_EQ(outputs.at(0).GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 512}));
  }
}

TEST(OrtSession, EveryGeneratedModelOpens) {
  // The fixture's malformed variants break the engine's rules, not ONNX Runtime's.
  int opened = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test_model(""))) {
    if (entry.path().extension() != ".onnx" || entry.path().filename() == "not_a_model.onnx") {
      continue;
    }
    SCOPED_TRACE(entry.path());
    auto session = create_ort_session(entry.path(), OrtDevice::cpu());
    EXPECT_TRUE(session.ok()) << session.error().message;
    ++opened;
  }
  EXPECT_GE(opened, 20);
}

TEST(OrtSession, CoreMlIsRefusedBeforeTheFileIsLookedAt) {
  for (const auto mode : {CoreMlMode::All, CoreMlMode::CpuAndGpu, CoreMlMode::CpuOnly}) {
    for (const char* name : {"mobileclip2_text.onnx", "no_such_model.onnx"}) {
      auto session = create_ort_session(test_model(name), OrtDevice::coreml(mode));
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message,
                "device requests Core ML, but Core ML is only supported on macOS for the ORT "
                "backend");
    }
  }
}

TEST(OrtSession, MissingFileNamesThePathTwice) {
  const auto path = test_model("no_such_model.onnx");
  auto session = create_ort_session(path, OrtDevice::cpu());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message, "failed to load ONNX model " + path.string() + ": File at `" +
                                         path.string() + "` does not exist");
}

TEST(OrtSession, UnloadableFilesCarryOnnxRuntimesMessage) {
  // A corrupt file and a directory both exist, so ONNX Runtime itself refuses them.
  for (const auto& path : {test_model("not_a_model.onnx"), test_model("")}) {
    SCOPED_TRACE(path);
    auto session = create_ort_session(path, OrtDevice::automatic());
    ASSERT_FALSE(session.ok());
    const std::string prefix = "failed to load ONNX model " + path.string() + ": ";
    const std::string& message = session.error().message;
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size());
    EXPECT_EQ(message.find("does not exist"), std::string::npos);
  }
}

TEST(OrtSession, NamesThatAreNoRegularFileOfAnOrdinaryFilesystemAreRefusedAtOnce) {
  orvane::testing::TempDir dir;
  const auto path = dir.path() / "model.onnx";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"not a regular file (a FIFO)", [&] { orvane::testing::make_fifo(path); }},
      {"not a regular file (a character device)",
       [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"Is a directory", [&] { std::filesystem::create_directory(path); }},
      // Kernel interface files claim to be regular (procfs ones of size 0, sysfs ones of
      // 4096 bytes), and an empty file holds no model.
      {"not a file of an ordinary filesystem (procfs)",
       [&] { std::filesystem::create_symlink("/proc/self/status", path); }},
      {"not a file of an ordinary filesystem (sysfs)",
       [&] { std::filesystem::create_symlink("/sys/kernel/uevent_seqnum", path); }},
      {"model file is empty", [&] { orvane::testing::write_file(path, ""); }},
  };
  for (const auto& [reason, make] : cases) {
    SCOPED_TRACE(reason);
    std::filesystem::remove(path);
    make();
    const auto started = std::chrono::steady_clock::now();
    auto session = create_ort_session(path, OrtDevice::cpu());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message,
              "failed to load ONNX model " + path.string() + ": " + reason);
  }
}

// What is put at the name after the check never reaches ONNX Runtime, and its messages name the
// model as the caller shows it, not by the descriptor it read.
TEST(CheckedModel, TheSessionIsMadeFromTheFileThatWasChecked) {
  orvane::testing::TempDir dir;
  const auto path = dir.path() / "model.onnx";
  const auto fifo = dir.path() / "fifo";
  for (const char* source : {"mobileclip2_text.onnx", "not_a_model.onnx"}) {
    SCOPED_TRACE(source);
    std::filesystem::remove(path);
    std::filesystem::copy_file(test_model(source), path);
    auto file = open_model_file(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    orvane::testing::make_fifo(fifo);
    std::filesystem::rename(fifo, path);  // a load by name would now wait for a writer

    Ort::SessionOptions options;
    auto session = guard_ort_step("failed to load", [&] {
      return session_from_checked_model(*file, "shown/model.onnx", options);
    });
    if (std::string(source) == "mobileclip2_text.onnx") {
      ASSERT_TRUE(session.ok()) << session.error().message;
      EXPECT_EQ(run_text_model(*session, 1).at(0).GetTensorTypeAndShapeInfo().GetShape(),
                (std::vector<int64_t>{1, 512}));
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message.find(file->descriptor_path().string()), std::string::npos)
          << session.error().message;
    }
  }
}

// A tracefs per-CPU trace_pipe_raw is regular, of size 0, and a plain read of it blocks until
// the kernel traces something. Mounting tracefs needs a mount namespace of its own (root); the
// child ends itself should the open or the check ever wait.
TEST(CheckedModel, ATracePipeThatBlocksOnReadIsRefused) {
  orvane::testing::TempDir dir;
  const auto tracing = dir.path() / "tracing";
  const auto path = dir.path() / "model.onnx";
  std::filesystem::create_directory(tracing);
  std::filesystem::create_symlink(tracing / "per_cpu/cpu0/trace_pipe_raw", path);
  const std::string outcome = orvane::testing::in_child([&]() -> std::string {
    ::alarm(10);
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: mount";
    if (::mount("nodev", tracing.c_str(), "tracefs", 0, nullptr) != 0) return "skip: no tracefs";
    auto file = open_model_file(path);
    return file ? std::string("opened") : file.error().text();
  });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "not a file of an ordinary filesystem (tracefs)");
}

// The size and digest the catalogue knows are checked on the descriptor that the load then
// reads, at every load: a file replaced after an earlier load is refused.
TEST(CheckedModel, TheExpectedSizeAndDigestAreCheckedAtEveryLoad) {
  orvane::testing::TempDir dir;
  const auto path = dir.path() / "model.onnx";
  std::filesystem::copy_file(test_model("mobileclip2_text.onnx"), path);
  const std::uint64_t size = std::filesystem::file_size(path);
  auto opened = base::CheckedFile::open(path, kModelFileLimit);
  ASSERT_TRUE(opened.ok());
  const std::string digest = base::sha256_hex(*opened).value();
  const std::string zeros(64, '0');

  struct Case {
    ModelExpectation expected;
    std::string error;  // empty: the session loads
  };
  const Case cases[] = {
      {{size, digest}, ""},
      {{size, ""}, ""},
      {{size + 1, digest},
       fmt::format("size mismatch: expected {} bytes, got {} bytes", size + 1, size)},
      {{size, zeros}, fmt::format("sha256 mismatch: expected {}, got {}", zeros, digest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto session = create_ort_session(ModelFile(path, c.expected), OrtDevice::cpu());
    if (c.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().message;
      EXPECT_EQ(run_text_model(*session, 1).size(), 1u);
    } else {
      ASSERT_FALSE(session.ok());
      EXPECT_EQ(session.error().message,
                "failed to load ONNX model " + path.string() + ": " + c.error);
    }
  }

  std::filesystem::remove(path);
  std::filesystem::copy_file(test_model("siglip2_text.onnx"), path);
  const std::uint64_t replaced = std::filesystem::file_size(path);
  ASSERT_NE(replaced, size);
  auto session = create_ort_session(ModelFile(path, {size, digest}), OrtDevice::cpu());
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message,
            fmt::format("failed to load ONNX model {}: size mismatch: expected {} bytes, got {} "
                        "bytes",
                        path.string(), size, replaced));
}

// y = x · w with w (4 x 4 floats) kept in "weights.bin" beside the model.
constexpr std::string_view kExternalWeightsModel =
    "08083a81010a110a01780a017712017922064d61744d756c1201672a3f0804080410014201776a170a086c6f63"
    "6174696f6e120b776569676874732e62696e6a0b0a066f66667365741201306a0c0a066c656e67746812023634"
    "70015a130a0178120e0a0c080112080a0208010a02080462130a0179120e0a0c080112080a0208010a02080442"
    "040a001011";

// Separate weight files would be opened by name beside the model: such a model is refused.
TEST(CheckedModel, AModelWithSeparateWeightFilesIsRefused) {
  orvane::testing::TempDir dir;
  std::string model;
  for (std::size_t i = 0; i + 1 < kExternalWeightsModel.size(); i += 2) {
    model +=
        static_cast<char>(std::stoi(std::string(kExternalWeightsModel.substr(i, 2)), nullptr, 16));
  }
  const float one = 1.0F;
  std::string weights;
  for (int i = 0; i < 16; ++i) weights.append(reinterpret_cast<const char*>(&one), sizeof one);
  const auto path = dir.path() / "model.onnx";
  orvane::testing::write_file(path, model);
  orvane::testing::write_file(dir.path() / "weights.bin", weights);

  // By name, ONNX Runtime would read the weights: the fixture is a sound model.
  Ort::SessionOptions options;
  EXPECT_NO_THROW(Ort::Session(ort_environment(), path.c_str(), options));

  auto session = create_ort_session(path, OrtDevice::cpu());
  ASSERT_FALSE(session.ok());
  const std::string prefix = "failed to load ONNX model " + path.string() + ": ";
  EXPECT_EQ(session.error().message.substr(0, prefix.size()), prefix);
  EXPECT_NE(session.error().message.find("weights.bin"), std::string::npos)
      << session.error().message;
}

TEST(OrtEnvironment, IsSetUpOnceAcrossThreads) {
  std::vector<Ort::Env*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      init_ort_environment();
      slot = &ort_environment();
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto* env : seen) EXPECT_EQ(env, seen.front());
}

TEST(GuardOrtStep, TurnsRuntimeFailuresIntoErrorValues) {
  auto session = create_ort_session(test_model("mobileclip2_text.onnx"), OrtDevice::cpu());
  ASSERT_TRUE(session.ok());
  // Fetching an output the model does not have makes ONNX Runtime throw.
  auto failed = guard_ort_step("failed to run text ONNX model", [&] {
    return run_text_model(*session, 0, "no_such_output").size();
  });
  ASSERT_FALSE(failed.ok());
  const std::string prefix = "failed to run text ONNX model: ";
  EXPECT_EQ(failed.error().message.substr(0, prefix.size()), prefix);
  EXPECT_NE(failed.error().message.find("no_such_output"), std::string::npos);

  auto standard = guard_ort_step("step", []() -> int { throw std::length_error("too long"); });
  ASSERT_FALSE(standard.ok());
  EXPECT_EQ(standard.error().message, "step: too long");

  base::Status fine = guard_ort_step("step", [] {});
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(*guard_ort_step("step", [] { return 42; }), 42);
}

}  // namespace
}  // namespace orvane::cortex::service::ort
