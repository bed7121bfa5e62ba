#pragma once

// In-memory store of the provider secrets that the editor registers at run time. Only the
// opaque handle travels afterwards; secrets never leave the process, are never logged, and
// are wiped whenever the vault lets go of them. Error texts that may carry a secret pass
// through redact() before they reach a client.

#include "runtime/poisonable_mutex.h"
#include "runtime/secret_buffer.h"
#include "service/ai_runtime/secret_redaction.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

enum class CredentialError { Unknown, Expired, Revoked };

// A resolved secret, or why there is none.
class ResolvedCredential {
 public:
  ResolvedCredential(runtime::SecretBuffer secret) : state_(std::move(secret)) {}
  ResolvedCredential(CredentialError error) : state_(error) {}

  bool ok() const { return state_.index() == 0; }
  const runtime::SecretBuffer& secret() const { return std::get<0>(state_); }
  runtime::SecretBuffer take_secret() { return std::move(std::get<0>(state_)); }
  CredentialError error() const { return std::get<1>(state_); }

 private:
  std::variant<runtime::SecretBuffer, CredentialError> state_;
};

// Every secret the vault held at one moment, ready for cleaning texts outside the vault's lock.
// Shared by reference, never copied per text: the vault makes one after each change, when a
// text is first cleaned, and the secrets in it live (until they are wiped) as long as the last
// holder does.
class SecretSnapshot {
 public:
  explicit SecretSnapshot(std::vector<std::shared_ptr<const runtime::SecretBuffer>> secrets);
  SecretSnapshot(const SecretSnapshot&) = delete;
  SecretSnapshot& operator=(const SecretSnapshot&) = delete;

  const SecretList& list() const { return list_; }

 private:
  std::vector<std::shared_ptr<const runtime::SecretBuffer>> owners_;
  SecretList list_;
};

class CredentialVault {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;
  using Ttl = std::chrono::milliseconds;
  using ClockSource = std::function<Instant()>;
  // Fills the span with cryptographically secure random bytes; false when it cannot.
  using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

  // What the vault tells its watchers, outside its lock: a secret was registered, or its
  // credential was revoked (an expired one too). A provider that keeps state per credential
  // follows these to let that state go.
  enum class CredentialEvent { registered, revoked };
  using Watcher = std::function<void(CredentialEvent, std::string_view secret)>;

  static constexpr std::string_view kLockName = "credential vault";
  static constexpr std::string_view kRedactedMarker = ai_runtime::kRedactedMarker;

  // `default_ttl`: the lifetime of a credential registered without its own; none: never
  // expires. Clock and random source default to the monotonic clock and OpenSSL's RAND_bytes.
  explicit CredentialVault(std::optional<Ttl> default_ttl, ClockSource clock = {},
                           RandomSource random = {});
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;

  // Stores the secret (taken over and wiped from `secret`) under a new random handle. A
  // lifetime past the clock's range never ends. Throws std::runtime_error when the random
  // source fails; nothing is stored then.
  std::string register_credential(std::string_view provider_id, std::string&& secret,
                                  std::optional<Ttl> ttl);

  // A copy of the secret of a live handle. An expired entry is removed here (later answers
  // are Unknown); a revoked one stays, and answers Revoked even after its expiry.
  ResolvedCredential resolve(std::string_view handle);

  // Marks a live handle revoked and answers true. An expired entry is removed (false); an
  // unknown or already revoked handle changes nothing (false). Test and change are one step,
  // so of two concurrent revocations of a live handle only one answers true.
  bool revoke(std::string_view handle);

  // Added at start-up, before the vault is shared: watchers are read without the lock.
  void add_watcher(Watcher watcher) { watchers_.push_back(std::move(watcher)); }

  // Every stored secret (revoked and expired ones still in the table too). The lock is held to
  // hand over the shared snapshot, or to gather the entries' shared buffers after a change;
  // never to copy a secret, and never while a text is read.
  std::shared_ptr<const SecretSnapshot> secrets();

  // The text with every occurrence of every stored secret, in every spelling redact_secrets
  // knows, replaced by "[REDACTED]"; callers bound the text first.
  std::string redact(std::string_view text);
  // `redact`, then the leading part of a stored secret that a cut left before a "..." or at
  // the end masked too (mask_cut_secrets): what a failure's text passes before it leaves. A
  // caller with several texts takes `secrets()` once and cleans each with clean_secrets.
  std::string clean(std::string_view text);

  // Every lock use throws runtime::LockPoisoned("credential vault mutex poisoned") once a
  // holder has left by an exception.

 private:
  struct Entry {
    std::string provider_id;
    // Shared only with snapshots, which never change it.
    std::shared_ptr<const runtime::SecretBuffer> secret;
    std::optional<Instant> expires_at;
    bool revoked = false;
  };

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Table = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;
  struct State {
    Table table;
    // Counts the changes to the table's secrets; a snapshot gathered at an older count is
    // not kept.
    std::uint64_t generation = 0;
    std::shared_ptr<const SecretSnapshot> snapshot;  // of `generation`, once made
  };

  std::optional<Instant> expiry_from(Instant now, std::optional<Ttl> ttl) const;
  // Called under the lock when the table's secrets changed; the snapshot it hands back is
  // released by the caller after the lock, so a last reference's wiping holds no one up.
  static std::shared_ptr<const SecretSnapshot> changed(State& state);
  bool expired(const Entry& entry, Instant now) const {
    return entry.expires_at && now >= *entry.expires_at;
  }
  void tell(CredentialEvent event, std::string_view secret) const {
    for (const auto& watcher : watchers_) watcher(event, secret);
  }

  const std::optional<Ttl> default_ttl_;
  const ClockSource clock_;
  const RandomSource random_;
  runtime::PoisonableMutex<State> state_;
  std::vector<Watcher> watchers_;
};

// The hyphenated lower-case text of 16 random bytes made a version-4, RFC 4122 variant UUID.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> random_bytes);

}  // namespace orvane::cortex::service::ai_runtime
