/*
 * Keeps at most one loaded network per variant for the whole process, behind one mutex.
 * EnsureLoaded finds the model directory, loads the variant's weight file and reports failure as
 * false plus a message for LastError. Bayer and XTrans then hand out shared ownership and throw
 * when their variant is not loaded. Unloading drops only the cache's own reference, so a network
 * in use lives until its last holder lets go.
 */
#include "orvane/neural_cfa/neural_cfa_model_cache.h"

#include "model_directory.h"
#include "orvane/neural_cfa/safetensors.h"

#include <exception>
#include <stdexcept>
#include <system_error>

namespace orvane {
namespace {

// The network becomes const once loaded. If reading or LoadWeights throws, the half-filled object
// is freed and the cache never sees it.
template <typename Network>
std::shared_ptr<const Network> LoadNetwork(const std::filesystem::path& file, cudaStream_t stream) {
  const nn::SafetensorsTensorMap map = nn::LoadSafetensorsFile(file);
  auto network = std::make_shared<Network>();
  network->LoadWeights(map, stream);
  return network;
}

}  // namespace

NeuralCfaModelCache::NeuralCfaModelCache() = default;

NeuralCfaModelCache::~NeuralCfaModelCache() {
  last_error_.clear();
  xtrans_.reset();
  bayer_.reset();
}

NeuralCfaModelCache& NeuralCfaModelCache::Instance() {
  static NeuralCfaModelCache instance;
  return instance;
}

// The lock is held through the load, so a second caller waits and then finds the network present.
// When it is already loaded, `options` are ignored, even if they name another directory.
bool NeuralCfaModelCache::EnsureLoaded(NeuralCfaVariant variant, const NeuralCfaLoadOptions& options) {
  std::lock_guard lock(mutex_);
  if (variant == NeuralCfaVariant::XTrans ? xtrans_ != nullptr : bayer_ != nullptr) return true;
  return LoadVariantLocked(variant, options);
}

// Must run with mutex_ held. Standard exceptions end here as a message and false.
bool NeuralCfaModelCache::LoadVariantLocked(NeuralCfaVariant variant, const NeuralCfaLoadOptions& options) {
  try {
    const std::filesystem::path dir = ResolveModelDir(options);
    if (dir.empty()) {
      last_error_ =
          "NeuralCfa model directory not found (set ORVANE_NEURALCFA_MODEL_DIR or pass "
          "NeuralCfaLoadOptions::model_dir)";
      return false;
    }
    const bool xtrans = variant == NeuralCfaVariant::XTrans;
    const std::filesystem::path file = dir / (xtrans ? neural_cfa::kXTransWeightFile : neural_cfa::kBayerWeightFile);
    // With an error code, a failed file query counts as a missing file instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      last_error_ = "NeuralCfa weight file missing: " + file.string();
      return false;
    }
    if (xtrans) {
      xtrans_ = LoadNetwork<XTransNeuralCfa>(file, options.stream);
    } else {
      bayer_ = LoadNetwork<BayerNeuralCfa>(file, options.stream);
    }
    // One message serves both variants, so a successful load also clears an error left by the
    // other.
    last_error_.clear();
    return true;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    return false;
  }
}

bool NeuralCfaModelCache::IsLoaded(NeuralCfaVariant variant) const {
  std::lock_guard lock(mutex_);
  return variant == NeuralCfaVariant::XTrans ? xtrans_ != nullptr : bayer_ != nullptr;
}

std::shared_ptr<const BayerNeuralCfa> NeuralCfaModelCache::Bayer() const {
  std::lock_guard lock(mutex_);
  if (!bayer_) throw std::runtime_error("NeuralCfaModelCache::Bayer: variant not loaded");
  return bayer_;
}

std::shared_ptr<const XTransNeuralCfa> NeuralCfaModelCache::XTrans() const {
  std::lock_guard lock(mutex_);
  if (!xtrans_) throw std::runtime_error("NeuralCfaModelCache::XTrans: variant not loaded");
  return xtrans_;
}

std::string NeuralCfaModelCache::LastError() {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void NeuralCfaModelCache::Unload(NeuralCfaVariant variant) {
  std::lock_guard lock(mutex_);
  if (variant == NeuralCfaVariant::XTrans) {
    xtrans_.reset();
  } else {
    bayer_.reset();
  }
}

void NeuralCfaModelCache::UnloadAll() {
  std::lock_guard lock(mutex_);
  xtrans_.reset();
  bayer_.reset();
}

// Counts only what the cache still holds; a network unloaded here but kept by a caller is not
// included.
size_t NeuralCfaModelCache::ResidentWeightBytes() const {
  std::lock_guard lock(mutex_);
  return (bayer_ ? bayer_->ResidentWeightBytes() : 0) + (xtrans_ ? xtrans_->ResidentWeightBytes() : 0);
}

std::filesystem::path NeuralCfaModelCache::ResolveModelDir(const NeuralCfaLoadOptions& options) {
  return neural_cfa::ResolveModelDirWith(options.model_dir, neural_cfa::CurrentModelDirSearch());
}

}  // namespace orvane
