/*
 * Pins the catalogue of model profiles and the functions that read it: lookup by id, joining an
 * asset to a model root, the platform rule, the printed names, and the choice of a profile's root
 * directory. Tests reach profiles by position in MODEL_PROFILES, so the order checked first is
 * what later indexes rely on. Error messages are compared in full, so a change of wording breaks
 * tests here. Paths such as /models/root are only compared as values.
 */
#include "service/embedding/model_profiles.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::embedding {
namespace {

TEST(ModelProfiles, CatalogueHoldsTheFourProfilesInListingOrder) {
  // Fatal on purpose: the fixed indexes below would read past the end of a shorter catalogue.
  ASSERT_EQ(MODEL_PROFILES.size(), 4u);
  EXPECT_EQ(MODEL_PROFILES[0].profile_id, "mobileclip2-s2-en");
  EXPECT_EQ(MODEL_PROFILES[1].profile_id, "jina-clip-v2-int8-multilingual");
  EXPECT_EQ(MODEL_PROFILES[2].profile_id, "siglip2-b32-256-multilingual");
  EXPECT_EQ(MODEL_PROFILES[3].profile_id, "siglip2-base-256-coreml-macos");

  // The native 1024 values are cut to 512 and only then scaled to unit length; in the other order
  // the cut would leave a vector shorter than 1.
  const auto& jina = MODEL_PROFILES[1];
  EXPECT_EQ(jina.embedding_dimension, 512u);
  EXPECT_EQ(jina.native_embedding_dimension, 1024u);
  EXPECT_EQ(jina.image_size, 512u);
  EXPECT_EQ(jina.embedding_transform, "matryoshka_truncate_then_l2_normalize");
  EXPECT_EQ(MODEL_PROFILES[0].revision, "ba95759a5bdbaca53e9111e2550a76ec09c8fd9e");
  // Index 0 also fixes which asset comes first in its profile, so reordering the assets breaks
  // this as much as a new size does.
  EXPECT_EQ(MODEL_PROFILES[0].assets[0].size_bytes, 254053669u);
  EXPECT_EQ(MODEL_PROFILES[2].assets[0].size_bytes, 1129435819u);
  EXPECT_TRUE(MODEL_PROFILES[3].native_coreml);
}

TEST(ModelProfiles, AssetsFollowTheirProfile) {
  for (const auto& profile : MODEL_PROFILES) {
    SCOPED_TRACE(std::string(profile.profile_id));
    std::string repo(profile.repo_id);
    // For "orvane-community/mobileclip2-onnx:s2" the last three characters go, which leaves the
    // repository that the assets name.
    if (repo.ends_with(":s2")) repo.resize(repo.size() - 3);  // the variant suffix
    for (const auto& asset : profile.assets) {
      EXPECT_EQ(asset.repo_id, repo);
      // A profile and its assets each hold the revision, so moving to a new one means changing
      // them together.
      EXPECT_EQ(asset.revision, profile.revision);
      // Equal paths mean that the layout below a model root mirrors the repository.
      EXPECT_EQ(asset.remote_path, asset.local_path);
      // A digest, once filled in, is 64 lower-case hexadecimal digits.
      if (!asset.sha256.empty()) {
        EXPECT_EQ(asset.sha256.size(), 64u);
        EXPECT_EQ(asset.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
      }
    }
    // The length of a full Git commit hash; a branch name or a shortened hash fails.
    EXPECT_EQ(profile.revision.size(), 40u);
  }
}

TEST(ModelProfiles, LookupByProfileIdOrRepositoryIdExactly) {
  // Ids match whole and as written: a missing ":s2", a leading space, other letter case, a bare
  // prefix and the empty string all find nothing.
  const struct {
    std::string id;
    std::string profile_id;  // empty: unknown
  } cases[] = {
      {"mobileclip2-s2-en", "mobileclip2-s2-en"},
      {"orvane-community/mobileclip2-onnx:s2", "mobileclip2-s2-en"},
      {"orvane-community/mobileclip2-onnx", ""},
      {"jina-clip-v2-int8-multilingual", "jina-clip-v2-int8-multilingual"},
      {"jinaai/jina-clip-v2", "jina-clip-v2-int8-multilingual"},
      {"immich-app/ViT-B-32-SigLIP2-256__webli", "siglip2-b32-256-multilingual"},
      {"siglip2-base-256-coreml-macos", "siglip2-base-256-coreml-macos"},
      {"orvane-community/siglip2-base-256-coreml", "siglip2-base-256-coreml-macos"},
      {" mobileclip2-s2-en", ""},
      {"MOBILECLIP2-S2-EN", ""},
      {"mobileclip2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = find_model_profile(c.id);
    if (c.profile_id.empty()) {
      ASSERT_FALSE(found.ok());
      // The id is quoted unchanged, so for the empty id the message ends in the space after
      // "profile".
      EXPECT_EQ(found.error().message, "unknown semantic model profile " + c.id);
    } else {
      ASSERT_TRUE(found.ok());
      EXPECT_EQ((*found)->profile_id, c.profile_id);
    }
  }
}

TEST(ModelProfiles, AssetPathJoinsTheFirstAssetOfTheRole) {
  const std::filesystem::path root = "/models/root";
  const auto& mobileclip = MODEL_PROFILES[0];
  const auto& jina = MODEL_PROFILES[1];
  EXPECT_EQ(*asset_path(jina, root, AssetRole::multimodal_model),
            std::filesystem::path("/models/root/onnx/model_int8.onnx"));
  EXPECT_EQ(*asset_path(mobileclip, root, AssetRole::vision_model),
            std::filesystem::path("/models/root/onnx/s2/vision_model.onnx"));
  // This profile has one multimodal model in place of separate text and vision files, so asking
  // for the text role is an error that names both profile and role.
  auto missing = asset_path(jina, root, AssetRole::text_model);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "semantic model profile jina-clip-v2-int8-multilingual does not define a text_model "
            "asset");
  EXPECT_EQ(asset_path(mobileclip, root, AssetRole::vocab).error().message,
            "semantic model profile mobileclip2-s2-en does not define a vocab asset");
}

TEST(ModelProfiles, PlatformRuleRefusesOnlyNativeCoreMl) {
  for (const auto& profile : MODEL_PROFILES) {
    SCOPED_TRACE(std::string(profile.profile_id));
    auto allowed = check_profile_platform_rule(profile);
    // Chosen by id and not by the native_coreml flag, so another refused profile has to be added
    // here.
    if (profile.profile_id == "siglip2-base-256-coreml-macos") {
      ASSERT_FALSE(allowed.ok());
      EXPECT_EQ(allowed.error().message,
                "semantic model profile siglip2-base-256-coreml-macos uses native_coreml "
                "inference, which is not supported on Windows");
    } else {
      EXPECT_TRUE(allowed.ok());
    }
  }
}

TEST(ModelProfiles, RoleAndLanguageNames) {
  // Listed in the order of the enumerators' values: one inserted in the middle shifts each name
  // after it.
  const char* roles[] = {"text_model",
                         "vision_model",
                         "coreml_text_model",
                         "coreml_vision_model",
                         "multimodal_model",
                         "onnx_config",
                         "model_config",
                         "coreml_manifest",
                         "preprocess_config",
                         "tokenizer",
                         "tokenizer_archive",
                         "tokenizer_config",
                         "vocab",
                         "special_tokens"};
  // The bound must equal the length of the array: a larger one reads past its end, a smaller one
  // leaves roles unchecked.
  for (int value = 0; value < 14; ++value) {
    EXPECT_EQ(asset_role_name(static_cast<AssetRole>(value)), roles[value]);
  }
  EXPECT_EQ(model_language_name(ModelLanguage::en), "en");
  EXPECT_EQ(model_language_name(ModelLanguage::zh), "zh");
  EXPECT_EQ(model_language_name(ModelLanguage::multilingual), "multilingual");
}

TEST(ModelProfiles, ProfileRootAppendsTheIdUnlessTheRootEndsWithIt) {
  // Only a whole last component equal to the id counts, so "/m/p1x" and "/m/P1" still get "/p1"
  // appended. A trailing slash or "." is dropped before the comparison.
  const struct {
    const char* root;
    const char* expected;
  } cases[] = {
      {"/m", "/m/p1"},
      {"/m/p1", "/m/p1"},
      {"/m/p1/", "/m/p1"},
      {"/m/P1", "/m/P1/p1"},
      {"/m/p1x", "/m/p1x/p1"},
      {"models", "models/p1"},
      {"/m/p1/.", "/m/p1"},
      {"/m/p1/./", "/m/p1"},
      {"/m/.", "/m/p1"},
      // ".." is left to the kernel, which resolves it after any link before it.
      {"/m/x/../p1", "/m/x/../p1"},
      {"/m/lnk/..", "/m/lnk/../p1"},
      {"/m/p1/..", "/m/p1/../p1"},
  };
  for (const auto& c : cases) {
    // Paths compare component by component and a trailing slash counts as an empty last one, so
    // "/m/p1/" returned unchanged would fail.
    EXPECT_EQ(profile_model_root(c.root, "p1"), std::filesystem::path(c.expected)) << c.root;
  }
}

}  // namespace
}  // namespace orvane::cortex::service::embedding
