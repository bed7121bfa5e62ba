// Provider errors as a client sees them, and which provider a request's id selects.

#include "service/image_analysis/find_provider.h"
#include "service/image_analysis/provider_error_status.h"
#include "service/image_analysis/mock_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvane::cortex::service::image_analysis {
namespace {

namespace ai = orvane::ai;

// One row gives the error to map and the three header fields it must become. `name` turns into the
// suffix of the gtest case, so it has to be unique in the table and hold only letters, digits and
// underscores.
struct StatusCase {
  const char* name;
  ProviderError error;
  ai::AiResponseStatus status;
  ai::AiErrorCode code;
  std::string message;
};

class ErrorStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorStatus, MapsOntoTheHeader) {
  const FailureStatus mapped = provider_error_status(GetParam().error);
  EXPECT_EQ(mapped.status, GetParam().status);
  EXPECT_EQ(mapped.code, GetParam().code);
  EXPECT_EQ(mapped.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorStatus,
    ::testing::Values(
        StatusCase{"schema", ProviderError::schema_validation(), ai::AI_STATUS_PROVIDER_ERROR,
                   ai::AI_ERROR_PAYLOAD_DECODE, "provider response failed schema validation"},
        StatusCase{"invalid_response", ProviderError::invalid_response("no JSON object in the output"),
                   ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_PAYLOAD_DECODE, "no JSON object in the output"},
        StatusCase{"invalid_response_blank", ProviderError::invalid_response(" \t\u3000"),
                   ai::AI_STATUS_PROVIDER_ERROR, ai::AI_ERROR_PAYLOAD_DECODE,
                   "provider response failed schema validation"},
        StatusCase{"transient", ProviderError::transient(), ai::AI_STATUS_PROVIDER_UNAVAILABLE,
                   ai::AI_ERROR_PROVIDER_5XX, "provider returned a transient error"},
        StatusCase{"upstream_untrimmed", ProviderError::upstream("  HTTP 401  "), ai::AI_STATUS_PROVIDER_ERROR,
                   ai::AI_ERROR_INTERNAL, "  HTTP 401  "},
        StatusCase{"upstream_blank", ProviderError::upstream(""), ai::AI_STATUS_PROVIDER_ERROR,
                   ai::AI_ERROR_INTERNAL, "provider returned an error"},
        StatusCase{"unknown_model", ProviderError::unknown_model(), ai::AI_STATUS_INVALID_ARGUMENT,
                   ai::AI_ERROR_INTERNAL, "requested model id is not present in the provider config"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call makes a new object, so comparing handles in the test below shows which entry of the
// map was picked, not merely that some mock came back.
ProviderHandle mock_named(std::string id) {
  MockProviderSettings settings;
  settings.provider_id = std::move(id);
  return std::make_shared<MockImageAnalysisProvider>(settings);
}

TEST(FindProvider, BlankSelectsTheDefaultAndOtherIdsAreExact) {
  // The default id is named while the map has no providers, so even the default lookup ends in
  // null.
  ProviderMap map{"mock", {}};
  EXPECT_EQ(find_provider(map, ""), nullptr) << "an empty map holds nothing";
  const auto mock = mock_named("mock");
  const auto other = mock_named("other");
  map.providers = {{"mock", mock}, {"other", other}};
  EXPECT_EQ(find_provider(map, ""), mock);
  // The no-break space U+00A0 counts as blank here, so testing for ASCII spaces alone would not be
  // enough.
  EXPECT_EQ(find_provider(map, " \t\u00a0"), mock);
  EXPECT_EQ(find_provider(map, "other"), other);
  // An id that matches no key gives null and does not fall back to the default, although "mock" is
  // the default here. Case counts as well, so "Mock" is a different id.
  EXPECT_EQ(find_provider(map, " mock"), nullptr) << "a named id is not trimmed";
  EXPECT_EQ(find_provider(map, "Mock"), nullptr);
}

}  // namespace
}  // namespace orvane::cortex::service::image_analysis
