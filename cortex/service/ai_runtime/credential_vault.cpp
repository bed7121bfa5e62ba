/*
 * Keeps registered secrets in one table behind one mutex and serves handles, copies and masked
 * texts from it. Registering, or removing an expired entry, raises a generation count and drops
 * the cached snapshot; the next text to be masked gathers a new one. Slow or foreign work, such as
 * calling watchers, ordering secrets, reading texts and freeing old snapshots, is kept outside the
 * lock, which is why several locals are declared before it. Expired entries leave the table only
 * when their handle is resolved or revoked.
 */
#include "service/ai_runtime/credential_vault.h"

#include "base/durations.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

namespace {

bool openssl_random(std::span<std::uint8_t> out) {
  // RAND_bytes answers 1 on success and other values on failure, so the test is for exactly 1. Its
  // length is an int; the vault asks for 16 bytes.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

std::string uuid_v4_text(std::span<const std::uint8_t, 16> random_bytes) {
  std::array<std::uint8_t, 16> bytes;
  std::copy(random_bytes.begin(), random_bytes.end(), bytes.begin());
  // The high four bits become the version and the top two bits of byte 8 the variant: 0xAB turns
  // into 0x4B here, and 0xFF into 0xBF below. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

SecretSnapshot::SecretSnapshot(std::vector<std::shared_ptr<const runtime::SecretBuffer>> secrets)
    : owners_(std::move(secrets)) {
  // The list keeps views, not copies, so they must point into buffers that `owners_` already
  // holds. The vector of views itself may go once the list is built.
  std::vector<std::string_view> views;
  views.reserve(owners_.size());
  for (const auto& secret : owners_) views.push_back(secret->view());
  list_ = SecretList(views);
}

CredentialVault::CredentialVault(std::optional<Ttl> default_ttl, ClockSource clock,
                                 RandomSource random)
    : default_ttl_(default_ttl),
      clock_(clock ? std::move(clock) : ClockSource([] { return Clock::now(); })),
      random_(random ? std::move(random) : RandomSource(openssl_random)),
      state_(std::string(kLockName)) {}

std::optional<CredentialVault::Instant> CredentialVault::expiry_from(Instant now,
                                                                     std::optional<Ttl> ttl) const {
  // A lifetime given at registration wins over the default, even when it is the longer one.
  if (ttl) return base::saturating_deadline(now, *ttl);
  if (default_ttl_) return base::saturating_deadline(now, *default_ttl_);
  return std::nullopt;
}

std::shared_ptr<const SecretSnapshot> CredentialVault::changed(State& state) {
  ++state.generation;
  return std::exchange(state.snapshot, nullptr);
}

std::string CredentialVault::register_credential(std::string_view provider_id, std::string&& secret,
                                                 std::optional<Ttl> ttl) {
  // Taken over before anything can fail, so the caller's string gives up the secret even when the
  // random source then throws.
  auto stored = std::make_shared<const runtime::SecretBuffer>(std::move(secret));
  std::array<std::uint8_t, 16> random_bytes{};
  if (!random_(random_bytes)) {
    throw std::runtime_error("failed to draw random bytes for a credential handle");
  }
  std::string handle = uuid_v4_text(random_bytes);
  const auto expires_at = expiry_from(clock_(), ttl);

  // Told before the handle exists, so no call can use the credential before its watchers know.
  tell(CredentialEvent::registered, stored->view());
  Entry entry{std::string(provider_id), std::move(stored), expires_at, false};
  // Declared before the lock, so it is destroyed after it: the old snapshot is let go with the
  // mutex already free.
  std::shared_ptr<const SecretSnapshot> stale;
  auto state = state_.lock();
  // Replacing an entry releases it, and its secret buffer wipes itself once no snapshot holds
  // it.
  state->table.insert_or_assign(handle, std::move(entry));
  stale = changed(*state);
  return handle;
}

ResolvedCredential CredentialVault::resolve(std::string_view handle) {
  std::shared_ptr<const SecretSnapshot> stale;
  auto state = state_.lock();
  auto it = state->table.find(handle);
  if (it == state->table.end()) return CredentialError::Unknown;
  // Tested before the expiry, so a revoked entry is not erased here and goes on masking its secret
  // in texts.
  if (it->second.revoked) return CredentialError::Revoked;
  if (expired(it->second, clock_())) {
    state->table.erase(it);
    stale = changed(*state);
    return CredentialError::Expired;
  }
  return it->second.secret->clone();
}

bool CredentialVault::revoke(std::string_view handle) {
  // Shared past the lock for the watchers, never copied; wiped when its last holder lets go.
  std::shared_ptr<const runtime::SecretBuffer> ended;
  std::shared_ptr<const SecretSnapshot> stale;
  bool revoked = false;
  {
    auto state = state_.lock();
    auto it = state->table.find(handle);
    if (it == state->table.end() || it->second.revoked) return false;
    if (expired(it->second, clock_())) {
      // Moved out before the erase, since the watchers below still need the secret's bytes.
      ended = std::move(it->second.secret);
      state->table.erase(it);
      stale = changed(*state);
    } else {
      // The entry and its secret stay in the table, so the cached snapshot is still right and the
      // generation does not change.
      it->second.revoked = true;
      revoked = true;
      ended = it->second.secret;
    }
  }
  // Reached for an expired entry too, although the answer is then false; an unknown or already
  // revoked handle has returned above without telling anyone.
  tell(CredentialEvent::revoked, ended->view());
  return revoked;
}

std::shared_ptr<const SecretSnapshot> CredentialVault::secrets() {
  std::vector<std::shared_ptr<const runtime::SecretBuffer>> gathered;
  std::uint64_t generation = 0;
  {
    auto state = state_.lock();
    if (state->snapshot) return state->snapshot;
    gathered.reserve(state->table.size());
    for (const auto& [handle, entry] : state->table)
      if (!entry.secret->empty()) gathered.push_back(entry.secret);
    generation = state->generation;
  }
  // Ordered outside the lock; kept for later texts unless the table changed meanwhile.
  auto made = std::make_shared<const SecretSnapshot>(std::move(gathered));
  auto state = state_.lock();
  // Gathered at generation 4 while a registration made it 5, this snapshot lacks the new secret
  // and is not cached, yet the caller still gets it. When two threads gather at the same
  // generation, the first one stored stays.
  if (state->generation == generation && !state->snapshot) state->snapshot = made;
  return made;
}

std::string CredentialVault::redact(std::string_view text) {
  // Held in a local until the text is done: the list's views point into buffers this snapshot
  // keeps alive.
  const auto stored = secrets();
  return redact_secrets(text, stored->list());
}

std::string CredentialVault::clean(std::string_view text) {
  const auto stored = secrets();
  return clean_secrets(text, stored->list());
}

}  // namespace orvane::cortex::service::ai_runtime
