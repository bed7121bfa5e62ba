/*
 * Builds the JSON Schema text that describes the answer expected for a set of options. Each
 * enabled option adds a property and its name in the required list, so every property offered is
 * also mandatory. The result is closed to other members, and for a batch it becomes the item type
 * of a "results" array inside a second closed object.
 */
#include "service/image_analysis/output_contract.h"

#include <nlohmann/json.hpp>

namespace orvane::cortex::service::image_analysis {

namespace {

using Json = nlohmann::json;  // objects keep their members in byte order of the names

constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

const char* title_for(const SchemaOptions& options) {
  // Batch is tested first because it outranks the content flags. With no flag set, the last title
  // is used for a schema without properties.
  if (options.batch) return "OrvaneImageAnalysisBatch";
  if (options.understanding && options.rating) return "OrvaneImageAnalysisFlat";
  if (options.rating) return "OrvaneImageRating";
  return "OrvaneImageUnderstanding";
}

Json closed_object(const char* title, Json required, Json properties) {
  return Json{{"$schema", kSchemaDialect},
              {"title", title},
              {"type", "object"},
              {"additionalProperties", false},
              {"required", std::move(required)},
              {"properties", std::move(properties)}};
}

}  // namespace

std::string image_analysis_schema(const SchemaOptions& options) {
  // Explicit array and object: a default Json is null and would print as null, not [] or {}, when
  // no option adds anything.
  Json required = Json::array();
  Json properties = Json::object();
  if (options.batch) {
    required.push_back("index");
    properties["index"] = {{"type", "integer"}, {"minimum", 0}};
  }
  if (options.understanding) {
    required.push_back("description");
    properties["description"] = {
        {"type", "string"}, {"minLength", 1}, {"description", "A concise image description."}};
  }
  if (options.rating) {
    required.push_back("rating");
    properties["rating"] = {{"type", "integer"},
                            {"minimum", 1},
                            {"maximum", 5},
                            {"description", "The app star rating, from 1 (poor) to 5 (excellent)."}};
    // Nested under rating, so asking for a reason without a rating adds nothing.
    if (options.rating_reason) {
      required.push_back("rating_reason");
      properties["rating_reason"] = {
          {"type", "string"},
          {"description",
           "A concise image-grounded rationale for the rating. Do not restate a numeric score, "
           "star count, grade, or a different rating here."}};
    }
  }
  const char* title = title_for(options);
  Json answer = closed_object(title, std::move(required), std::move(properties));
  if (options.batch) {
    // The per-image schema moves in whole, keeping its own "$schema" and the same title as the
    // wrapper. minItems 1 rules out an empty batch answer.
    Json results = {{"type", "array"}, {"minItems", 1}, {"items", std::move(answer)}};
    answer = closed_object(title, Json::array({"results"}), Json{{"results", std::move(results)}});
  }
  // Members print in name order, so equal options give identical text, indented by two spaces.
  return answer.dump(2);
}

}  // namespace orvane::cortex::service::image_analysis
