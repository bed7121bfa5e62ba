#pragma once

// Reading a reply the way the task flow reads it, without sending anything: the dialect's
// output ceiling, its answer under the task's contract, then the shared readers (the dialect's
// own for an analysis and a batch). Tests of a driver's replies and its fuzz targets go this
// way, so they exercise the one path production runs.

#include "service/providers/task/dialect.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>

namespace orvane::cortex::service::providers::test_support {

// The client of a dialect that only reads replies: every send fails.
class NoClient final : public http_util::HttpClient {
 public:
  asio::awaitable<base::Expected<http_util::HttpResponse, http_util::TransportError>> send(
      http_util::HttpRequest) override {
    co_return base::unexpected(http_util::TransportError{"other", "no client in this test"});
  }
};

template <typename Result, typename Read>
image_analysis::ProviderResult<Result> read_answer(const task::Dialect& dialect,
                                                   const http_util::Json& reply,
                                                   std::string_view contract, Read read) {
  if (auto ceiling = dialect.output_ceiling(reply)) return *ceiling;
  auto answer = dialect.answer(reply, contract);
  if (!answer.ok()) return answer.error();
  return read(answer.value());
}

inline image_analysis::ProviderResult<image_analysis::ImageUnderstanding> read_described(
    const task::Dialect& dialect, const http_util::Json& reply, const task::ReplyStamp& stamp) {
  return read_answer<image_analysis::ImageUnderstanding>(
      dialect, reply, image_analysis::kUnderstandingContractName,
      [&](const http_util::Json& answer) { return task::read_understanding(answer, stamp); });
}

inline image_analysis::ProviderResult<image_analysis::ImageRating> read_scored(
    const task::Dialect& dialect, const http_util::Json& reply, const task::ReplyStamp& stamp) {
  return read_answer<image_analysis::ImageRating>(
      dialect, reply, image_analysis::kRatingContractName,
      [&](const http_util::Json& answer) { return task::read_rating(answer, stamp); });
}

inline image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_analysed(
    const task::Dialect& dialect, const http_util::Json& reply, const task::ReplyStamp& stamp,
    task::AnalysisParts parts) {
  return read_answer<image_analysis::ImageAnalysis>(
      dialect, reply, image_analysis::kAnalysisContractName,
      [&](const http_util::Json& answer) { return dialect.read_analysis(answer, stamp, parts); });
}

// The batch reply's parse for `pending` items of `count`, or the output ceiling.
inline image_analysis::ProviderResult<task::BatchParse> read_batch_reply(
    const task::Dialect& dialect, const http_util::Json& reply, const task::ReplyStamp& stamp,
    std::uint64_t count, std::span<const std::uint64_t> pending, task::AnalysisParts parts) {
  const std::string content = dialect.content_excerpt(reply);
  if (auto ceiling = dialect.output_ceiling(reply)) return *ceiling;
  return dialect.read_batch(reply, stamp, count, pending, parts, content);
}

// Every reading above, for a fuzz target: the stamp and the excerpt, then each task's reading
// and the batch's with every part combination.
inline void read_every_way(const task::Dialect& dialect, const http_util::Json& reply) {
  const task::ReplyStamp stamp = dialect.stamp({{}, reply, {}}, "m");
  (void)dialect.content_excerpt(reply);
  (void)read_described(dialect, reply, stamp);
  (void)read_scored(dialect, reply, stamp);
  const std::uint64_t pending[] = {0, 1, 2};
  for (const task::AnalysisParts parts :
       {task::AnalysisParts{true, true}, task::AnalysisParts{true, false},
        task::AnalysisParts{false, true}}) {
    (void)read_analysed(dialect, reply, stamp, parts);
    (void)read_batch_reply(dialect, reply, stamp, 3, pending, parts);
  }
}

}  // namespace orvane::cortex::service::providers::test_support
