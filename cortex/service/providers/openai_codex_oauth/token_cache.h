#pragma once

// The provider's token profiles, one entry per credential, and the refreshes in flight.
//
// An entry is keyed by the credential as registered (the SHA-256 of its refresh token, else of
// its access token, in base64url), so alternating credentials each keep the refresh token the
// token endpoint handed out last. The entries a registered credential can rebuild are bounded
// in number, the least recently used going first; an entry whose refresh token was rotated or
// marked spent cannot be rebuilt (the credential still names the old token, which the issuer
// would refuse or take as reuse), so it is never evicted. Any entry goes once every registered
// credential that names its key has been revoked (the vault tells the provider).
//
// A stale profile is refreshed once however many calls find it at the same time: the first
// call starts the refresh as a task of its own and every call, the first included, waits for
// its outcome and shares it. A call that leaves only stops waiting; the refresh lands in the
// cache all the same. A refresh whose task ended without an outcome (the runtime went away)
// lets the waiting calls look again. The lock is never held across the network exchange.

#include "runtime/wait_queue.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace orvane::cortex::service::providers::openai_codex_oauth {

inline constexpr std::size_t kTokenCacheEntries = 64;

// base64url without padding of the SHA-256 of the refresh token, else of the access token.
std::string token_cache_key(const CodexTokenProfile& profile);

// One refresh that others may wait for.
struct RefreshFlight {
  std::mutex mutex;
  runtime::detail::WaitQueue waiters;
  bool landed = false;
  // The outcome shared with every waiter; none when the leader gave up.
  std::optional<image_analysis::ProviderResult<CodexTokenProfile>> outcome;
};

// Completes once the flight has landed or was given up; throws when the waiting task is
// cancelled.
asio::awaitable<void> wait_for_landing(std::shared_ptr<RefreshFlight> flight);

class TokenCache {
 public:
  explicit TokenCache(std::size_t capacity = kTokenCacheEntries) : capacity_(capacity) {}

  // What a call does next.
  struct Fresh {
    CodexTokenProfile profile;
  };
  struct Join {
    std::shared_ptr<RefreshFlight> flight;
  };
  struct Lead {
    std::shared_ptr<RefreshFlight> flight;
    CodexTokenProfile current;  // the cached profile when there is one, else the parsed one
  };
  using Step = std::variant<Fresh, Join, Lead>;

  // A fresh profile (kept under `key`), a refresh to join, or a refresh to lead.
  Step begin(const std::string& key, const CodexTokenProfile& parsed, std::uint64_t now);

  // The refresh's outcome: kept under `key` when it succeeded, shared with the waiters.
  void land(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
            image_analysis::ProviderResult<CodexTokenProfile> outcome);

  // A refresh whose grant may have been used without its usable reply arriving: `current` is
  // kept under `key` with `rotated` (a new token the reply named) in place of its refresh
  // token, or without one, so no later call presents the spent token again; `outcome` is
  // shared with the waiters.
  void land_spent(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                  CodexTokenProfile current, std::optional<std::string> rotated,
                  image_analysis::ProviderResult<CodexTokenProfile> outcome);

  // The refresh ended without an outcome: the waiters look again.
  void abandon(const std::string& key, const std::shared_ptr<RefreshFlight>& flight);

  // The registered credentials that name `key` and are not revoked: when the last one is
  // revoked the key's entry goes, rotated or spent alike, and a refresh still in flight for it
  // lands nowhere, until a credential naming it is registered again. A key no registration
  // named is kept as before.
  void hold(const std::string& key);
  void let_go(const std::string& key);

  std::optional<CodexTokenProfile> cached(const std::string& key);
  std::size_t size();

 private:
  struct Entry {
    CodexTokenProfile profile;
    std::uint64_t last_used = 0;
    bool pinned = false;  // rotated or spent: kept whatever the bound
  };

  void store_locked(const std::string& key, CodexTokenProfile profile);
  void end_flight(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                  std::optional<CodexTokenProfile> kept,
                  std::optional<image_analysis::ProviderResult<CodexTokenProfile>> outcome);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, std::shared_ptr<RefreshFlight>> flights_;
  // Registrations per key; 0 for a key whose registrations were all revoked.
  std::unordered_map<std::string, std::size_t> holders_;
  std::uint64_t uses_ = 0;
};

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
