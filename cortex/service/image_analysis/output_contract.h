#pragma once

// The JSON answer shapes the service owns for each image-analysis task. The same text goes
// into the system prompt and, where a provider's API takes one, into its structured-output
// setting, so the model sees one contract and the typed parsers read against it.

#include <string>
#include <string_view>

namespace orvane::cortex::service::image_analysis {

struct SchemaOptions {
  bool understanding = false;
  bool rating = false;
  bool rating_reason = false;  // only together with `rating`
  bool batch = false;
};

// The contract as indented JSON (two spaces, members in byte order of their names), built
// anew on every call.
std::string image_analysis_schema(const SchemaOptions& options);

// The names that the drivers pass beside the contract where an API asks for one.
inline constexpr std::string_view kUnderstandingContractName = "orvane_image_understanding";
inline constexpr std::string_view kRatingContractName = "orvane_image_rating";
inline constexpr std::string_view kAnalysisContractName = "orvane_image_analysis_flat";
inline constexpr std::string_view kBatchContractName = "orvane_image_analysis_batch";

}  // namespace orvane::cortex::service::image_analysis
