#pragma once

// Open sessions: a session id naming the image entry it works on. At most four are open; a
// start takes its place when it is admitted and gives it back if it fails, so starts running
// side by side can never open a fifth.

#include "service/segmentation/image_entry.h"
#include "service/segmentation/named_lock.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::cortex::service::segmentation {

inline constexpr std::size_t kSessionLimit = 4;
inline constexpr std::string_view kSessionLock = "session";

class SessionMap {
 public:
  // A place held for one start: handed to `insert`, or given back when it goes.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : map_(std::exchange(other.map_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

   private:
    friend class SessionMap;
    explicit Reservation(SessionMap* map) : map_(map) {}
    SessionMap* map_;
  };

  // Random version-4 UUIDs unless a test gives its own ids.
  using IdSource = std::function<std::string()>;
  explicit SessionMap(std::size_t limit = kSessionLimit, IdSource ids = {});

  // Fails with "{n} segmentation sessions are open; end a session before starting another
  // (limit 4)" when every place is taken by an open session or a running start.
  SegResult<Reservation> admit();

  // Opens a session on the reserved place; returns its id.
  SegResult<std::string> insert(Reservation reservation, std::shared_ptr<ImageEntry> entry);

  // Whether the session existed; the entry stays wherever else it is held.
  SegResult<bool> end(std::string_view id);

  // The entry of the session; "segmentation session {id} does not exist" when there is none.
  SegResult<std::shared_ptr<ImageEntry>> find(std::string_view id);

  SegResult<void> clear();
  SegResult<std::size_t> count();

 private:
  struct Table {
    std::unordered_map<std::string, std::shared_ptr<ImageEntry>> sessions;
    std::size_t reserved = 0;  // admitted starts not yet inserted
  };

  friend struct EngineLockAccess;  // tests only, as in SegmentationEngine

  std::size_t limit_;
  IdSource ids_;
  NamedLock<Table> table_{kSessionLock};
};

// A random version-4 UUID in its 36-character lower-case form.
std::string random_session_id();

}  // namespace orvane::cortex::service::segmentation
