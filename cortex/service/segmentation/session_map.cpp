/*
 * Keeps the table of open sessions under one lock and holds it to a limit. A start calls admit,
 * which counts it as reserved, and later insert, which turns the reservation into a session; a
 * reservation dropped before that gives its place back in its destructor. The map must outlive its
 * reservations, as they point back to it.
 */
#include "service/segmentation/session_map.h"

#include "service/ai_runtime/credential_vault.h"
#include "service/segmentation/echo_text.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace orvane::cortex::service::segmentation {

std::string random_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("failed to draw random bytes for a segmentation session id");
  }
  return ai_runtime::uuid_v4_text(bytes);
}

SessionMap::Reservation::~Reservation() {
  if (map_ == nullptr) return;
  // A poisoned table is never read again, so its count no longer matters.
  if (auto table = map_->table_.lock()) --(*table)->reserved;
}

SessionMap::SessionMap(std::size_t limit, IdSource ids)
    : limit_(limit), ids_(ids ? std::move(ids) : IdSource(random_session_id)) {}

SegResult<SessionMap::Reservation> SessionMap::admit() {
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  // Running starts count too: with a limit of 4, three sessions and one reservation refuse the
  // next start.
  const std::size_t taken = (*table)->sessions.size() + (*table)->reserved;
  if (taken >= limit_) {
    return invalid_input(std::to_string(taken) +
                         " segmentation sessions are open; end a session before starting another "
                         "(limit " +
                         std::to_string(limit_) + ")");
  }
  ++(*table)->reserved;
  // The moved-from temporary has a null map, so its destructor does not try to take the lock still
  // held here.
  return Reservation(this);
}

SegResult<std::string> SessionMap::insert(Reservation reservation,
                                          std::shared_ptr<ImageEntry> entry) {
  // Drawn before the lock is taken: a throwing source leaves the table untouched and the
  // reservation still returns its place.
  std::string id = ids_();
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  --(*table)->reserved;
  // Disarms the destructor, which would otherwise take the same place off the count twice.
  reservation.map_ = nullptr;
  (*table)->sessions.insert_or_assign(id, std::move(entry));
  return id;
}

SegResult<bool> SessionMap::end(std::string_view id) {
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  auto found = (*table)->sessions.find(std::string(id));
  if (found == (*table)->sessions.end()) return false;
  (*table)->sessions.erase(found);
  return true;
}

SegResult<std::shared_ptr<ImageEntry>> SessionMap::find(std::string_view id) {
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  auto found = (*table)->sessions.find(std::string(id));
  if (found == (*table)->sessions.end()) {
    return segmentation_error(SegmentationErrorKind::SessionNotFound,
                              "segmentation session " + echo_text(id) + " does not exist");
  }
  return found->second;
}

SegResult<void> SessionMap::clear() {
  // Reservations stay counted, since each still lowers the count when it ends; zeroing it here
  // would let the unsigned count wrap.
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  (*table)->sessions.clear();
  return {};
}

SegResult<std::size_t> SessionMap::count() {
  auto table = table_.lock();
  if (!table) return std::move(table).error();
  return (*table)->sessions.size();
}

}  // namespace orvane::cortex::service::segmentation
