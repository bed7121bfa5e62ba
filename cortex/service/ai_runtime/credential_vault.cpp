#include "service/ai_runtime/credential_vault.h"

#include "base/durations.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

namespace {

bool openssl_random(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

std::string uuid_v4_text(std::span<const std::uint8_t, 16> random_bytes) {
  std::array<std::uint8_t, 16> bytes;
  std::copy(random_bytes.begin(), random_bytes.end(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

CredentialVault::CredentialVault(std::optional<Ttl> default_ttl, ClockSource clock,
                                 RandomSource random)
    : default_ttl_(default_ttl),
      clock_(clock ? std::move(clock) : ClockSource([] { return Clock::now(); })),
      random_(random ? std::move(random) : RandomSource(openssl_random)),
      table_(std::string(kLockName)) {}

std::optional<CredentialVault::Instant> CredentialVault::expiry_from(Instant now,
                                                                     std::optional<Ttl> ttl) const {
  if (ttl) return base::saturating_deadline(now, *ttl);
  if (default_ttl_) return base::saturating_deadline(now, *default_ttl_);
  return std::nullopt;
}

std::string CredentialVault::register_credential(std::string_view provider_id, std::string&& secret,
                                                 std::optional<Ttl> ttl) {
  runtime::SecretBuffer stored(std::move(secret));
  std::array<std::uint8_t, 16> random_bytes{};
  if (!random_(random_bytes)) {
    throw std::runtime_error("failed to draw random bytes for a credential handle");
  }
  std::string handle = uuid_v4_text(random_bytes);
  const auto expires_at = expiry_from(clock_(), ttl);

  // Told before the handle exists, so no call can use the credential before its watchers know.
  tell(CredentialEvent::registered, stored.view());
  Entry entry{std::string(provider_id), std::move(stored), expires_at, false};
  auto table = table_.lock();
  // Replacing an entry releases it, and its secret buffer wipes itself.
  table->insert_or_assign(handle, std::move(entry));
  return handle;
}

ResolvedCredential CredentialVault::resolve(std::string_view handle) {
  auto table = table_.lock();
  auto it = table->find(handle);
  if (it == table->end()) return CredentialError::Unknown;
  if (it->second.revoked) return CredentialError::Revoked;
  if (expired(it->second, clock_())) {
    table->erase(it);
    return CredentialError::Expired;
  }
  return it->second.secret.clone();
}

bool CredentialVault::revoke(std::string_view handle) {
  runtime::SecretBuffer ended;
  bool revoked = false;
  {
    auto table = table_.lock();
    auto it = table->find(handle);
    if (it == table->end() || it->second.revoked) return false;
    if (expired(it->second, clock_())) {
      ended = std::move(it->second.secret);
      table->erase(it);
    } else {
      it->second.revoked = true;
      revoked = true;
      if (!watchers_.empty()) ended = it->second.secret.clone();
    }
  }
  tell(CredentialEvent::revoked, ended.view());
  return revoked;
}

std::vector<runtime::SecretBuffer> CredentialVault::stored_secrets() {
  auto table = table_.lock();
  std::vector<runtime::SecretBuffer> secrets;
  secrets.reserve(table->size());
  for (const auto& [handle, entry] : *table)
    if (!entry.secret.view().empty()) secrets.push_back(entry.secret.clone());
  return secrets;
}

namespace {

std::vector<std::string_view> views_of(const std::vector<runtime::SecretBuffer>& stored) {
  std::vector<std::string_view> views(stored.size());
  std::ranges::transform(stored, views.begin(), [](const auto& s) { return s.view(); });
  return views;
}

}  // namespace

std::string CredentialVault::redact(std::string_view text) {
  // Copies taken under the lock; the text is read without it, so a long text holds up no
  // other caller of the vault.
  const auto stored = stored_secrets();
  return redact_secrets(text, views_of(stored));
}

std::string CredentialVault::clean(std::string_view text) {
  const auto stored = stored_secrets();
  return clean_secrets(text, views_of(stored));
}

}  // namespace orvane::cortex::service::ai_runtime
