// What a dialect gets when it defines only what every dialect must (encode, content_excerpt,
// answer): the single-image tasks over the default bearer authorization and send, and no
// analysis and no batch unless its traits say so; a dialect that says so without defining
// encode_batch has its batch refused before anything is sent.

#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/provider_test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::cortex::service::providers::task {
namespace {

using http_util::Json;
using provider_config::ProviderConfig;
using namespace test_support;

// Each call in these tests carries this key in its params, and make() does not hand it to the
// provider, so finding it in a request's header shows that it came from the call.
constexpr std::string_view kKey = "sk-minimal-dialect-2207";

// The answer is the reply itself.
class MinimalDialect final : public Dialect {
 public:
  MinimalDialect(const ProviderConfig& profile, http_util::HttpClient& client,
                 DialectTraits traits = {})
      : Dialect(profile, client, nullptr, traits) {}

  // The repair and the image are left out because no test here reads the request body.
  Json encode(const SingleRequest& request, const std::optional<SingleRepair>&) const override {
    return Json{{"model", request.model.slug}, {"contract", request.contract_name}};
  }
  std::string content_excerpt(const Json& reply) const override { return reply.dump(); }
  // Because the reply is handed back whole, a scripted body must already have the shape of the
  // task's answer: {"description": "A red kite"} is read as the caption "A red kite".
  image_analysis::ProviderResult<Json> answer(const Json& reply, std::string_view) const override {
    return reply;
  }
};

class MinimalDialectTest : public ::testing::Test {
 protected:
  // Must run before batch() or any other use of provider_, which is null until then. The server is
  // a member and already constructed, so its base_url() can go into the profile.
  void make(DialectTraits traits) {
    provider_ = std::make_shared<DialectProvider<MinimalDialect>>(
        test_profile("test_minimal", "minimal", api_.base_url(), "/v1/answer", "vision-1"),
        http_util::build_http_client().value(), traits);
  }

  image_analysis::ProviderResult<image_analysis::BatchImageAnalysis> batch() {
    const std::vector<image_analysis::BatchImageInput> images = {{kImage, ""}, {kImage, ""}};
    image_analysis::BatchAnalyzeParams params;
    params.images = images;
    params.credential = kKey;
    params.include_understanding = true;
    return run(provider_->batch_analyze_images(params));
  }

  // Declared before provider_, so it is destroyed only after the fixture has let go of the
  // provider that calls it.
  testing::FakeHttpServer api_;
  std::shared_ptr<TaskProvider> provider_;
};

TEST_F(MinimalDialectTest, DescribesWithTheCallsKeyAndOffersNoAnalysisOrBatch) {
  make({});
  api_.script(testing::FakeReply::json(200, R"({"description": "A red kite"})"));
  image_analysis::DescribeImageParams describe;
  describe.image = kImage;
  describe.credential = kKey;
  const auto described = run(provider_->describe_image(describe));
  ASSERT_TRUE(described.ok()) << described.error().text();
  EXPECT_EQ(described.value().caption, "A red kite");

  image_analysis::AnalyzeImageParams analyze;
  analyze.image = kImage;
  analyze.credential = kKey;
  analyze.include_understanding = true;
  const auto analysed = run(provider_->analyze_image(analyze));
  ASSERT_FALSE(analysed.ok());
  EXPECT_EQ(analysed.error().message(),
            "combined image analysis is not supported by this provider driver");
  const auto batched = batch();
  ASSERT_FALSE(batched.ok());
  EXPECT_EQ(batched.error().message(),
            "combined image analysis is not supported by this provider driver");

  // Three calls were made but one reply was scripted: the single entry is the description's
  // request, and neither refused call sent anything.
  const auto sent = api_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(kKey));
}

TEST_F(MinimalDialectTest, ABatchWithoutEncodeBatchIsRefusedBeforeAnyRequest) {
  // Declaring analysis takes the batch past the refusal seen in the test above, so the error now
  // comes from the missing encode_batch.
  make({.analyzes = true});
  const auto batched = batch();
  ASSERT_FALSE(batched.ok());
  EXPECT_EQ(batched.error().kind(), image_analysis::ProviderError::Kind::Upstream);
  EXPECT_EQ(batched.error().message(), kNoBatchEncoding);
  // Comparing with the constant alone would accept any wording; this pins that the message names
  // the function a dialect has to define.
  EXPECT_NE(batched.error().message().find("encode_batch"), std::string::npos);
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace orvane::cortex::service::providers::task
