#pragma once

// The model manager service: lists the built-in model profiles with their installed state
// under a model root, validates one profile's files and deletes them. Every call answers
// with its response message; failures are reported inside it, never as a gRPC status.
// The calls read, hash and remove files, so callers run them on the blocking pool.

#include "base/result.h"
#include "semantic.pb.h"
#include "service/embedding/model_manifest.h"
#include "service/embedding/model_profiles.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server::model_manager {

// The request's root when it holds anything besides white space, else the configured one;
// the profile id is appended unless the root already ends with it. The request's root is a
// path text (base/request_path.h): a NUL byte in it or in the profile id is refused
// ("model_root must not contain a NUL byte", "profile_id must not contain a NUL byte"), and
// a trailing separator or "." is dropped, so the last name is the profile's own folder.
base::Expected<std::filesystem::path, std::string> model_root_for_request(
    const std::filesystem::path& configured, std::string_view profile_id,
    std::string_view request_root);

// The partial-download sibling of a model root: "." + last component + ".download".
std::filesystem::path partial_download_dir(const std::filesystem::path& root);

// One status per listed profile (those not needing native Core ML), in catalogue order, each
// checked under root joined with its profile id.
std::vector<service::embedding::ProfileStatus> list_profile_statuses(
    const std::filesystem::path& root, service::embedding::ProfileCatalogue catalogue);

::semantic::ModelProfile profile_to_proto(const service::embedding::ProfileStatus& status);

// The reply of validate and delete: success with the manifest, or the error's message.
::semantic::ModelManagerResponse manager_response(
    std::string_view status_word, std::string_view profile_id, const std::filesystem::path& root,
    const base::Result<service::embedding::ResolvedModelManifest>& result,
    service::embedding::ProfileCatalogue catalogue);

class ModelManagerServer {
 public:
  ModelManagerServer(
      std::filesystem::path model_root, std::string hf_endpoint,
      service::embedding::ProfileCatalogue catalogue = service::embedding::MODEL_PROFILES);

  ::semantic::ListModelProfilesResponse list_model_profiles(
      const ::semantic::ListModelProfilesRequest& request) const;
  ::semantic::ListInstalledModelsResponse list_installed_models(
      const ::semantic::ListInstalledModelsRequest& request) const;
  ::semantic::ModelManagerResponse validate_model(
      const ::semantic::ValidateModelRequest& request) const;
  ::semantic::ModelManagerResponse delete_model(
      const ::semantic::DeleteModelRequest& request) const;

  const std::filesystem::path& model_root() const { return model_root_; }

 private:
  std::vector<service::embedding::ProfileStatus> listing(std::string_view request_root) const;

  const std::filesystem::path model_root_;
  const std::string hf_endpoint_;  // carried for the editor's download settings; not read here
  const service::embedding::ProfileCatalogue catalogue_;
};

}  // namespace orvane::cortex::server::model_manager
