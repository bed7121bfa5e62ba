#pragma once

// The process-wide owner of the two demosaic networks. On request it finds the model
// directory, reads bayer.safetensors or xtrans.safetensors, loads the network of that variant
// and keeps it until it is unloaded. Load failures are recorded as text instead of thrown.
//
// Callers receive a network as a shared handle: Unload only drops the cache's own hold, so a
// thread still running the network keeps it (and its device memory) alive until it lets go.

#include "orvane/neural_cfa/bayer_neural_cfa.h"
#include "orvane/neural_cfa/neural_cfa_export.h"
#include "orvane/neural_cfa/xtrans_neural_cfa.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

enum class NeuralCfaVariant : int32_t { Bayer = 0, XTrans = 1 };

struct NeuralCfaLoadOptions {
  std::filesystem::path model_dir;  // when not empty, the model directory
  cudaStream_t stream = nullptr;    // where the weights are uploaded
};

class ORVANE_NEURALCFA_API NeuralCfaModelCache {
 public:
  NeuralCfaModelCache();
  ~NeuralCfaModelCache();
  NeuralCfaModelCache(const NeuralCfaModelCache&) = delete;
  NeuralCfaModelCache& operator=(const NeuralCfaModelCache&) = delete;

  static NeuralCfaModelCache& Instance();

  // True at once when the variant is present; otherwise loads it. Never throws for a load failure.
  bool EnsureLoaded(NeuralCfaVariant variant, const NeuralCfaLoadOptions& options);
  bool IsLoaded(NeuralCfaVariant variant) const;
  // The loaded network; throws when the variant is not loaded.
  std::shared_ptr<const BayerNeuralCfa> Bayer() const;
  std::shared_ptr<const XTransNeuralCfa> XTrans() const;
  std::string LastError();
  void Unload(NeuralCfaVariant variant);
  void UnloadAll();
  size_t ResidentWeightBytes() const;

  // The model directory, or an empty path when none is found. Takes no lock.
  static std::filesystem::path ResolveModelDir(const NeuralCfaLoadOptions& options);

 private:
  bool LoadVariantLocked(NeuralCfaVariant variant, const NeuralCfaLoadOptions& options);

  mutable std::mutex mutex_;
  std::shared_ptr<const BayerNeuralCfa> bayer_;
  std::shared_ptr<const XTransNeuralCfa> xtrans_;
  std::string last_error_;
};

}  // namespace orvane
