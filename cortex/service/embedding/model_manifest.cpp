/*
 * Turns a catalogue profile and a model root into a manifest, once the platform rule and the file
 * checks have passed. The expected manifest is computed from the profile, and a manifest file on
 * disk can only confirm or veto it: its contents are compared and then dropped. Listings take a
 * second route through the same two checks, which folds a failure into a status text instead of
 * returning an error.
 */
#include "service/embedding/model_manifest.h"

#include "base/text_format.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace orvane::cortex::service::embedding {

ResolvedModelManifest expected_manifest(const SemanticModelProfile& profile,
                                        const std::filesystem::path& model_root) {
  ResolvedModelManifest manifest;
  // Assigning through the base reference fills the whole identity part at once, so a field added
  // to ModelIdentity is carried over here without a change.
  static_cast<ModelIdentity&>(manifest) = profile_identity(profile);
  manifest.model_root = base::path_text(model_root);
  for (const auto& asset : profile.assets) {
    manifest.assets.push_back(
        ResolvedAssetManifest{std::string(asset_role_name(asset.role)), std::string(asset.repo_id),
                              std::string(asset.revision), std::string(asset.remote_path),
                              base::path_text(model_root / asset.local_path), asset.size_bytes,
                              std::string(asset.sha256)});
  }
  return manifest;
}

// The fields are listed by hand, unlike the defaulted operator==, so a new identity field is not
// compared until it is added here.
bool manifest_identity_matches(const ResolvedModelManifest& found,
                               const ResolvedModelManifest& expected) {
  return found.profile_id == expected.profile_id && found.model_id == expected.model_id &&
         found.revision == expected.revision &&
         found.engine_profile_id == expected.engine_profile_id &&
         found.embedding_dimension == expected.embedding_dimension &&
         found.native_embedding_dimension == expected.native_embedding_dimension &&
         found.image_size == expected.image_size &&
         found.embedding_transform == expected.embedding_transform;
}

base::Result<ResolvedModelManifest> resolve_model_manifest(std::string_view model_id,
                                                           const std::filesystem::path& model_root,
                                                           ProfileCatalogue catalogue) {
  auto profile = find_model_profile(model_id, catalogue);
  if (!profile) return std::move(profile).error();
  // The platform rule comes before verification, so a refused profile costs no file hashing.
  if (auto allowed = check_profile_platform_rule(**profile); !allowed) {
    return std::move(allowed).error();
  }
  if (auto verified = verify_model_files(**profile, model_root); !verified) {
    return std::move(verified).error();
  }
  ResolvedModelManifest expected = expected_manifest(**profile, model_root);

  const std::filesystem::path manifest_path = model_root / kModelManifestFile;
  struct stat info {};
  // stat follows links, so a dangling link counts as no manifest, as does any other failure of the
  // call. A directory or FIFO passes this test and is refused by read_utf8_file.
  if (::stat(manifest_path.c_str(), &info) != 0) return expected;

  auto text = read_utf8_file(manifest_path, kModelManifestLimit);
  if (!text) return std::move(text).error();
  auto found = parse_model_manifest(*text);
  if (!found) {
    return base::make_error(fmt::format("failed to parse {}", base::path_text(manifest_path)),
                            found.error().message);
  }
  if (!manifest_identity_matches(*found, expected)) {
    return base::make_error(
        fmt::format("resolved model manifest mismatch for {}", base::path_text(manifest_path)));
  }
  return expected;
}

base::Result<ResolvedModelManifest> validate_model_manifest(std::string_view profile_id,
                                                            const std::filesystem::path& model_root,
                                                            ProfileCatalogue catalogue) {
  return resolve_model_manifest(profile_id, model_root, catalogue);
}

ProfileStatus check_profile_platform(const SemanticModelProfile& profile,
                                     const std::filesystem::path& model_root) {
  // Starts as installed and is downgraded by the first failed check. The status keeps a pointer to
  // the profile, so the profile must outlive it.
  ProfileStatus status{model_root, "installed", &profile, true};
  base::Status check = check_profile_platform_rule(profile);
  if (check) check = verify_model_files(profile, model_root);
  if (!check) {
    status.status = check.error().message;
    status.installed = false;
  }
  return status;
}

}  // namespace orvane::cortex::service::embedding
