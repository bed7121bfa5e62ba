/*
 * Builds a small model catalogue from the test files listed in kTestcatFiles. The first call to
 * test_profile_catalogue constructs one static TestCatalogue, which hashes the first file,
 * measures all three, fills the assets and then builds two profiles over those same assets. Later
 * calls reuse that object, so changes to the files after the first call do not show in it.
 */
#include "tests/support/test_profile_catalogue.h"

#include "service/embedding/model_files.h"

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvane::cortex::testing {
namespace {

using service::embedding::AssetRole;
using service::embedding::SemanticModelAsset;
using service::embedding::SemanticModelProfile;

std::uint64_t size_of(std::string_view path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
  // A missing or unreadable file counts as size 0, so building the catalogue does not throw for it
  // here.
  return error ? 0 : size;
}

struct TestCatalogue {
  TestCatalogue() {
    // The digest is taken before the loop because the first asset is built from a view of
    // text_digest. A failed hash leaves the string empty instead of stopping the construction.
    auto digest =
        service::embedding::sha256_file_hex(std::filesystem::path(kTestcatFiles[0].source));
    text_digest = digest ? *digest : std::string();
    const AssetRole roles[] = {AssetRole::text_model, AssetRole::vision_model,
                               AssetRole::tokenizer};
    for (std::size_t i = 0; i < assets.size(); ++i) {
      // Roles and files are paired by index, so the first three entries of kTestcatFiles must stay
      // in the order text model, vision model, tokenizer. Only entry 0 is given a digest; the
      // other two get an empty view.
      const auto& file = kTestcatFiles[i];
      assets[i] = SemanticModelAsset{roles[i],
                                     "tiny/clip",
                                     testing::kTestcatRevision,
                                     file.local_path,
                                     file.local_path,
                                     size_of(file.source),
                                     i == 0 ? std::string_view(text_digest) : std::string_view()};
    }
    profiles[0] = SemanticModelProfile{testing::kTestcatProfile,
                                       "Tiny CLIP English",
                                       testing::kTestcatRepo,
                                       testing::kTestcatRevision,
                                       "mobileclip2-openclip",
                                       "l2_normalize",
                                       "MIT",
                                       "",
                                       assets,
                                       512,
                                       512,
                                       256,
                                       service::embedding::ModelLanguage::en,
                                       false};
    // Shares the three assets with the first profile but differs in its names, its 768 sizes, its
    // language and the final flag, so tests have two distinct profiles without more files.
    profiles[1] = SemanticModelProfile{testing::kTestcatCoremlProfile,
                                       "Tiny Core ML",
                                       "tiny/coreml",
                                       testing::kTestcatRevision,
                                       "siglip2-coreml-native",
                                       "l2_normalize",
                                       "MIT",
                                       "",
                                       assets,
                                       768,
                                       768,
                                       256,
                                       service::embedding::ModelLanguage::multilingual,
                                       true};
  }

  std::string text_digest;
  std::array<SemanticModelAsset, 3> assets{};
  std::array<SemanticModelProfile, 2> profiles{};
};

}  // namespace

service::embedding::ProfileCatalogue test_profile_catalogue() {
  // A function-local static is built once, even when several threads make the first call, and
  // keeps text_digest and the arrays in place until the program exits.
  static const TestCatalogue catalogue;
  return catalogue.profiles;
}

}  // namespace orvane::cortex::testing
