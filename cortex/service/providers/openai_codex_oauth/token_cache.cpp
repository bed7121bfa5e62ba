/*
 * Hands out cached token profiles and lets one caller refresh a stale one while the others wait. A
 * call asks `begin` first; whoever gets a Lead must finish with `land`, `land_spent` or `abandon`,
 * since only these remove the flight and wake its waiters. All three end in `end_flight`, which
 * updates the maps under the cache's mutex and then the flight under its own. Registration counts
 * decide whether a profile may still be stored.
 */
#include "service/providers/openai_codex_oauth/token_cache.h"

#include "service/providers/openai_codex_oauth/jwt_claims.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// The result changes when the refresh token does, so a caller has to keep the key of the
// credential as registered rather than compute it from a refreshed profile.
std::string token_cache_key(const CodexTokenProfile& profile) {
  const std::string& identity =
      profile.refresh_token ? *profile.refresh_token : profile.access_token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The wait owns a share of the flight, which therefore outlives its removal from flights_.
asio::awaitable<void> wait_for_landing(std::shared_ptr<RefreshFlight> flight) {
  auto wait = runtime::detail::wait_until(std::move(flight), &RefreshFlight::waiters,
                                          [](const RefreshFlight& f) { return f.landed; });
  co_await std::move(wait);
}

TokenCache::Step TokenCache::begin(const std::string& key, const CodexTokenProfile& parsed,
                                   std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry != entries_.end()) {
    // A stale entry counts as used too, which keeps it from being the next one evicted while its
    // refresh runs.
    entry->second.last_used = ++uses_;
    if (!needs_refresh(entry->second.profile, now)) return Fresh{entry->second.profile};
  }
  // The cached profile goes before the parsed one because it may hold a newer refresh token than
  // the credential.
  CodexTokenProfile current = entry != entries_.end() ? entry->second.profile : parsed;
  // Only a parsed profile without an entry can pass here; a cached one was already found stale
  // above.
  if (!needs_refresh(current, now)) {
    store_locked(key, current);
    return Fresh{std::move(current)};
  }
  // Lookup and insertion happen under the same lock, so two calls cannot both lead for one key.
  if (const auto flight = flights_.find(key); flight != flights_.end()) return Join{flight->second};
  auto flight = std::make_shared<RefreshFlight>();
  flights_.emplace(key, flight);
  return Lead{std::move(flight), std::move(current)};
}

void TokenCache::land(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                      image_analysis::ProviderResult<CodexTokenProfile> outcome) {
  std::optional<CodexTokenProfile> kept;
  // A failed outcome keeps nothing, and an existing entry stays as it was.
  if (outcome.ok()) kept = outcome.value();
  end_flight(key, flight, std::move(kept), std::move(outcome));
}

void TokenCache::land_spent(const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
                            CodexTokenProfile current, std::optional<std::string> rotated,
                            image_analysis::ProviderResult<CodexTokenProfile> outcome) {
  // With no rotated token this clears the refresh token, which also changes the profile's own key
  // and so pins the entry.
  current.refresh_token = std::move(rotated);
  end_flight(key, flight, std::move(current), std::move(outcome));
}

void TokenCache::abandon(const std::string& key, const std::shared_ptr<RefreshFlight>& flight) {
  end_flight(key, flight, std::nullopt, std::nullopt);
}

void TokenCache::end_flight(
    const std::string& key, const std::shared_ptr<RefreshFlight>& flight,
    std::optional<CodexTokenProfile> kept,
    std::optional<image_analysis::ProviderResult<CodexTokenProfile>> outcome) {
  {
    // The profile is stored and the flight removed in one locked step, before anyone is woken: a
    // waiter that calls `begin` again meets the new state and not the finished flight.
    std::lock_guard lock(mutex_);
    if (kept) store_locked(key, std::move(*kept));
    // The pointer comparison leaves a different flight under the same key alone.
    if (const auto found = flights_.find(key); found != flights_.end() && found->second == flight)
      flights_.erase(found);
  }
  // Waiters are collected under the flight's mutex but completed after it is released, so resumed
  // code can take that mutex.
  std::vector<runtime::detail::WaitCompletion> woken;
  {
    std::lock_guard lock(flight->mutex);
    flight->landed = true;
    flight->outcome = std::move(outcome);
    woken = flight->waiters.take_all();
  }
  runtime::detail::complete_all(std::move(woken));
}

void TokenCache::store_locked(const std::string& key, CodexTokenProfile profile) {
  // A count of 0 means revoked and refuses the profile; a key missing from the map was never
  // registered and is stored.
  if (const auto held = holders_.find(key); held != holders_.end() && held->second == 0) return;
  // A profile still keyed by its own tokens is what the registered credential rebuilds; one
  // whose refresh token was rotated or spent is known nowhere else, so it is never evicted.
  const bool pinned = token_cache_key(profile) != key;
  if (!pinned && !entries_.contains(key)) {
    std::size_t rebuildable = 0;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.pinned) continue;
      ++rebuildable;
      if (oldest == entries_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    // With a capacity of 64 and 64 rebuildable entries, one goes and the new one makes 64 again.
    // Pinned entries are not counted, so size() can be larger. The end() test covers a capacity of
    // 0 with nothing to evict.
    if (rebuildable >= capacity_ && oldest != entries_.end()) entries_.erase(oldest);
  }
  entries_.insert_or_assign(key, Entry{std::move(profile), ++uses_, pinned});
}

void TokenCache::hold(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Also lifts the mark of an earlier revocation, as a count of 0 becomes 1.
  ++holders_[key];
}

void TokenCache::let_go(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& held = holders_[key];
  if (held > 0) --held;
  if (held > 0) return;
  // The zero count stays in holders_ on purpose: it makes store_locked drop the result of a
  // refresh that lands later.
  if (const auto entry = entries_.find(key); entry != entries_.end()) entries_.erase(entry);
}

// Returns a copy without checking freshness or counting as a use.
std::optional<CodexTokenProfile> TokenCache::cached(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.profile;
}

std::size_t TokenCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
