/*
 * Checks installed model files against a profile: dimension first, then the root directory, then
 * the assets in profile order, each by presence, size and, where the profile gives one, SHA-256
 * digest. The first fault ends the check and becomes the error message. Hashing goes through a
 * replaceable digester, which the tests use to count the files hashed or to swap a file between
 * its size check and its hashing. A tiny installed model of two ONNX files and a configuration
 * file serves most cases, and sparse files stand in for the large built-in one. The platform check
 * at the end reports the same faults as a status text.
 */
#include "service/embedding/model_files.h"
#include "service/embedding/model_manifest.h"
#include "tests/support/tiny_catalogue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>

namespace orvane::cortex::service::embedding {
namespace {

using orvane::testing::TempDir;
using orvane::testing::write_file;
using orvane::testing::write_sparse_file;
using testing::install_tiny_model;
using testing::kTinyAssets;
using testing::tiny_profile;

// The real digester, counting its calls.
struct CountingDigester {
  int calls = 0;
  // The returned function holds a pointer to this object, so the counter has to outlive it and
  // stay where it is. The limit is passed on unchanged, which keeps the real digester's size check
  // in force.
  FileDigester digester() {
    return [this](const std::filesystem::path& file, std::uint64_t limit) {
      ++calls;
      return sha256_file_hex(file, limit);
    };
  }
};

TEST(HexDigest, TwoLowerCaseDigitsPerByte) {
  // The bytes cover a leading zero (0x00 and 0x0f need two digits), letters in lower case (0xab),
  // and the highest value, which must not be widened as a negative number.
  const std::array<unsigned char, 4> bytes{0x00, 0xab, 0x0f, 0xff};
  EXPECT_EQ(hex_digest(bytes), "00ab0fff");
}

TEST(Sha256File, StreamsWholeFilesAndNamesFailures) {
  TempDir dir;
  install_tiny_model(dir.path());
  EXPECT_EQ(*sha256_file_hex(dir.path() / "onnx/text.onnx"), testing::kHelloDigest);
  // The vision file has 1048581 bytes, five more than 1 MiB, so a reader that stopped after a
  // first block of that size would give another digest.
  EXPECT_EQ(*sha256_file_hex(dir.path() / "onnx/vision.onnx"), testing::kVisionDigest);

  const auto missing = dir.path() / "missing.onnx";
  EXPECT_EQ(sha256_file_hex(missing).error().message, "failed to open " + missing.string());
  // The message names only the step and the path; the system's reason is kept apart in cause.
  EXPECT_FALSE(sha256_file_hex(missing).error().cause.empty());
  // A directory exists, so this fault is reported as a failed read and not as a failed open.
  EXPECT_EQ(sha256_file_hex(dir.path() / "onnx").error().message,
            "failed to read " + (dir.path() / "onnx").string());
}

// Sizes are compared by name; the file hashed afterwards is the one opened, checked again on
// its descriptor: a FIFO or a larger file put there in between is refused without waiting.
TEST(VerifyModelFiles, AFileReplacedAfterItsSizeWasCheckedIsRefusedAtOnce) {
  const auto profile = tiny_profile();
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> replace;
    std::string message;  // {F} for the vision model's path
    std::string cause;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& file) { orvane::testing::make_fifo(file); }, "failed to read {F}",
       "not a regular file (a FIFO)"},
      {"a larger file",
       [](const auto& file) { write_file(file, testing::vision_bytes() + "more"); },
       "failed to read {F}", "file is larger than 1048581 bytes"},
      {"nothing", [](const auto&) {}, "failed to open {F}", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    install_tiny_model(dir.path());
    const auto vision = dir.path() / "onnx/vision.onnx";
    // The digester is called once the file's size has been accepted, which makes it the right
    // moment for the swap. Only the vision file is touched; the text model before it is hashed as
    // usual, so the error must come from the replaced file.
    FileDigester swapping = [&](const std::filesystem::path& file, std::uint64_t limit) {
      if (file == vision) {
        std::filesystem::remove(file);
        c.replace(file);
      }
      return sha256_file_hex(file, limit);
    };
    const auto started = std::chrono::steady_clock::now();
    auto verified = verify_model_files(profile, dir.path(), swapping);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A prompt
    // return shows that the file's kind was found out without such a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(verified.ok());
    std::string message = c.message;
    // Each message must contain {F}: replace() throws out_of_range when find() returns npos.
    message.replace(message.find("{F}"), 3, vision.string());
    EXPECT_EQ(verified.error().message, message);
    EXPECT_EQ(verified.error().cause, c.cause);
  }
}

TEST(VerifyModelFiles, AcceptsAnInstalledModelAndHashesOnlyDigestedFiles) {
  TempDir dir;
  install_tiny_model(dir.path());
  CountingDigester counter;
  const auto profile = tiny_profile();
  EXPECT_TRUE(verify_model_files(profile, dir.path(), counter.digester()).ok());
  EXPECT_EQ(counter.calls, 2);  // the configuration file has no digest
}

TEST(VerifyModelFiles, ReportsTheFirstFaultWithoutHashingShortFiles) {
  const auto profile = tiny_profile();
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::function<std::string(const std::string&)> message;
    // The number of files hashed before the check stopped. It tells where the fault was found: a
    // missing or wrongly sized text model gives 0, a wrongly sized vision model gives 1 because
    // the text model was already hashed, and a fault in the configuration file, the last asset,
    // gives 2.
    int hashed;
  };
  const Case cases[] = {
      {"root missing", [](const auto& root) { std::filesystem::remove_all(root); },
       [](const std::string& r) { return "missing model root directory: " + r; }, 0},
      {"first file missing, later ones too",
       [](const auto& root) {
         // Both models are removed, but only the text model is named, as it comes first in the
         // profile.
         std::filesystem::remove(root / "onnx/text.onnx");
         std::filesystem::remove(root / "onnx/vision.onnx");
       },
       [](const std::string& r) { return "missing text_model file: " + r + "/onnx/text.onnx"; }, 0},
      {"model one byte short",
       [](const auto& root) { write_file(root / "onnx/text.onnx", "hello worl"); },
       [](const std::string& r) {
         return "onnx/text.onnx size mismatch: expected 11 bytes, got 10 bytes at " + r +
                "/onnx/text.onnx";
       },
       0},
      {"second model one byte long",
       [](const auto& root) {
         // A sparse file gets the extra byte of length without its content being written. The
         // content does not matter, as the size mismatch is found before hashing.
         write_sparse_file(root / "onnx/vision.onnx", testing::kVisionSize + 1);
       },
       [](const std::string& r) {
         return "onnx/vision.onnx size mismatch: expected 1048581 bytes, got 1048582 bytes at " +
                r + "/onnx/vision.onnx";
       },
       1},
      {"wrong content of the right size",
       [](const auto& root) { write_file(root / "onnx/text.onnx", "hello worle"); },
       [](const std::string& r) {
         return r + "/onnx/text.onnx sha256 mismatch: expected " +
                std::string(testing::kHelloDigest) +
                ", got 0fc30e735a0228a31cbbb969988b4f50e02e737f979f091d7d224b765443f5d4";
       },
       1},
      {"configuration file of the right size with any content",
       [](const auto& root) {
         // The length is given because the text contains a zero byte, at which a plain string
         // literal would be cut to one byte. Four bytes is the expected size, and without a digest
         // the content is not looked at.
         write_file(root / "config.json", std::string_view("\xff\x00zz", 4));
       },
       [](const std::string&) { return std::string(); }, 2},
      {"configuration file missing",
       [](const auto& root) { std::filesystem::remove(root / "config.json"); },
       [](const std::string& r) { return "missing tokenizer_config file: " + r + "/config.json"; },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The model lives one level below the temporary directory, so the "root missing" case can
    // delete it whole and leave the directory itself to TempDir.
    const auto root = dir.path() / "root";
    install_tiny_model(root);
    c.damage(root);
    CountingDigester counter;
    auto verified = verify_model_files(profile, root, counter.digester());
    const std::string expected = c.message(root.string());
    // An empty expected message marks the case that must be accepted.
    if (expected.empty()) {
      EXPECT_TRUE(verified.ok()) << verified.error().message;
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message, expected);
    }
    EXPECT_EQ(counter.calls, c.hashed);
  }
}

TEST(VerifyModelFiles, DigestComparisonIgnoresCase) {
  TempDir dir;
  install_tiny_model(dir.path());
  // A copy of the shared asset table, so the changed digest does not reach other tests.
  auto assets = kTinyAssets;
  const std::string upper = "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9";
  assets[0].sha256 = upper;
  EXPECT_TRUE(verify_model_files(tiny_profile("tiny-en", 512, assets), dir.path()).ok());
  // A digest of another length never matches.
  assets[0].sha256 = std::string_view(upper).substr(0, 63);
  // The message repeats the profile's digest as it was written, in upper case and cut to 63
  // digits, while the computed one is in lower case.
  EXPECT_EQ(verify_model_files(tiny_profile("tiny-en", 512, assets), dir.path()).error().message,
            (dir.path() / "onnx/text.onnx").string() + " sha256 mismatch: expected " +
                upper.substr(0, 63) + ", got " + std::string(testing::kHelloDigest));
}

TEST(VerifyModelFiles, RefusesUnsupportedDimensionsFirst) {
  // The root does not exist either, so getting the dimension error proves that this check comes
  // before any look at the disk.
  auto verified = verify_model_files(tiny_profile("tiny-en", 1024), "/no/such/root");
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message,
            "semantic model profile tiny-en reports 1024 dimensions; supported dimensions are "
            "[512, 768]");
}

TEST(VerifyModelFiles, BuiltInProfileChecksExactSizesOnSparseFiles) {
  TempDir dir;
  const auto& mobileclip = MODEL_PROFILES[0];
  for (const auto& asset : mobileclip.assets) {
    // The files have the exact listed sizes but take up almost no disk space, which makes a model
    // of this size usable in a test.
    write_sparse_file(dir.path() / asset.local_path, asset.size_bytes);
  }
  CountingDigester counter;
  EXPECT_TRUE(verify_model_files(mobileclip, dir.path(), counter.digester()).ok());

  // One byte less than the 143044797 the profile lists.
  write_sparse_file(dir.path() / "onnx/s2/vision_model.onnx", 143044796);
  EXPECT_EQ(verify_model_files(mobileclip, dir.path(), counter.digester()).error().message,
            "onnx/s2/vision_model.onnx size mismatch: expected 143044797 bytes, got 143044796 "
            "bytes at " +
                (dir.path() / "onnx/s2/vision_model.onnx").string());
  // Still zero after both checks: the first passed on sizes alone, and hashing these zero-filled
  // files could not have matched a real digest.
  EXPECT_EQ(counter.calls, 0);
}

TEST(CheckProfilePlatform, ReportsInstalledOrTheFirstFault) {
  TempDir dir;
  install_tiny_model(dir.path());
  const auto profile = tiny_profile();
  const auto installed = check_profile_platform(profile, dir.path());
  EXPECT_EQ(installed.status, "installed");
  EXPECT_TRUE(installed.installed);
  EXPECT_EQ(installed.local_root, dir.path());
  // The result points at the caller's profile instead of holding a copy, so the profile must
  // outlive it.
  EXPECT_EQ(installed.profile, &profile);

  const auto missing = check_profile_platform(profile, dir.path() / "elsewhere");
  EXPECT_EQ(missing.status, "missing model root directory: " + (dir.path() / "elsewhere").string());
  EXPECT_FALSE(missing.installed);
  EXPECT_EQ(missing.local_root, dir.path() / "elsewhere");

  // The directory exists and holds a model, but the engine kind is refused before its files
  // matter.
  const auto coreml = check_profile_platform(MODEL_PROFILES[3], dir.path());
  EXPECT_EQ(coreml.status,
            "semantic model profile siglip2-base-256-coreml-macos uses native_coreml inference, "
            "which is not supported on Windows");
  EXPECT_FALSE(coreml.installed);
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
