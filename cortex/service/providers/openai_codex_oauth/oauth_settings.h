#pragma once

// The driver's OAuth settings: chosen once by the program at start-up, copied into each
// provider and never changed. The program passes the built-in values; tests pass settings
// whose token endpoint is a loopback server. Nothing here is read from the environment.

#include <string>

namespace orvane::cortex::service::providers::openai_codex_oauth {

struct CodexOAuthSettings {
  std::string client_id;     // the public client identifier
  std::string issuer;        // the authentication host's base address
  std::string token_url;     // issuer + "/oauth/token"
  std::string redirect_uri;  // the loopback login callback; carried, never read
  std::string scope;
};

// The settings for an issuer: its token endpoint and the built-in client, callback and scope.
CodexOAuthSettings codex_oauth_settings_for(std::string issuer);

// The settings of the shipped program: the public issuer.
CodexOAuthSettings builtin_codex_oauth_settings();

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
