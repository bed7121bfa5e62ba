/*
 * Vets the engine's vectors and builds the per-item answers of a batch call. A BatchItems starts
 * with one blank slot per request item, and the handler either fails a slot at once or pends it.
 * The pend calls must follow the order of the inputs given to the engine, because finish matches
 * vectors to slots by position alone. response comes last, since it moves the slots out.
 */
#include "server/semantic/semantic_results.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace orvane::cortex::server::semantic {

std::optional<std::string> validate_embedding(const service::embedding::Embedding& embedding) {
  if (embedding.empty()) return "embedding must not be empty";
  for (float value : embedding) {
    if (!std::isfinite(value)) return "embedding contains non-finite values";
  }
  // Squares are summed in double because a tiny float's square can underflow: 1e-30 squared is
  // 1e-60, zero as a float but not as a double. So only a vector of all zeros is refused here.
  double sum = 0.0;
  for (float value : embedding) sum += static_cast<double>(value) * static_cast<double>(value);
  if (sum == 0.0) return "embedding norm is zero";
  return std::nullopt;
}

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now) {
  // A negative difference cast to unsigned would wrap to a huge count, so a `now` at or before
  // `start` gives 0.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string chosen_model_name(const std::string& requested,
                              const std::function<std::string()>& engine_name) {
  return requested.empty() ? engine_name() : requested;
}

BatchItems::BatchItems(std::size_t count) : items_(count) {}

void BatchItems::fail_item(std::size_t index, std::string model_name, Clock::time_point started,
                           std::string_view error) {
  // `index` is not checked and must be below the constructor's count. The request id is left
  // alone, as fail or pend has already set it.
  auto& item = items_[index];
  item.clear_embedding();
  item.set_dimension(0);
  item.set_model_name(std::move(model_name));
  item.set_elapsed_ms(elapsed_ms(started));
  item.set_ok(false);
  item.set_error(std::string(error));
}

void BatchItems::fail(std::size_t index, const std::string& request_id, std::string model_name,
                      Clock::time_point started, std::string_view error) {
  items_[index].set_request_id(request_id);
  fail_item(index, std::move(model_name), started, error);
}

void BatchItems::pend(std::size_t index, const std::string& request_id, std::string model_name,
                      Clock::time_point started) {
  items_[index].set_request_id(request_id);
  // With three items and item 1 failed, the pending indexes are 0 and 2, so the engine's second
  // vector lands in item 2.
  pending_.push_back(Pending{index, std::move(model_name), started});
}

void BatchItems::finish(base::Result<std::vector<service::embedding::Embedding>> vectors,
                        const BatchMessages& messages) {
  std::optional<std::string> shared_error;
  if (!vectors) {
    shared_error = fmt::format("{}{}", messages.engine_error, vectors.error().message);
  } else if (vectors->size() != pending_.size()) {
    // A wrong count leaves no way to tell which vector belongs to which item, and passing this
    // check keeps the indexing by k below in range.
    shared_error = fmt::format("{}expected {}, got {}", messages.count_mismatch, pending_.size(),
                               vectors->size());
  }
  for (std::size_t k = 0; k < pending_.size(); ++k) {
    auto& pending = pending_[k];
    if (shared_error) {
      fail_item(pending.index, std::move(pending.model_name), pending.started, *shared_error);
      continue;
    }
    auto& vector = (*vectors)[k];
    if (auto fault = validate_embedding(vector)) {
      fail_item(pending.index, std::move(pending.model_name), pending.started, *fault);
      continue;
    }
    auto& item = items_[pending.index];
    item.mutable_embedding()->Assign(vector.begin(), vector.end());
    item.set_dimension(static_cast<std::uint32_t>(vector.size()));
    item.set_model_name(std::move(pending.model_name));
    item.set_elapsed_ms(elapsed_ms(pending.started));
    item.set_ok(true);
    item.clear_error();
  }
  // The model names have been moved out, so the entries must not be used again.
  pending_.clear();
}

::semantic::EmbeddingBatchResponse BatchItems::response(Clock::time_point batch_started) {
  ::semantic::EmbeddingBatchResponse response;
  response.mutable_items()->Reserve(static_cast<int>(items_.size()));
  for (auto& item : items_) *response.add_items() = std::move(item);
  items_.clear();
  response.set_elapsed_ms(elapsed_ms(batch_started));
  return response;
}

}  // namespace orvane::cortex::server::semantic
