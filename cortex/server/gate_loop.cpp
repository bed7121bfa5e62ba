/*
 * Carries client connections from accept to close on one thread, using level-triggered epoll. Each
 * accepted socket gets an id and a relay in held_. When either socket of a connection is ready,
 * run() pumps its relay and settle() acts on the state reached: a finished opening is joined to
 * gRPC over a socket pair, a continuing connection has its epoll interest renewed, an ended one is
 * erased. Deadlines, the pause after a failed accept and the held-back warnings have no descriptor
 * to wake the loop, so timeout_ms() bounds each wait by the earliest of them and expire() serves
 * them after each round.
 */
#include "server/gate_loop.h"

#include "logging/logging.h"
#include "server/connection_gate.h"
#include "server/listener.h"

#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orvane::cortex::server {
namespace {

constexpr std::string_view kLogTarget = "orvane_cortex::server";

// How long accepting pauses after a failed accept (no descriptor left for a new connection, or
// no memory for it).
constexpr auto kFailedAcceptPause = std::chrono::milliseconds(100);
// At most one warning of each kind in this many seconds; the next one counts those held back.
constexpr auto kReportInterval = std::chrono::seconds(10);

// Connections accepted before the loop turns to the others' bytes again.
constexpr int kAcceptsPerRound = 64;
// Epoll tags: the two sockets of connection `id` are 2*id and 2*id+1.
constexpr std::uint64_t kListenerTag = 0;
// Connection ids start at 1, so the lowest connection tags are 2 and 3 and cannot collide with
// these two.
constexpr std::uint64_t kWakeTag = 1;

}  // namespace

GateLoop::GateLoop(int listener, int wake, std::size_t bound, grpc::Server& server)
    : listener_(listener),
      wake_(wake),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      bound_(bound),
      server_(server),
      refused_(
          [bound](std::size_t count) {
            return fmt::format(
                "closed {} connection(s) at once: client connections may use "
                "descriptors below {}",
                count, bound);
          },
          kReportInterval),
      accept_failed_(
          [this](std::size_t count) {
            // accept_error_ is read when the line is logged, so it names the latest failure of
            // those counted.
            return fmt::format("accepting a connection failed {} time(s): {}; retrying", count,
                               accept_error_);
          },
          kReportInterval),
      late_(
          [](std::size_t count) {
            return fmt::format(
                "closed {} connection(s) that sent no HTTP/2 preface and "
                "settings within {} s",
                count, kHandshakeDeadline.count());
          },
          kReportInterval),
      all_resets_(kResetsAcrossConnections, FrameBounds{}.reset_window) {
  epoll_event wake_event{EPOLLIN, {.u64 = kWakeTag}};
  epoll_event listen_event{EPOLLIN, {.u64 = kListenerTag}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen_event);
}

GateLoop::~GateLoop() {
  // The relays hold a pointer to all_resets_, which is declared after held_ and would therefore be
  // destroyed first; clearing here ends them while it still exists.
  held_.clear();
  if (epoll_ >= 0) ::close(epoll_);
}

void GateLoop::run() {
  if (epoll_ < 0) {
    logging::warn(kLogTarget, fmt::format("the connection gate cannot watch its connections: {}",
                                          std::strerror(errno)));
    return;
  }
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   timeout_ms(Clock::now()));
    if (ready < 0 && errno != EINTR) return;
    const auto now = Clock::now();
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      const std::uint32_t bits = events[static_cast<std::size_t>(i)].events;
      // Ends the loop at once, leaving the rest of this round's events unserved; the connections
      // still held are closed by the destructor.
      if (tag == kWakeTag) return;
      if (tag == kListenerTag) {
        accept_some(now);
        continue;
      }
      const std::uint64_t id = tag / 2;
      const auto found = held_.find(id);
      if (found == held_.end()) continue;  // closed earlier in this round
      const bool client_side = tag % 2 == 0;
      found->second.relay->pump(client_side ? bits : 0, client_side ? 0 : bits, now);
      settle(id, now);
    }
    // Runs after the events, so a connection whose opening completed in this round has left the
    // opening state before its deadline is checked.
    expire(now);
  }
}

// Leaving while connections still wait loses nothing, because epoll reports the listener again as
// long as its backlog is not empty.
void GateLoop::accept_some(Clock::time_point now) {
  // The rest of a burst waits for the next round, so relayed connections are served meanwhile.
  for (int accepted = 0; accepted < kAcceptsPerRound; ++accepted) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // An interrupted call or a connection that died in the backlog says nothing about the next
      // one, so accepting goes on; the attempt still counts towards the round.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // Out of descriptors or memory: the waiting connections stay in the backlog until
      // others have closed.
      accept_error_ = std::strerror(error);
      accept_failed_.note(now);
      // With its interest left on, the listener would be ready on every wait and the loop would
      // spin; expire() turns it back on after the pause.
      accepting_ = false;
      resume_accepting_ = now + kFailedAcceptPause;
      epoll_event paused{0, {.u64 = kListenerTag}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &paused);
      return;
    }
    // The system hands out the lowest free descriptor, so a number at or above the bound means
    // those below are in use. With a bound of 1000, descriptor 999 is kept and 1000 is closed.
    if (static_cast<std::size_t>(connection) >= bound_) {
      ::close(connection);
      refused_.note(now);
      continue;
    }
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Unlike descriptor numbers, ids are not reused, so a leftover event or deadline of a closed
    // connection cannot reach a newer one.
    const std::uint64_t id = next_id_++;
    Held& held = held_[id];
    held.relay = std::make_unique<ConnectionRelay>(
        connection, FrameBounds{.open_streams = static_cast<std::size_t>(kMaxStreamsPerConnection)},
        &all_resets_);
    watch(connection, 2 * id, held.client_events, EPOLLIN);
    deadlines_.emplace_back(now + kHandshakeDeadline, id);
  }
}

// May erase the connection, so no reference to its Held or relay may be used after this returns.
void GateLoop::settle(std::uint64_t id, Clock::time_point now) {
  Held& held = held_.at(id);
  ConnectionRelay& relay = *held.relay;
  if (relay.state() == ConnectionRelay::State::opened) {
    if (!hand_to_grpc(held, id)) {
      held_.erase(id);
      refused_.note(now);
      return;
    }
    relay.pump(0, 0, now);  // what arrived with the opening goes on to gRPC
  }
  // The state is read again because the pump above can have changed it.
  switch (relay.state()) {
    case ConnectionRelay::State::opening:
    case ConnectionRelay::State::opened:
    case ConnectionRelay::State::relaying:
      watch(relay.client(), 2 * id, held.client_events, relay.client_interest());
      if (relay.server() >= 0)
        watch(relay.server(), 2 * id + 1, held.server_events, relay.server_interest());
      return;
    // The reason comes from the relay's own guard, so it must be noted before the erase below. The
    // other endings close without a warning.
    case ConnectionRelay::State::broken: closed_for(relay.guard().broken()).note(now); break;
    case ConnectionRelay::State::client_left:
    case ConnectionRelay::State::server_left:
    case ConnectionRelay::State::refused_opening: break;
  }
  held_.erase(id);
}

bool GateLoop::hand_to_grpc(Held& held, std::uint64_t id) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // The pair counts against the bound like the client's own socket.
  if (static_cast<std::size_t>(std::max(pair[0], pair[1])) >= bound_) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  // The relay takes one end and gRPC the other; the failure exits all lie above, before either has
  // been given away.
  held.relay->attach_server(pair[0]);
  grpc::AddInsecureChannelFromFd(&server_, pair[1]);
  watch(pair[0], 2 * id + 1, held.server_events, held.relay->server_interest());
  return true;
}

void GateLoop::watch(int fd, std::uint64_t tag, std::uint32_t& current, std::uint32_t wanted) {
  // A change from 0 to 0 is not skipped: the socket may not be in the set yet, and epoll reports
  // errors and hang-ups even for an empty interest.
  if (current == wanted && current != 0) return;
  epoll_event event{wanted, {.u64 = tag}};
  // A current value of 0 means either never added or added with an empty interest. MOD fails for a
  // socket not in the set, and ADD then registers it.
  if (current == 0 && ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  } else if (current != 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }
  current = wanted;
}

void GateLoop::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto found = held_.find(deadlines_.front().second);
    deadlines_.pop_front();
    // Entries are not removed when a connection opens or closes early; they stay queued until due
    // and are dropped here.
    if (found == held_.end() || found->second.relay->state() != ConnectionRelay::State::opening)
      continue;
    held_.erase(found);
    late_.note(now);
  }
  if (!accepting_ && now >= resume_accepting_) {
    accepting_ = true;
    epoll_event resumed{EPOLLIN, {.u64 = kListenerTag}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &resumed);
  }
  refused_.flush(now);
  accept_failed_.flush(now);
  late_.flush(now);
  for (auto& [reason, warning] : broken_) warning.flush(now);
}

int GateLoop::timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](std::optional<Clock::time_point> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  if (!deadlines_.empty()) consider(deadlines_.front().first);
  if (!accepting_) consider(resume_accepting_);
  consider(refused_.due());
  consider(accept_failed_.due());
  consider(late_.due());
  for (const auto& [reason, warning] : broken_) consider(warning.due());
  // With nothing pending, -1 lets the wait last until a descriptor is ready.
  if (!next) return -1;
  // An overdue moment only polls, so expire() gets to it without delay.
  if (*next <= now) return 0;
  // Rounded up, so the loop does not wake just before the moment.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

HeldBackWarning& GateLoop::closed_for(const std::string& reason) {
  auto found = broken_.find(reason);
  if (found == broken_.end()) {
    // The key and the lambda each copy the reason, because the warning outlives the relay the text
    // came from.
    found =
        broken_
            .emplace(reason, HeldBackWarning(
                                 [reason](std::size_t count) {
                                   return fmt::format("closed {} connection(s): {}", count, reason);
                                 },
                                 kReportInterval))
            .first;
  }
  return found->second;
}

}  // namespace orvane::cortex::server
