// The frame guard on hand-built frames: the opening it waits for, and the header-block, open
// stream and reset bounds it closes a connection at, fed whole and byte by byte.

#include "server/frame_guard.h"
#include "tests/support/http2_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::cortex::server {
namespace {

using namespace orvane::cortex::testing::http2;
using Clock = FrameGuard::Clock;

// Time reaches the guard only as an argument, so the tests step a clock of their own from this
// point and never sleep.
const Clock::time_point kStart{};

// Feeds `bytes` whole, or one byte at a time; the last answer.
bool feed(FrameGuard& guard, const std::string& bytes, bool bytewise,
          Clock::time_point now = kStart) {
  if (!bytewise) return guard.from_client(bytes, now);
  bool open = true;
  // Only the answer to the last byte is kept, which is enough as long as a guard that has answered
  // false goes on answering false. Empty input makes no call in this mode and counts as open.
  for (const char byte : bytes) open = guard.from_client(std::string(1, byte), now);
  return open;
}

// The flags decide what the stream looks like afterwards: kEndHeaders alone leaves the client free
// to send more, and adding kEndStream ends the client's half, so only the server's end or a reset
// is still needed to finish the stream.
std::string headers(std::uint32_t stream, std::uint8_t flags) {
  return frame(kHeaders, flags, stream, request_headers("/common.HealthService/Ping"));
}

TEST(FrameGuard, WaitsForThePrefaceAndTheWholeFirstSettingsFrame) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = frame(kSettings, 0, 0, std::string(12, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    // Both false means the guard is still waiting for more bytes, which from_client answers with
    // true just as it does for a whole opening.
    bool opened, refused;
  };
  // The settings frame is 9 header bytes plus 12 of payload, 21 in all, so the cut at 20 lacks a
  // single byte. The oversized payload of 16,386 bytes is a multiple of the 6-byte settings entry,
  // which leaves its size, over HTTP/2's default limit of 16,384, as the reason to refuse it.
  const std::vector<Case> cases = {
      {"nothing", "", false, false},
      {"part of the preface", "PRI * HTTP/2.0\r\n", false, false},
      {"the preface alone", preface, false, false},
      {"settings header only", preface + settings.substr(0, 9), false, false},
      {"settings cut short", preface + settings.substr(0, 20), false, false},
      {"whole opening", preface + settings, true, false},
      {"opening and a call", preface + settings + headers(1, kEndHeaders), true, false},
      {"empty settings", client_opening(), true, false},
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"settings acknowledgement first", preface + frame(kSettings, kAck, 0, ""), false, true},
      {"headers first", preface + headers(1, kEndHeaders), false, true},
      {"settings on a stream", preface + frame(kSettings, 0, 1, ""), false, true},
      {"settings over the frame size", preface + frame(kSettings, 0, 0, std::string(16386, 0)),
       false, true},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : ""));
      FrameGuard guard;
      EXPECT_EQ(feed(guard, c.bytes, bytewise), !c.refused);
      EXPECT_EQ(guard.opened(), c.opened);
      EXPECT_EQ(guard.refused_opening(), c.refused);
      EXPECT_EQ(guard.broken(), "");
    }
  }
}

TEST(FrameGuard, ClosesAHeaderBlockOverItsBoundCountingEveryFrame) {
  struct Case {
    const char* name;
    std::size_t continuation_payload;
    // With 4,000-byte payloads, 61,527 / 4,009 gives 15 frames, and the 16th passes the bound.
    // With empty payloads, 61,527 / 9 gives 6,836 frames, which bring the block to 65,533 bytes,
    // and the next one makes it 65,542. The second case shows that frame headers count even when
    // they carry nothing.
    std::size_t continuations_allowed;  // before the one that passes the bound
  };
  // 65,536 bytes: the HEADERS frame (9 + 4,000) and then frames of 9 + payload.
  const std::vector<Case> cases = {
      {"4,000-byte frames", 4000, (65536 - 4009) / 4009},
      {"empty frames", 0, (65536 - 4009) / 9},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : ""));
      FrameGuard guard;
      ASSERT_TRUE(
          feed(guard, client_opening() + frame(kHeaders, 0, 1, std::string(4000, 'h')), bytewise));
      // Without kEndHeaders the block stays open, so the same frame can be sent again and again
      // and each copy adds to one total.
      const std::string continuation =
          frame(kContinuation, 0, 1, std::string(c.continuation_payload, 'c'));
      // The loop allows one frame more than should pass. A guard that closes on time leaves the
      // count at continuations_allowed, while one that never closes ends the loop one higher and
      // fails the check instead of running forever.
      std::size_t passed = 0;
      while (passed <= c.continuations_allowed && feed(guard, continuation, bytewise)) ++passed;
      EXPECT_EQ(passed, c.continuations_allowed);
      EXPECT_EQ(guard.broken(), "a header block over 65536 bytes");
      EXPECT_FALSE(guard.from_client(client_opening(), kStart)) << "stays closed";
    }
  }
}

TEST(FrameGuard, HeaderBlocksUpToTheBoundPassOneAfterAnother) {
  // The bound is 168 bytes, exactly the size of each block sent below, so a block equal to the
  // bound must pass. Four of them in a row pass only if the count starts again after kEndHeaders.
  FrameGuard guard(FrameBounds{.header_block_bytes = 9 + 100 + 9 + 50});
  ASSERT_TRUE(guard.from_client(client_opening(), kStart));
  for (std::uint32_t stream = 1; stream < 8; stream += 2) {
    const std::string block = frame(kHeaders, kEndStream, stream, std::string(100, 'h')) +
                              frame(kContinuation, kEndHeaders, stream, std::string(50, 'c'));
    ASSERT_TRUE(guard.from_client(block, kStart)) << guard.broken();
  }
  // One byte more, 9 + 100 + 9 + 51 = 169, is over the bound, and the guard closes although the
  // block has not ended yet.
  EXPECT_FALSE(guard.from_client(frame(kHeaders, 0, 9, std::string(100, 'h')) +
                                     frame(kContinuation, 0, 9, std::string(51, 'c')),
                                 kStart));
}

TEST(FrameGuard, CountsOpenStreamsFromTheFramesOfBothSides) {
  FrameGuard guard;
  ASSERT_TRUE(guard.from_client(client_opening(), kStart));
  // Client streams have odd ids, so these are 1 to 255. None carries kEndStream, so both halves of
  // each stay open.
  for (std::uint32_t i = 0; i < 128; ++i)
    ASSERT_TRUE(guard.from_client(headers(2 * i + 1, kEndHeaders), kStart)) << i;
  EXPECT_EQ(guard.open_streams(), 128u);

  // A stream ends when both sides have ended it, or either reset it.
  struct Step {
    const char* name;
    std::string client, server;
    std::size_t open_after;
  };
  // The rows run on one guard and build on each other: stream 1 still counts after the client's
  // end and leaves with the server's, 128 to 127. The trailers on stream 3 are a HEADERS frame on
  // a stream already open, so they must end it and not count as a new one.
  const std::vector<Step> steps = {
      {"client ends stream 1", frame(kData, kEndStream, 1, "x"), "", 128},
      {"server answers stream 1", "", frame(kHeaders, kEndHeaders | kEndStream, 1, "t"), 127},
      {"server ends stream 3 first", "", frame(kData, kEndStream, 3, ""), 127},
      {"client trailers end stream 3", frame(kHeaders, kEndStream | kEndHeaders, 3, "t"), "", 126},
      {"client resets stream 5", frame(kRstStream, 0, 5, std::string(4, '\0')), "", 125},
      {"server resets stream 7", "", frame(kRstStream, 0, 7, std::string(4, '\0')), 124},
      {"an unknown stream ends", frame(kData, kEndStream, 1001, ""), "", 124},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(guard.from_client(step.client, kStart));
    guard.from_server(step.server, kStart);
    EXPECT_EQ(guard.open_streams(), step.open_after);
  }
  // Four streams, 257 to 263, bring the count from 124 back to 128. The client ends each at once,
  // yet they count as open because the server has not answered.
  for (std::uint32_t id = 257; guard.open_streams() < 128; id += 2)
    ASSERT_TRUE(guard.from_client(headers(id, kEndHeaders | kEndStream), kStart));
  EXPECT_FALSE(guard.from_client(headers(1001, kEndHeaders), kStart));
  EXPECT_EQ(guard.broken(), "more than 128 streams open at once");
}

TEST(FrameGuard, ClosesResetsPastTheBudgetUnlessCallsCompleteAsFast) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int resets;
    milliseconds apart;  // between two resets
    bool answered;       // the server completes a call before each reset
    int closed_at;       // the reset that closes, 0 for none
  };
  // At 10 ms apart the 101st reset comes 1,000 ms after the first, which must no longer count by
  // then. At 1 ms apart the 101st comes after only 100 ms, so it closes the connection. In the
  // last case calls and resets stay equal, and only more resets than calls may close.
  const std::vector<Case> cases = {
      {"100 in a second", 100, milliseconds(0), false, 0},
      {"101 in a second", 101, milliseconds(0), false, 101},
      {"200 over two seconds", 200, milliseconds(10), false, 0},
      {"300 in a second", 300, milliseconds(1), false, 101},
      {"300 with as many calls", 300, milliseconds(0), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameGuard guard;
    ASSERT_TRUE(guard.from_client(client_opening(), kStart));
    int closed_at = 0;
    // The resets begin an hour after the opening. The quiet time must not earn a larger budget:
    // the 101st reset still closes.
    Clock::time_point now = kStart + std::chrono::hours(1);
    for (int i = 1; i <= c.resets && closed_at == 0; ++i, now += c.apart) {
      // Each round takes two ids, 5 and 7 in the first, so that ids keep rising on the connection
      // as HTTP/2 requires. The lower one is skipped when no call is answered.
      const auto id = static_cast<std::uint32_t>(4 * i + 1);
      if (c.answered) {
        ASSERT_TRUE(guard.from_client(headers(id, kEndHeaders | kEndStream), now));
        guard.from_server(frame(kHeaders, kEndHeaders | kEndStream, id, "t"), now);
      }
      const std::string reset = frame(kRstStream, 0, id + 2, std::string(4, '\0'));
      // The stream opens and is reset within one piece, so the open-stream bound plays no part
      // however many rounds run.
      if (!guard.from_client(headers(id + 2, kEndHeaders) + reset, now)) closed_at = i;
    }
    EXPECT_EQ(closed_at, c.closed_at);
    EXPECT_EQ(guard.broken(),
              c.closed_at == 0
                  ? ""
                  : "more than 100 stream resets in 1000 ms, more than the calls completed");
    EXPECT_EQ(guard.open_streams(), 0u);
  }
}

// A client reconnecting after each close brings a fresh connection, but not a fresh budget:
// once resets across connections pass their bound and outnumber the calls completed, a
// connection that resets more than it completes is closed at its next reset.
TEST(FrameGuard, ClosesAResettingConnectionOnceAllConnectionsPassTheirBound) {
  using std::chrono::milliseconds;
  const std::string per_connection =
      "more than 100 stream resets in 1000 ms, more than the calls completed";
  const std::string across =
      "more than 400 stream resets in 1000 ms across connections, more than the calls completed, "
      "and more resets than completed calls on this one";
  struct Case {
    const char* name;
    std::size_t elsewhere_resets;     // by fresh connections, 100 at most each
    std::size_t elsewhere_completed;  // by another connection
    milliseconds elsewhere_ago;       // before the probe's resets
    std::size_t completed_earlier;    // by the probe, 1.5 s before its resets
    bool answered;                    // the probe completes a call before each reset
    int resets;                       // the probe's
    int closed_at;                    // the probe's reset that closes it, 0 for none
    std::string reason;
  };
  // With 300 elsewhere, the probe's 101st reset is also the 401st of all, and the connection's own
  // reason is the one given. With 399, the first reset makes 400, which is still allowed, and the
  // second closes. In the last row the 3 calls are older than the 1,000 ms window but still count
  // for their connection, so the 4th reset is the first to outnumber them.
  const std::vector<Case> cases = {
      {"300 elsewhere", 300, 0, milliseconds(0), 0, false, 101, 101, per_connection},
      {"399 elsewhere", 399, 0, milliseconds(0), 0, false, 5, 2, across},
      {"2,000 elsewhere", 2000, 0, milliseconds(0), 0, false, 5, 1, across},
      {"2,000 elsewhere, more calls completed", 2000, 2100, milliseconds(0), 0, false, 5, 0, ""},
      {"2,000 elsewhere a window ago", 2000, 0, milliseconds(1000), 0, false, 100, 0, ""},
      {"2,000 elsewhere, the probe's calls complete", 2000, 0, milliseconds(0), 0, true, 300, 0,
       ""},
      {"2,000 elsewhere, the probe completed more earlier", 2000, 0, milliseconds(0), 3, false, 4,
       4, across},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every guard of the case counts into this one window through a pointer, so it is declared
    // before them and outlives them.
    ResetWindow all(kResetsAcrossConnections, milliseconds(1000));
    const Clock::time_point start = kStart + std::chrono::hours(1);
    const Clock::time_point now = start + c.elsewhere_ago;

    FrameGuard probe(FrameBounds{}, &all);
    ASSERT_TRUE(probe.from_client(client_opening(), start));
    std::uint32_t next = 1;
    // A failed ASSERT_TRUE in here leaves only the lambda, and the case goes on. The id counter is
    // shared with `reset`, so calls and resets on one connection never reuse an id.
    const auto complete = [&next](FrameGuard& guard, Clock::time_point at) {
      ASSERT_TRUE(guard.from_client(headers(next, kEndHeaders | kEndStream), at));
      guard.from_server(frame(kHeaders, kEndHeaders | kEndStream, next, "t"), at);
      next += 2;
    };
    // The reset's answer: true while the connection stays open.
    const auto reset = [&next](FrameGuard& guard, Clock::time_point at) {
      const std::string rst = frame(kRstStream, 0, next, std::string(4, '\0'));
      const bool open = guard.from_client(headers(next, kEndHeaders) + rst, at);
      next += 2;
      return open;
    };
    for (std::size_t i = 0; i < c.completed_earlier; ++i)
      complete(probe, start - milliseconds(1500));

    std::size_t fresh = 0;
    // In the rows with 2,000, four connections use up the 400 resets at 100 each. From then on
    // each new one is closed at its first reset, so the other 1,600 take a connection apiece and
    // `fresh` ends at 1,604, far above the 20 that full budgets would need.
    for (std::size_t sent = 0; sent < c.elsewhere_resets; ++fresh) {
      FrameGuard other(FrameBounds{}, &all);
      ASSERT_TRUE(other.from_client(client_opening(), start));
      next = 1;
      for (int i = 0; i < 100 && sent < c.elsewhere_resets; ++i) {
        ++sent;
        if (!reset(other, start)) break;
      }
    }
    if (c.elsewhere_resets > kResetsAcrossConnections) {
      EXPECT_GT(fresh, c.elsewhere_resets / 100) << "fresh connections are closed at once";
    }
    FrameGuard finishing(FrameBounds{}, &all);
    ASSERT_TRUE(finishing.from_client(client_opening(), start));
    // These calls must come after the resets above. Had 2,100 completed calls been counted first,
    // the fresh connections would not have been closed early and the check on `fresh` would fail.
    for (std::size_t i = 0; i < c.elsewhere_completed; ++i) complete(finishing, start);

    // The loops above set the counter back for other connections. The probe may already have used
    // ids 1 to 5, so it continues from an odd id well above them.
    next = 10001;
    int closed_at = 0;
    // Stops at the first close, so `closed_at` keeps the reset that caused it.
    for (int i = 1; i <= c.resets && closed_at == 0; ++i) {
      if (c.answered) complete(probe, now);
      if (!reset(probe, now)) closed_at = i;
    }
    EXPECT_EQ(closed_at, c.closed_at);
    EXPECT_EQ(probe.broken(), c.reason);
  }
}

}  // namespace
}  // namespace orvane::cortex::server
