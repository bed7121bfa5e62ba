// The absolute-URL parser against the expectations a WHATWG-conformant parser produced
// (url_expectations.json, written by generate_url_expectations.mjs), and our failure texts.

#include "service/provider_config/absolute_url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace orvane::cortex::service::provider_config {
namespace {

// The path is set by the build. If the file cannot be opened, parsing the empty stream throws, so
// the test fails instead of passing without any cases.
nlohmann::json expectations() {
  std::ifstream in(ORVANE_URL_EXPECTATIONS);
  return nlohmann::json::parse(in);
}

std::string pathname(const AbsoluteUrl& url) {
  // An opaque path is kept as one string and returned as it stands. Otherwise each segment gets a
  // slash in front: a and b give /a/b, a single empty segment gives /, and no segments give an
  // empty text.
  if (url.opaque_path) return url.path.front();
  std::string out;
  for (const auto& segment : url.path) out += "/" + segment;
  return out;
}

// Empty for an absent or empty part, as browsers show them.
std::string with_prefix(const std::optional<std::string>& part, const char* prefix) {
  return part && !part->empty() ? prefix + *part : "";
}

TEST(AbsoluteUrl, AgreesWithTheReferenceParserOnEveryRecordedInput) {
  const auto data = expectations();
  // Guards against a cut-down expectations file, with which the loop would check little or
  // nothing.
  ASSERT_GT(data.at("cases").size(), 100u);
  for (const auto& c : data.at("cases")) {
    const std::string input = c.at("input");
    SCOPED_TRACE("input: " + input);
    const auto parsed = parse_absolute_url(input);
    // Has to be fatal: the checks below dereference the parsed URL, which exists only if the
    // parser and the record agree that the input is valid.
    ASSERT_EQ(parsed.has_value(), c.at("valid").get<bool>())
        << (parsed ? parsed->href() : parsed.error());
    if (!parsed) continue;
    EXPECT_EQ(parsed->href(), c.at("href").get<std::string>());
    // The recorded protocol includes the colon, while the parser keeps the scheme without it.
    EXPECT_EQ(parsed->scheme + ":", c.at("protocol").get<std::string>());
    EXPECT_EQ(parsed->username, c.at("username").get<std::string>());
    EXPECT_EQ(parsed->password, c.at("password").get<std::string>());
    EXPECT_EQ(parsed->host ? parsed->host->serialize() : "", c.at("hostname").get<std::string>());
    EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", c.at("port").get<std::string>());
    EXPECT_EQ(pathname(*parsed), c.at("pathname").get<std::string>());
    EXPECT_EQ(with_prefix(parsed->query, "?"), c.at("search").get<std::string>());
    EXPECT_EQ(with_prefix(parsed->fragment, "#"), c.at("hash").get<std::string>());
  }
}

TEST(AbsoluteUrl, AQuestionMarkOrHashAloneStillMakesAnEmptyQueryOrFragment) {
  const auto query = parse_absolute_url("https://example.com/?");
  ASSERT_TRUE(query);
  // Comparing with an optional that holds an empty string tells a present but empty query from an
  // absent one. The recorded search and hash values above cannot show this, since both forms are
  // empty there.
  EXPECT_EQ(query->query, std::optional<std::string>(""));
  EXPECT_FALSE(query->fragment);
  const auto fragment = parse_absolute_url("https://example.com/#");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->fragment, std::optional<std::string>(""));
  EXPECT_FALSE(parse_absolute_url("https://example.com/")->query);
}

TEST(AbsoluteUrl, FailuresNameTheirReason) {
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"api.example.com/v1", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://:443/", "empty host"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:12ab/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%25mple.com/", "invalid domain character"},
      {"foo://ex[ample/", "invalid domain character"},
      {"https://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_absolute_url(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.reason) << c.input;
  }
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
