#pragma once

// The typed reading of a model's answer object, shared by the drivers whatever reply carried
// it: the understanding part (caption, tags, scene, confidence), the rating part (a whole
// number from 1 to 5, rubric, reasons), and the reply's usage where the profile says.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"

#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::task {

// Which parts an analysis answer must carry: the ones the request asked for.
struct AnalysisParts {
  bool understanding = true;
  bool rating = true;
};

// What every result carries besides the answer.
struct ReplyStamp {
  std::string model;
  std::string request_id;
  image_analysis::ProviderUsage usage;
};

// Sets the stamp on a result record (an understanding, a rating, an analysis or a batch).
template <typename Record>
void apply_stamp(Record& record, const ReplyStamp& stamp) {
  record.model = stamp.model;
  record.provider_request_id = stamp.request_id;
  record.usage = stamp.usage;
}

// The member, or null when the answer is not an object or lacks it.
const http_util::Json* answer_member(const http_util::Json& answer, std::string_view name);

// The usage object where the profile says, all zeros when it names no place.
image_analysis::ProviderUsage reply_usage(const provider_config::ProviderConfig& profile,
                                          const http_util::Json& reply);

// SchemaValidation when the caption is empty.
image_analysis::ProviderResult<image_analysis::ImageUnderstanding> read_understanding(
    const http_util::Json& answer, const ReplyStamp& stamp);

// SchemaValidation when the rating is not a whole number from 1 to 5.
image_analysis::ProviderResult<image_analysis::ImageRating> read_rating(
    const http_util::Json& answer, const ReplyStamp& stamp);

// The requested parts of one answer object, each read and checked as above; parts not
// requested are left out of the result.
image_analysis::ProviderResult<image_analysis::ImageAnalysis> read_analysis_parts(
    const http_util::Json& answer, const ReplyStamp& stamp, AnalysisParts parts);

// One flat answer object: the requested parts must be there and valid; parts not requested
// are left out of the result.
image_analysis::ProviderResult<image_analysis::ImageAnalysis> parse_flat_analysis(
    const http_util::Json& answer, const ReplyStamp& stamp, AnalysisParts parts);

}  // namespace orvane::cortex::service::providers::task
