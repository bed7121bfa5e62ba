/*
 * Builds the OAuth settings from an issuer, with the other values fixed here.
 */
#include "service/providers/openai_codex_oauth/oauth_settings.h"

namespace orvane::cortex::service::providers::openai_codex_oauth {

CodexOAuthSettings codex_oauth_settings_for(std::string issuer) {
  CodexOAuthSettings settings;
  settings.client_id = "kdw_T4nRbV8sLq2XyH6mPc3JzW9f";
  // Must come before the move below, which gives the issuer's text away. The issuer carries no
  // trailing slash, since the path brings its own.
  settings.token_url = issuer + "/oauth/token";
  settings.issuer = std::move(issuer);
  settings.redirect_uri = "http://127.0.0.1:1455/auth/callback";
  settings.scope = "openid profile email offline_access";
  return settings;
}

CodexOAuthSettings builtin_codex_oauth_settings() {
  return codex_oauth_settings_for("https://auth.openai.com");
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
