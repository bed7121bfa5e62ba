// The token cache follows the vault: the entries of refreshed credentials, rotated tokens and
// all, go when the credentials are revoked, and not while another registration names them.

#include "service/ai_runtime/credential_vault.h"
#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/registry.h"
#include "service/providers/task/dialect_provider.h"
#include "tests/service/providers/openai_codex_oauth/codex_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::cortex::service::providers::openai_codex_oauth::test {
namespace {

// Follows the number of cached token profiles through registration, refresh and revocation: three
// after three refreshes, still three after a repeated registration, one after the first three
// handles are revoked, and none at the end.
TEST(CodexCredentialRevocation, ReleasesTheCacheEntriesOfRevokedCredentials) {
  testing::FakeHttpServer api;
  testing::FakeHttpServer tokens;
  auto provider = std::make_shared<task::DialectProvider<CodexDialect>>(
      codex_profile(api.base_url()), http_util::build_http_client().value(),
      codex_oauth_settings_for(tokens.base_url()));
  auto providers = std::make_shared<image_analysis::ProviderMap>();
  providers->providers.emplace("test_codex", provider);
  ai_runtime::CredentialVault vault(std::nullopt);
  // This links the vault to the providers. Without it a revocation would stay inside the vault and
  // the cached profiles would remain.
  follow_credentials(vault, providers);

  const auto stale = [](int i) {
    return credential("at-" + std::to_string(i), "rt-" + std::to_string(i), now_seconds() - 60);
  };
  // Scripts one API reply per call and resolves the handle afresh each time. The resolved secret
  // is a local that lives until the call has finished, because the provider is handed only a view
  // of it.
  const auto list_with = [&](const std::string& handle) {
    api.script(testing::FakeReply::json(200, R"({"models":[]})"));
    const auto secret = vault.resolve(handle);
    EXPECT_TRUE(secret.ok());
    return run_to_completion(provider->list_models(secret.secret().view()));
  };
  constexpr int kCredentials = 3;
  std::vector<std::string> handles;
  for (int i = 0; i < kCredentials; ++i) {
    handles.push_back(vault.register_credential("test_codex", stale(i), std::nullopt));
    tokens.script(token_reply({{"access_token", "at-new-" + std::to_string(i)},
                               {"refresh_token", "rt-rotated-" + std::to_string(i)},
                               {"expires_in", 3600}}));
    ASSERT_TRUE(list_with(handles.back()).ok()) << i;
  }
  // The first credential's tokens registered once more.
  const std::string again = vault.register_credential("test_codex", stale(0), std::nullopt);
  // Each refresh brought a rotated refresh token, yet a credential still counts as one entry.
  // Registering the first tokens again adds none.
  EXPECT_EQ(provider->dialect().cached_profiles(), std::size_t{kCredentials});

  // The second and third entries go with their handles. The first stays because the later
  // registration names the same tokens.
  for (const auto& handle : handles) EXPECT_TRUE(vault.revoke(handle));
  EXPECT_EQ(provider->dialect().cached_profiles(), 1u);
  // The registration still standing keeps its refreshed profile: no second grant.
  ASSERT_TRUE(list_with(again).ok());
  // The token in the header comes from the first grant, and the token server still counts three
  // requests, so the kept entry was used rather than refreshed again.
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer at-new-0");
  EXPECT_EQ(tokens.requests().size(), std::size_t{kCredentials});

  EXPECT_TRUE(vault.revoke(again));
  EXPECT_EQ(provider->dialect().cached_profiles(), 0u);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::openai_codex_oauth::test
