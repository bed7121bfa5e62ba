#include "service/provider_config/loader.h"

#include "base/bounded_file.h"
#include "base/startup_error.h"
#include "base/unicode_text.h"
#include "logging/logging.h"
#include "service/provider_config/builtin_profiles.h"
#include "service/provider_config/config_reader.h"
#include "service/provider_config/leaked_secrets.h"
#include "service/provider_config/validation.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

namespace orvane::cortex::service::provider_config {

namespace {

namespace fs = std::filesystem;

void warn_skipped(const std::string& path, const std::string& reason) {
  logging::warn(kLogTarget, "skipping user provider config " + path + ": " + reason);
}

std::string io_error_text(const std::error_code& error) {
  return base::os_error_text(error.value());
}

// The whole file as UTF-8 text, or why it was not read: a file that is not a regular file or
// is larger than the bound is never read.
base::Expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto bytes = base::read_bounded_file(path, kMaxProfileFileBytes);
  if (!bytes) return bytes;
  if (!base::text::is_valid_utf8(*bytes))
    return base::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Paths of `*.json` entries, in byte order; nothing when the directory does not exist.
base::Expected<std::optional<std::vector<fs::path>>, ProviderConfigError> list_profile_files(
    const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory)
      return std::optional<std::vector<fs::path>>();
    return base::unexpected(ProviderConfigError::io(directory.string(), io_error_text(error)));
  }
  // Only names are taken here. Each entry is examined when it is read, where one that cannot
  // be (a dangling link, no permission) is skipped with its warning and the others still load;
  // a failure of the directory stream itself ends the listing with what it gave so far.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (path.extension() == ".json" && path.filename() != ".json") files.push_back(path);
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return std::optional<std::vector<fs::path>>(std::move(files));
}

// The profiles of one user file that pass every check; each failure is logged.
void load_user_file(const fs::path& file, std::set<std::string>& user_ids,
                    LoadedProviderConfigs& set) {
  const std::string label = file.string();
  auto text = read_text_file(file);
  if (!text) return warn_skipped(label, text.error());
  auto document = parse_json_document(*text);
  if (!document) return warn_skipped(label, "parse error: " + document.error());
  if (auto leak = scan_for_leaked_secrets(*document, label))
    return warn_skipped(label, leak->display());

  std::vector<const Json*> profiles;
  if (document->is_array()) {
    for (const auto& element : *document) profiles.push_back(&element);
  } else {
    profiles.push_back(&*document);
  }
  for (const Json* value : profiles) {
    auto config = read_provider_config(*value);
    if (!config) {
      warn_skipped(label, config.error());
      continue;
    }
    if (auto invalid = validate_provider_config(*config, label)) {
      warn_skipped(label, invalid->display());
      continue;
    }
    if (!user_ids.insert(config->provider_id).second) {
      warn_skipped(label, "duplicate provider_id " + config->provider_id +
                              " already loaded from another user config");
      continue;
    }
    upsert_provider_config(set, std::move(*config));
  }
}

}  // namespace

std::optional<ProviderConfig> upsert_provider_config(LoadedProviderConfigs& set,
                                                     ProviderConfig config) {
  const auto found = set.index.find(config.provider_id);
  if (found != set.index.end()) {
    auto replaced = std::exchange(set.configs[found->second], std::move(config));
    return replaced;
  }
  set.index.emplace(config.provider_id, set.configs.size());
  set.configs.push_back(std::move(config));
  return std::nullopt;
}

base::Expected<ProviderConfig, ProviderConfigError> load_profile_text(std::string_view text,
                                                                      const std::string& origin) {
  auto document = parse_json_document(text);
  if (!document)
    return base::unexpected(ProviderConfigError::parse(origin, std::move(document).error()));
  if (auto leak = scan_for_leaked_secrets(*document, origin))
    return base::unexpected(std::move(*leak));
  auto config = read_provider_config(*document);
  if (!config)
    return base::unexpected(ProviderConfigError::parse(origin, std::move(config).error()));
  if (auto invalid = validate_provider_config(*config, origin))
    return base::unexpected(std::move(*invalid));
  return std::move(*config);
}

base::Expected<LoadedProviderConfigs, ProviderConfigError> load_provider_configs(
    const std::optional<fs::path>& directory) {
  LoadedProviderConfigs set;
  for (const auto& builtin : builtin_profile_texts()) {
    auto config = load_profile_text(builtin.json, "builtin:" + std::string(builtin.name));
    if (!config) return base::unexpected(std::move(config).error());
    upsert_provider_config(set, std::move(*config));
  }
  if (!directory) return set;

  auto files = list_profile_files(*directory);
  if (!files) return base::unexpected(std::move(files).error());
  if (!*files) {
    logging::info(kLogTarget, "provider config dir " + directory->string() +
                                  " does not exist; using built-ins only");
    return set;
  }
  std::set<std::string> user_ids;
  for (const auto& file : **files) load_user_file(file, user_ids, set);
  return set;
}

}  // namespace orvane::cortex::service::provider_config
