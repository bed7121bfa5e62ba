/*
 * Follows HTTP/2 framing in both directions from frame headers alone, keeping a table of open
 * streams and the size of the current header block. Client bytes first pass the opening check,
 * then each frame header updates those records and may break a bound. Server frames only end or
 * drop streams. A stream ended by both sides counts as a completed call, which is weighed against
 * client resets. Refusal is permanent: later client bytes are rejected unread.
 */
#include "server/frame_guard.h"

#include <algorithm>
#include <cstring>

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeaderBytes = 9;
// The largest frame a peer may send before it has seen the server's settings.
constexpr std::uint32_t kDefaultMaxFrame = 16384;

enum : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kContinuation = 0x9
};
// END_STREAM and ACK share bit 0x1; the frame type decides which is meant.
enum : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

}  // namespace

FrameGuard::FrameGuard(FrameBounds bounds, ResetWindow* all_resets)
    : bounds_(bounds),
      own_resets_(bounds.resets_per_window, bounds.reset_window),
      all_resets_(all_resets) {}

// The reader keeps its place between calls, so a header may arrive split: after 4 bytes in one
// piece, the next call takes the remaining 5.
bool FrameGuard::next_frame(FrameReader& reader, std::string_view& bytes, Frame& frame) {
  const std::size_t skipped = std::min<std::size_t>(reader.payload_left, bytes.size());
  reader.payload_left -= static_cast<std::uint32_t>(skipped);
  bytes.remove_prefix(skipped);
  if (reader.payload_left > 0) return false;
  const std::size_t taken = std::min(kFrameHeaderBytes - reader.header_bytes, bytes.size());
  std::memcpy(reader.header.data() + reader.header_bytes, bytes.data(), taken);
  reader.header_bytes += taken;
  bytes.remove_prefix(taken);
  if (reader.header_bytes < kFrameHeaderBytes) return false;
  reader.header_bytes = 0;
  const auto& h = reader.header;
  // Lengths are 24-bit big-endian: bytes 00 40 00 give 16384.
  frame.length = std::uint32_t{h[0]} << 16 | std::uint32_t{h[1]} << 8 | h[2];
  frame.type = h[3];
  frame.flags = h[4];
  // The top bit is reserved in HTTP/2 and is not part of the stream number.
  frame.stream =
      (std::uint32_t{h[5]} << 24 | std::uint32_t{h[6]} << 16 | std::uint32_t{h[7]} << 8 | h[8]) &
      0x7fffffffu;
  // The frame is reported before its payload arrives; the next call skips that payload first.
  reader.payload_left = frame.length;
  return true;
}

bool FrameGuard::from_client(std::string_view bytes, Clock::time_point now) {
  if (refused_opening_ || !broken_.empty()) return false;
  // If this succeeds without completing the opening, it has used up `bytes`, so the loop below
  // finds no frame.
  if (!opened_ && !take_opening(bytes)) return false;
  Frame frame{};
  while (next_frame(client_, bytes, frame)) {
    if (!client_frame(frame, now)) return false;
  }
  return true;
}

bool FrameGuard::take_opening(std::string_view& bytes) {
  for (; preface_bytes_ < kClientPreface.size() && !bytes.empty(); ++preface_bytes_) {
    // Compared byte by byte, so an HTTP/1 "GET" is refused at its first letter without waiting for
    // 24 bytes.
    if (bytes.front() != kClientPreface[preface_bytes_]) {
      refused_opening_ = true;
      return false;
    }
    bytes.remove_prefix(1);
  }
  if (preface_bytes_ < kClientPreface.size()) return true;
  if (!first_frame_seen_) {
    Frame frame{};
    if (!next_frame(client_, bytes, frame)) return true;
    if (frame.type != kSettings || (frame.flags & kAck) != 0 || frame.stream != 0 ||
        frame.length > kDefaultMaxFrame) {
      refused_opening_ = true;
      return false;
    }
    first_frame_seen_ = true;
  }
  // next_frame would go on into the following header, so the payload is skipped here to learn
  // exactly when SETTINGS is complete. An empty SETTINGS frame opens at once.
  const std::size_t skipped = std::min<std::size_t>(client_.payload_left, bytes.size());
  client_.payload_left -= static_cast<std::uint32_t>(skipped);
  bytes.remove_prefix(skipped);
  opened_ = client_.payload_left == 0;
  return true;
}

bool FrameGuard::client_frame(const Frame& frame, Clock::time_point now) {
  switch (frame.type) {
    case kHeaders: {
      // A new header block; one that interrupts another is gRPC's protocol error to answer.
      in_block_ = (frame.flags & kEndHeaders) == 0;
      block_bytes_ = 0;
      if (!add_to_block(frame)) return false;
      const bool ends = (frame.flags & kEndStream) != 0;
      // Clients open odd, rising stream numbers. After stream 5, HEADERS on stream 3 cannot open a
      // call, so a closed stream is never added again.
      if (frame.stream % 2 == 1 && frame.stream > last_client_stream_) {
        last_client_stream_ = frame.stream;
        streams_.push_back({frame.stream, ends, false});
        // Checked after adding: with the default of 128, the 129th open stream fails.
        if (streams_.size() > bounds_.open_streams) {
          return fail("more than " + std::to_string(bounds_.open_streams) +
                      " streams open at once");
        }
      } else if (ends) {
        end_side(frame.stream, true, now);  // trailers
      }
      return true;
    }
    case kContinuation:
      if (!in_block_) return true;  // out of place: gRPC's protocol error to answer
      in_block_ = (frame.flags & kEndHeaders) == 0;
      return add_to_block(frame);
    case kData:
      if ((frame.flags & kEndStream) != 0) end_side(frame.stream, true, now);
      return true;
    case kRstStream: {
      // The reset is counted even when the stream is unknown or has already closed.
      drop(frame.stream);
      return take_reset(now);
    }
    default: return true;
  }
}

void FrameGuard::from_server(std::string_view bytes, Clock::time_point now) {
  Frame frame{};
  while (next_frame(server_, bytes, frame)) server_frame(frame, now);
}

void FrameGuard::server_frame(const Frame& frame, Clock::time_point now) {
  if ((frame.type == kHeaders || frame.type == kData) && (frame.flags & kEndStream) != 0) {
    end_side(frame.stream, false, now);
  } else if (frame.type == kRstStream) {
    // A reset by the server closes the stream but counts neither as a completed call nor as a
    // client reset.
    drop(frame.stream);
  }
}

bool FrameGuard::add_to_block(const Frame& frame) {
  // Counting frame headers bounds empty frames too. With the default 65536, 7281 empty frames make
  // 65529 bytes and pass; one more makes 65538 and fails.
  block_bytes_ += kFrameHeaderBytes + frame.length;
  if (block_bytes_ <= bounds_.header_block_bytes) return true;
  return fail("a header block over " + std::to_string(bounds_.header_block_bytes) + " bytes");
}

std::vector<FrameGuard::Stream>::iterator FrameGuard::find(std::uint32_t id) {
  return std::find_if(streams_.begin(), streams_.end(),
                      [id](const Stream& stream) { return stream.id == id; });
}

void FrameGuard::drop(std::uint32_t id) {
  const auto stream = find(id);
  if (stream == streams_.end()) return;
  *stream = streams_.back();
  // The last entry fills the gap, as find does not depend on order. Iterators into streams_ must
  // not be used after this.
  streams_.pop_back();
}

void FrameGuard::end_side(std::uint32_t id, bool client, Clock::time_point now) {
  const auto stream = find(id);
  if (stream == streams_.end()) return;
  (client ? stream->client_ended : stream->server_ended) = true;
  // A half-closed stream stays in the table and still counts towards the open-stream bound.
  if (!stream->client_ended || !stream->server_ended) return;
  drop(id);
  ++completed_;
  own_resets_.completed(now);
  if (all_resets_ != nullptr) all_resets_->completed(now);
}

bool FrameGuard::take_reset(Clock::time_point now) {
  ++resets_;
  own_resets_.reset(now);
  if (all_resets_ != nullptr) all_resets_->reset(now);
  if (own_resets_.over()) {
    return fail("more than " + std::to_string(own_resets_.bound()) + " stream resets in " +
                std::to_string(own_resets_.length().count()) +
                " ms, more than the calls completed");
  }
  // The shared window alone closes nobody. This reset is already in resets_, so after 5 completed
  // calls the fifth reset passes here (5 > 5 is false), while the sixth can fail.
  if (all_resets_ != nullptr && all_resets_->over() && own_resets_.owes() && resets_ > completed_) {
    return fail("more than " + std::to_string(all_resets_->bound()) + " stream resets in " +
                std::to_string(all_resets_->length().count()) +
                " ms across connections, more than the calls completed, and more resets than "
                "completed calls on this one");
  }
  return true;
}

bool FrameGuard::fail(std::string why) {
  // A non-empty reason is also the flag that from_client tests, so `why` must not be empty.
  broken_ = std::move(why);
  return false;
}

}  // namespace orvane::cortex::server
