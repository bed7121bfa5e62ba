/*
 * Opens a model file, checks it against what is expected of it, and builds an ONNX Runtime session
 * from it. The CheckedFile from open_model_file is meant for session_from_checked_model, which
 * loads by the path of the open descriptor and not by the model's own path, so the check and the
 * load refer to the same open file. The size is compared before the digest, which has to read the
 * whole file.
 */
#include "service/ort/checked_model.h"

#include "base/file_digest.h"
#include "base/ordinary_filesystem.h"
#include "service/ort/ort_environment.h"

#include <fmt/format.h>
#include <unistd.h>

#include <onnxruntime_session_options_config_keys.h>

#include <cerrno>
#include <string>
#include <utility>

namespace orvane::cortex::service::ort {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

base::Expected<base::CheckedFile, base::FileRefusal> open_model_file(
    const std::filesystem::path& model, const ModelExpectation& expected) {
  auto file = base::CheckedFile::open(model, kModelFileLimit);
  if (!file) return file;
  // The filesystem first: a pseudo-file is named as what it is, whatever size it claims.
  if (auto ordinary = base::require_ordinary_filesystem(file->descriptor()); !ordinary) {
    return base::unexpected(std::move(ordinary).error());
  }
  if (file->size() == 0) return base::unexpected(base::FileRefusal{0, "model file is empty"});
  if (expected.size && *expected.size != file->size()) {
    return base::unexpected(
        base::FileRefusal{0, fmt::format("size mismatch: expected {} bytes, got {} bytes",
                                         *expected.size, file->size())});
  }
  // An empty digest means none is expected, and the file is then not hashed.
  if (!expected.sha256.empty()) {
    auto digest = base::sha256_hex(*file);
    if (!digest) return base::unexpected(std::move(digest).error());
    if (!base::digests_match(expected.sha256, *digest)) {
      return base::unexpected(base::FileRefusal{
          0, fmt::format("sha256 mismatch: expected {}, got {}", expected.sha256, *digest)});
    }
    // Hashing may leave the offset away from the start, so it is set back for the next reader of
    // this descriptor.
    if (::lseek(file->descriptor(), 0, SEEK_SET) != 0) {
      return base::unexpected(base::FileRefusal{errno, {}});
    }
  }
  return file;
}

// The model must stay open during the call, because the path given to the runtime stands for its
// descriptor.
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
    // The runtime's message may quote the descriptor path, which means nothing to a reader, so the
    // caller's name for the model takes its place; the error code is kept.
    replace_all(text, name, shown);
    throw Ort::Exception(std::move(text), e.GetOrtErrorCode());
  }
}

}  // namespace orvane::cortex::service::ort
