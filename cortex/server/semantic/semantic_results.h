#pragma once

// What every semantic handler shares: the check of a returned vector, whole elapsed
// milliseconds, the model-name rule and the result items of the batch calls.

#include "base/result.h"
#include "semantic.pb.h"
#include "service/embedding/embedding.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server::semantic {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kSemanticLogTarget = "orvane_cortex::server::semantic";

// Nothing for a vector that may be sent, else why not: no values, a NaN or an infinity, or
// a sum of squares (in double precision) of zero.
std::optional<std::string> validate_embedding(const service::embedding::Embedding& embedding);

// Whole milliseconds from `start` to `now`, rounded down.
std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now = Clock::now());

// The request's name when it has one, exactly as sent; the engine's otherwise.
std::string chosen_model_name(const std::string& requested,
                              const std::function<std::string()>& engine_name);

// The texts that frame the failures of one kind of batch call.
struct BatchMessages {
  std::string_view engine_error;    // "failed to embed text batch: "
  std::string_view count_mismatch;  // "text embedding count mismatch: "
};
inline constexpr BatchMessages kTextBatchMessages{"failed to embed text batch: ",
                                                  "text embedding count mismatch: "};
inline constexpr BatchMessages kImageBatchMessages{"failed to embed image batch: ",
                                                   "image embedding count mismatch: "};

// The result items of one batch call, in request order. Items that fail their input check
// are answered at once; the others wait for the one engine call.
class BatchItems {
 public:
  explicit BatchItems(std::size_t count);

  // Request item `index` failed before reaching the engine.
  void fail(std::size_t index, const std::string& request_id, std::string model_name,
            Clock::time_point started, std::string_view error);
  // Request item `index` goes to the engine, after the items pended before it.
  void pend(std::size_t index, const std::string& request_id, std::string model_name,
            Clock::time_point started);

  std::size_t pending_count() const { return pending_.size(); }

  // The k-th vector answers the k-th pending item; an engine error or a wrong count fails
  // every pending item, a failed vector check only its own.
  void finish(base::Result<std::vector<service::embedding::Embedding>> vectors,
              const BatchMessages& messages);

  ::semantic::EmbeddingBatchResponse response(Clock::time_point batch_started);

 private:
  struct Pending {
    std::size_t index;
    std::string model_name;
    Clock::time_point started;
  };

  void fail_item(std::size_t index, std::string model_name, Clock::time_point started,
                 std::string_view error);

  std::vector<::semantic::EmbeddingBatchItem> items_;
  std::vector<Pending> pending_;
};

}  // namespace orvane::cortex::server::semantic
