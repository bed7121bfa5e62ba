#pragma once

// What the connection gate reads of the HTTP/2 frames it relays between a client and gRPC, and
// the bounds it holds them to. gRPC's core (Debian 12's) keeps every CONTINUATION frame of a
// header block, keeps working on calls a client resets as fast as it opens them, and lets a
// client that never acknowledges its SETTINGS open any number of calls; each of these grows the
// process without limit from one connection. The guard reads only frame headers (9 bytes:
// length, type, flags, stream) in both directions, never a payload, so its cost follows the
// bytes relayed and its memory the streams open, at most the bound plus one.
//
// It is fed the bytes in the order they pass, in pieces of any size, before they are relayed:
// a connection it refuses is closed before gRPC sees the frame that broke the bound.

#include "server/reset_window.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server {

struct FrameBounds {
  // Bytes of one header block as sent: a HEADERS frame and its CONTINUATION frames, headers
  // and payloads, so empty CONTINUATION frames count too.
  // Well above gRPC's own metadata limit (8 KiB), so a call with too much metadata still gets
  // gRPC's status rather than a closed connection.
  std::size_t header_block_bytes = std::size_t{64} << 10;
  // Streams a client may hold open at once, whether or not it acknowledged the server's
  // SETTINGS: the server's own limit.
  std::size_t open_streams = 128;
  // Client resets (RST_STREAM) past this many in one window are refused when they also
  // outnumber the calls completed in that window.
  std::size_t resets_per_window = 100;
  std::chrono::milliseconds reset_window{1000};
};

// Client resets across all the gate's connections in one reset window past which a connection
// that resets more calls than it completes is closed at its next reset, however fresh. A client
// that reconnects after each close would otherwise bring a new per-connection budget every
// time, and gRPC's work on reset calls would have no bound at all. Four connections' worth of
// the per-connection budget: a few clients that cancel heavily at once still pass, and a
// reconnecting flood is held to about this many resets a second.
inline constexpr std::size_t kResetsAcrossConnections = 400;

class FrameGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // `all_resets`, when given, is the window every connection of the gate counts in; it must
  // outlive the guard and be used on the guard's thread only.
  explicit FrameGuard(FrameBounds bounds = {}, ResetWindow* all_resets = nullptr);

  // Bytes from the client. False once the connection must be closed: the client broke a bound
  // (`broken()` says which) or did not open as HTTP/2 (`refused_opening()`).
  bool from_client(std::string_view bytes, Clock::time_point now);
  // Bytes from the server, read for the streams it ends.
  void from_server(std::string_view bytes, Clock::time_point now);

  // The client has sent the connection preface and the whole of its first SETTINGS frame.
  bool opened() const { return opened_; }
  // The client's first bytes were not the preface and a SETTINGS frame.
  bool refused_opening() const { return refused_opening_; }
  // Why the connection must be closed, once from_client returned false after the opening.
  const std::string& broken() const { return broken_; }
  std::size_t open_streams() const { return streams_.size(); }

 private:
  // One direction's frames, read header by header; payload bytes are skipped.
  struct FrameReader {
    std::array<std::uint8_t, 9> header{};
    std::size_t header_bytes = 0;
    std::uint32_t payload_left = 0;
  };
  struct Frame {
    std::uint32_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
  };
  struct Stream {
    std::uint32_t id;
    bool client_ended;
    bool server_ended;
  };

  // Takes the next frame header out of `bytes` (skipping payloads); false when `bytes` ran out
  // first.
  static bool next_frame(FrameReader& reader, std::string_view& bytes, Frame& frame);
  bool take_opening(std::string_view& bytes);
  bool client_frame(const Frame& frame, Clock::time_point now);
  void server_frame(const Frame& frame, Clock::time_point now);
  // Adds a frame to the header block being received; false past the bound.
  bool add_to_block(const Frame& frame);
  std::vector<Stream>::iterator find(std::uint32_t id);
  void drop(std::uint32_t id);
  // Ends one side of a stream; the stream closes once both have ended.
  void end_side(std::uint32_t id, bool client, Clock::time_point now);
  // Counts a client reset; false when it breaks the connection's budget, or the budget of all
  // connections while this one resets more than it completes.
  bool take_reset(Clock::time_point now);
  bool fail(std::string why);

  FrameBounds bounds_;
  std::size_t preface_bytes_ = 0;
  bool opened_ = false;
  bool first_frame_seen_ = false;
  bool refused_opening_ = false;
  std::string broken_;
  FrameReader client_;
  FrameReader server_;
  // The header block being received and its bytes so far.
  bool in_block_ = false;
  std::size_t block_bytes_ = 0;
  std::uint32_t last_client_stream_ = 0;
  std::vector<Stream> streams_;
  ResetWindow own_resets_;
  ResetWindow* all_resets_;
  // Over the connection's life: a client that has completed at least as many calls as it reset
  // (the editor, cancelling what it no longer needs) is not closed for others' resets.
  std::size_t resets_ = 0;
  std::size_t completed_ = 0;
};

}  // namespace orvane::cortex::server
