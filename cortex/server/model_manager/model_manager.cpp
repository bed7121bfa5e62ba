/*
 * Answers requests to list, validate and delete model profiles by working out a model folder,
 * running the embedding service's file checks on it and turning the outcome into a reply message.
 * A listing walks the catalogue and checks one folder per profile under the root. Validation and
 * deletion instead settle on a single folder first, then carry success or failure as one result
 * into a shared reply builder. The server's own members are const after construction, so what
 * changes between calls is the files on disk.
 */
#include "server/model_manager/model_manager.h"

#include "base/request_path.h"
#include "base/text_format.h"
#include "base/unicode_text.h"
#include "service/embedding/model_files.h"
#include "service/embedding/tree_removal.h"

#include <utility>

namespace orvane::cortex::server::model_manager {
namespace {

namespace fs = std::filesystem;
using base::Result;
using service::embedding::ProfileStatus;
using service::embedding::ResolvedModelManifest;

// Doubles as a marker: delete_model returns it as an error message and then recognises its own
// success by comparing the reply's error with this text. Both places must keep using the same
// constant, and no real failure may carry this exact text.
constexpr std::string_view kDeletedStatus = "model profile deleted";

// The request's root when it holds anything besides white space, else the configured one.
// Listing, validation and removal all start here, so they act on one folder for one text.
base::Expected<fs::path, std::string> base_root(const fs::path& configured,
                                                std::string_view request_root) {
  // A blank request root is not an error. The configured root is then returned as it is, without
  // passing through the path parsing below.
  if (base::text::is_blank(request_root)) return configured;
  auto path = base::RequestPath::absolute_from_text("model_root", request_root);
  if (!path) return base::unexpected(std::move(path).error());
  return std::move(*path).path();
}

// Shared by manifests and profiles, so an asset has the same fields in both replies. The local
// path is taken by value because the profile side builds it fresh for each asset and it can be
// moved in.
void fill_asset(::semantic::ModelAsset& out, std::string_view role, std::string_view repo_id,
                std::string_view revision, std::string_view remote_path, std::string local_path,
                std::uint64_t size_bytes, std::string_view sha256) {
  out.set_role(std::string(role));
  out.set_repo_id(std::string(repo_id));
  out.set_revision(std::string(revision));
  out.set_remote_path(std::string(remote_path));
  out.set_local_path(std::move(local_path));
  out.set_size_bytes(size_bytes);
  out.set_sha256(std::string(sha256));
}

::semantic::ResolvedModelManifest manifest_to_proto(const ResolvedModelManifest& manifest) {
  ::semantic::ResolvedModelManifest out;
  out.set_profile_id(manifest.profile_id);
  out.set_model_id(manifest.model_id);
  out.set_revision(manifest.revision);
  out.set_engine_profile_id(manifest.engine_profile_id);
  out.set_language(manifest.language);
  out.set_embedding_dimension(manifest.embedding_dimension);
  out.set_native_embedding_dimension(manifest.native_embedding_dimension);
  out.set_image_size(manifest.image_size);
  out.set_model_root(manifest.model_root);
  for (const auto& asset : manifest.assets) {
    fill_asset(*out.add_assets(), asset.role, asset.repo_id, asset.revision, asset.remote_path,
               asset.local_path, asset.size_bytes, asset.sha256);
  }
  out.set_embedding_transform(manifest.embedding_transform);
  return out;
}

Result<ResolvedModelManifest> failed_removal(const fs::path& path, std::error_code error) {
  return base::make_error("failed to remove " + base::path_text(path), error.message());
}

// A path text of the request that was refused: the failure reply, nothing looked at.
::semantic::ModelManagerResponse refused_path(std::string_view profile_id, const std::string& why,
                                              service::embedding::ProfileCatalogue catalogue) {
  const Result<ResolvedModelManifest> refused = base::make_error(why);
  // The result holds an error, so the reply takes its failure branch and the status word passed
  // here is not read. With an empty root, a known profile is still described, its asset paths
  // being just their local parts.
  return manager_response("error", profile_id, fs::path(), refused, catalogue);
}

}  // namespace

base::Expected<fs::path, std::string> model_root_for_request(const fs::path& configured,
                                                             std::string_view profile_id,
                                                             std::string_view request_root) {
  // Checked before the id becomes part of a path, because system calls end a path at the first NUL
  // and would act on another folder than the text names. When both the id and the root are bad,
  // the id's error is the one reported.
  if (auto id = base::refuse_nul("profile_id", profile_id); !id) {
    return base::unexpected(std::move(id).error());
  }
  auto root = base_root(configured, request_root);
  if (!root) return root;
  return service::embedding::profile_model_root(*root, profile_id);
}

fs::path partial_download_dir(const fs::path& root) {
  // A path ending in a separator has an empty filename, so separators go first: "/models/a/" is
  // read as "/models/a" and gives "/models/.a.download".
  const fs::path named(std::string(base::without_trailing_separators(root.native())));
  const fs::path last = named.filename();
  const bool has_name = !last.empty() && last != "." && last != "..";
  std::string name = "model";
  // The name goes into a text, so one that is not valid UTF-8 is replaced by "model", while the
  // sibling still lands in the parent folder. A root of "/x/.." has no usable name and gives
  // "/x/../.model.download".
  if (has_name && base::text::is_valid_utf8(last.native())) name = last.native();
  const std::string sibling = "." + name + ".download";
  // A root without a name of its own gets the sibling appended, as replacing a name would.
  return has_name ? named.parent_path() / sibling : named / sibling;
}

std::vector<ProfileStatus> list_profile_statuses(const fs::path& root,
                                                 service::embedding::ProfileCatalogue catalogue) {
  std::vector<ProfileStatus> statuses;
  for (const auto& profile : catalogue) {
    if (profile.native_coreml) continue;
    statuses.push_back(
        service::embedding::check_profile_platform(profile, root / profile.profile_id));
  }
  return statuses;
}

::semantic::ModelProfile profile_to_proto(const ProfileStatus& status) {
  // The status only points at its profile, so the pointer must not be null and the catalogue entry
  // must still be alive here.
  const auto& profile = *status.profile;
  ::semantic::ModelProfile out;
  out.set_profile_id(std::string(profile.profile_id));
  out.set_display_name(std::string(profile.display_name));
  out.set_model_id(std::string(profile.repo_id));
  out.set_revision(std::string(profile.revision));
  out.set_engine_profile_id(std::string(profile.engine_profile_id));
  out.set_language(std::string(service::embedding::model_language_name(profile.language)));
  out.set_embedding_dimension(profile.embedding_dimension);
  out.set_native_embedding_dimension(profile.native_embedding_dimension);
  out.set_image_size(profile.image_size);
  out.set_installed(status.installed);
  out.set_local_root(base::path_text(status.local_root));
  out.set_status(status.status);
  for (const auto& asset : profile.assets) {
    // Asset paths are derived from the checked folder whether or not the files exist, so a profile
    // that is not installed still shows where each file belongs.
    fill_asset(*out.add_assets(), service::embedding::asset_role_name(asset.role), asset.repo_id,
               asset.revision, asset.remote_path,
               base::path_text(status.local_root / asset.local_path), asset.size_bytes,
               asset.sha256);
  }
  out.set_embedding_transform(std::string(profile.embedding_transform));
  return out;
}

::semantic::ModelManagerResponse manager_response(std::string_view status_word,
                                                  std::string_view profile_id, const fs::path& root,
                                                  const Result<ResolvedModelManifest>& result,
                                                  service::embedding::ProfileCatalogue catalogue) {
  ::semantic::ModelManagerResponse response;
  // A failed lookup is not reported from here. The reply merely goes out without a profile, and
  // success or failure is decided by the result alone.
  auto profile = service::embedding::find_model_profile(profile_id, catalogue);
  if (!result) {
    response.set_ok(false);
    // A failure always reads "error", whatever status word the caller gave. The error's message
    // goes both into the reply and into the profile's own status, where the profile is marked as
    // not installed.
    response.set_status("error");
    response.set_error(result.error().message);
    if (profile) {
      *response.mutable_profile() =
          profile_to_proto(ProfileStatus{root, result.error().message, *profile, false});
    }
    return response;
  }
  // Success puts the caller's word on both the reply and the profile, and only this branch carries
  // a manifest.
  response.set_ok(true);
  response.set_status(std::string(status_word));
  if (profile) {
    *response.mutable_profile() =
        profile_to_proto(ProfileStatus{root, std::string(status_word), *profile, true});
  }
  *response.mutable_manifest() = manifest_to_proto(*result);
  return response;
}

ModelManagerServer::ModelManagerServer(fs::path model_root, std::string hf_endpoint,
                                       service::embedding::ProfileCatalogue catalogue)
    : model_root_(std::move(model_root)),
      hf_endpoint_(std::move(hf_endpoint)),
      catalogue_(catalogue) {}

std::vector<ProfileStatus> ModelManagerServer::listing(std::string_view request_root) const {
  auto root = base_root(model_root_, request_root);
  if (root) return list_profile_statuses(*root, catalogue_);
  // Listings never fail: a root refused as a path leaves every profile uninstalled, with the
  // refusal as its status, and nothing is looked at.
  std::vector<ProfileStatus> statuses;
  // Iterates by reference because each status keeps the profile's address; a copy made per turn
  // would leave that pointer dangling. The Core ML filter matches list_profile_statuses, so a
  // refused root lists the same profiles as a usable one.
  for (const auto& profile : catalogue_) {
    if (!profile.native_coreml)
      statuses.push_back(ProfileStatus{{}, root.error(), &profile, false});
  }
  return statuses;
}

::semantic::ListModelProfilesResponse ModelManagerServer::list_model_profiles(
    const ::semantic::ListModelProfilesRequest& request) const {
  ::semantic::ListModelProfilesResponse response;
  for (const auto& status : listing(request.model_root())) {
    *response.add_profiles() = profile_to_proto(status);
  }
  return response;
}

::semantic::ListInstalledModelsResponse ModelManagerServer::list_installed_models(
    const ::semantic::ListInstalledModelsRequest& request) const {
  ::semantic::ListInstalledModelsResponse response;
  for (const auto& status : listing(request.model_root())) {
    // The filter runs after every listed profile has been checked, so this call does the same file
    // work as the full listing. A refused root marks every profile as not installed and therefore
    // gives an empty reply here.
    if (status.installed) *response.add_profiles() = profile_to_proto(status);
  }
  return response;
}

::semantic::ModelManagerResponse ModelManagerServer::validate_model(
    const ::semantic::ValidateModelRequest& request) const {
  auto root = model_root_for_request(model_root_, request.profile_id(), request.model_root());
  if (!root) return refused_path(request.profile_id(), root.error(), catalogue_);
  // The word "installed" reaches the client only if the manifest validates; otherwise the reply
  // carries the validation error.
  return manager_response(
      "installed", request.profile_id(), *root,
      service::embedding::validate_model_manifest(request.profile_id(), *root, catalogue_),
      catalogue_);
}

::semantic::ModelManagerResponse ModelManagerServer::delete_model(
    const ::semantic::DeleteModelRequest& request) const {
  const std::string& id = request.profile_id();
  auto checked_root = model_root_for_request(model_root_, id, request.model_root());
  if (!checked_root) return refused_path(id, checked_root.error(), catalogue_);
  const fs::path& root = *checked_root;

  // Each step can leave with its own failure, and every outcome still passes through the single
  // reply built below.
  auto result = [&]() -> Result<ResolvedModelManifest> {
    // The id must be in the catalogue before anything is removed. Without this, any id in a
    // request would name a folder to delete.
    if (auto profile = service::embedding::find_model_profile(id, catalogue_); !profile) {
      return std::move(profile).error();
    }
    // Removal treats a missing entry as done; any other failure leaves the rest untouched.
    const fs::path partial = partial_download_dir(root);
    // The partial download goes first, so if it cannot be removed the model folder is still whole.
    // If the model folder fails afterwards, the partial download is already gone.
    if (auto error = service::embedding::remove_tree_no_follow(partial)) {
      return failed_removal(partial, error);
    }
    if (auto error = service::embedding::remove_tree_no_follow(root)) {
      return failed_removal(root, error);
    }
    // Validation is expected to fail now that the files are gone. Any failure counts as proof of
    // deletion, and its own text is replaced by the marker.
    auto remaining = service::embedding::validate_model_manifest(id, root, catalogue_);
    if (!remaining) return base::make_error(std::string(kDeletedStatus));
    return remaining;
  }();

  auto response = manager_response("deleted", id, root, result, catalogue_);
  // Turns the marker back into success. A normal deletion arrives as ok false, status "error" and
  // the marker as error, and leaves as ok true, status "deleted" and no error. The profile inside
  // is not touched: it stays not installed with the marker text as its status, and there is no
  // manifest. Real failures have another text and pass through unchanged.
  if (!response.ok() && response.error() == kDeletedStatus) {
    response.set_ok(true);
    response.set_status("deleted");
    response.clear_error();
  }
  return response;
}

}  // namespace orvane::cortex::server::model_manager
