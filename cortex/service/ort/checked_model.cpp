#include "service/ort/checked_model.h"

#include "service/ort/ort_environment.h"

#include <onnxruntime_session_options_config_keys.h>

#include <string>
#include <utility>

namespace orvane::cortex::service::ort {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

base::Expected<base::CheckedFile, base::FileRefusal> open_model_file(
    const std::filesystem::path& model) {
  return base::CheckedFile::open(model, kModelFileLimit);
}

Ort::Session session_from_checked_model(const base::CheckedFile& model, std::string_view shown,
                                        Ort::SessionOptions& options) {
  const std::string name = model.descriptor_path().string();
  // Separate weight files would be looked up beside the model, by name; pointing the lookup
  // inside the model file itself, where no file can be, refuses them instead.
  options.AddConfigEntry(kOrtSessionOptionsModelExternalInitializersFileFolderPath, name.c_str());
  try {
    return Ort::Session(ort_environment(), name.c_str(), options);
  } catch (const Ort::Exception& e) {
    std::string text = e.what();
    replace_all(text, name, shown);
    throw Ort::Exception(std::move(text), e.GetOrtErrorCode());
  }
}

}  // namespace orvane::cortex::service::ort
