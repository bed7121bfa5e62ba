#pragma once

// The checked description of a profile under a model root, and the optional manifest file
// `orvane_model_manifest.json` that pins a root to one profile.

#include "base/result.h"
#include "service/embedding/model_files.h"
#include "service/embedding/model_profiles.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::embedding {

inline constexpr std::string_view kModelManifestFile = "orvane_model_manifest.json";
// A manifest is eleven fields and one entry of seven fields per asset (six at most). Even with
// the root and every local path at the longest path the system allows (4096 bytes), each byte
// escaped in six, it stays under 200 KiB; what is past 1 MiB is no manifest.
inline constexpr std::size_t kModelManifestLimit = 1024 * 1024;

struct ResolvedAssetManifest {
  std::string role;
  std::string repo_id;
  std::string revision;
  std::string remote_path;
  std::string local_path;  // the full path under the model root
  std::uint64_t size_bytes = 0;
  std::string sha256;

  bool operator==(const ResolvedAssetManifest&) const = default;
};

struct ResolvedModelManifest : ModelIdentity {
  std::string model_root;
  std::vector<ResolvedAssetManifest> assets;

  bool operator==(const ResolvedModelManifest&) const = default;
};

struct ProfileStatus {
  std::filesystem::path local_root;
  std::string status;  // "installed" or the first fault
  const SemanticModelProfile* profile = nullptr;
  bool installed = false;
};

// Built from the profile and the root alone; reads nothing from disk.
ResolvedModelManifest expected_manifest(const SemanticModelProfile& profile,
                                        const std::filesystem::path& model_root);

// Strict reader of the manifest file: one JSON object and nothing but white space after
// it; every field required, none twice, no null, integers within their field's width;
// unknown keys skipped. The error's message is the parser's own text.
base::Result<ResolvedModelManifest> parse_model_manifest(std::string_view text);

// True when the identity fields agree (model root, language and assets are not compared).
bool manifest_identity_matches(const ResolvedModelManifest& found,
                               const ResolvedModelManifest& expected);

// Finds the profile, applies the platform rule, verifies the files and, when the root holds
// a manifest file, checks it against the expected manifest, which is what comes back.
base::Result<ResolvedModelManifest> resolve_model_manifest(
    std::string_view model_id, const std::filesystem::path& model_root,
    ProfileCatalogue catalogue = MODEL_PROFILES);

// The same steps for the model manager's validate and delete requests.
base::Result<ResolvedModelManifest> validate_model_manifest(
    std::string_view profile_id, const std::filesystem::path& model_root,
    ProfileCatalogue catalogue = MODEL_PROFILES);

// Installed state of a profile for listings; never fails and ignores the manifest file.
ProfileStatus check_profile_platform(const SemanticModelProfile& profile,
                                     const std::filesystem::path& model_root);

}  // namespace orvane::cortex::service::embedding
