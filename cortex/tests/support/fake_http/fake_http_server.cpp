/*
 * Runs an httplib server on its own thread and passes GET and POST requests on any path to one
 * handler. The handler records the request and picks its reply under the mutex, then waits, sends
 * the body at once or leaves the library to pull it chunk by chunk. Tests follow progress through
 * counters under that mutex and a condition variable notified on arrival, on completion and at
 * shutdown. With wire order on, a relay stands in front, and its port is the one clients are
 * given.
 */
#include "tests/support/fake_http/fake_http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace orvane::cortex::testing {

namespace {

// Lengths must match as well, so "Content" does not match "Content-Type".
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& chunk : chunks) all += chunk;
  return all;
}

// The library listens with a backlog of 5, so a burst of new connections would see SYNs
// dropped and retried a second later; a real provider takes them at once.
class ListeningServer : public httplib::Server {
 public:
  // Calls listen again on the socket the library already listens on, which raises its backlog; the
  // socket is a protected member, hence the subclass.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

// The library hands each accepted connection to its task queue once.
class CountingPool : public httplib::ThreadPool {
 public:
  CountingPool(std::size_t threads, std::shared_ptr<std::atomic<std::size_t>> accepted)
      : httplib::ThreadPool(threads), accepted_(std::move(accepted)) {}
  void enqueue(std::function<void()> fn) override {
    ++*accepted_;
    httplib::ThreadPool::enqueue(std::move(fn));
  }

 private:
  // Shared with FakeHttpServer, whose own reference is destroyed before the server is, so the pool
  // never counts into freed memory.
  std::shared_ptr<std::atomic<std::size_t>> accepted_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Shows repeated headers, which header() hides by returning the first match.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return same_name(h.first, name); }));
}

FakeHttpServer::FakeHttpServer(FakeServerOptions options)
    : server_(std::make_unique<ListeningServer>()),
      address_(options.address),
      accepted_(std::make_shared<std::atomic<std::size_t>>(0)) {
  // A kept connection holds its server thread until the client closes it or it idles out.
  if (!options.keep_alive) server_->set_keep_alive_max_count(1);
  if (options.keep_alive) server_->set_keep_alive_max_count(1000000);
  // The library takes ownership of the returned pool. The lambda copies the options it needs,
  // since it runs later on the server thread, after the constructor's argument may be gone.
  server_->new_task_queue = [threads = options.threads, accepted = accepted_] {
    return new CountingPool(threads, accepted);
  };
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(&request, &response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Lifts the library's body limit so that large uploads reach the handler and are recorded.
  server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  // Replies go out as written, as a provider's would, not held for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind");
  static_cast<ListeningServer&>(*server_).widen_backlog();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a quick test must not get there first.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (options.wire_order) {
    // The recorder needs the server's real port to forward to; after that port_ is the relay's, so
    // base_url() sends clients through it.
    wire_ = std::make_unique<WireRecorder>(port_);
    port_ = wire_->port();
  }
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set first, and under the mutex, so that handlers in a scripted delay wake up and return;
    // otherwise the join below would wait for the delay to run out.
    stopping_ = true;
  }
  changed_.notify_all();
  wire_.reset();  // clients' connections end here, so no handler waits on them
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

void FakeHttpServer::script(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeHttpServer::set_standing_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  standing_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts distinct client ports: requests from ports 5001, 5001 and 5002 came on two connections. A
// connection that sent nothing is seen by accepted_connections() alone.
std::size_t FakeHttpServer::connections() const {
  std::lock_guard lock(mutex_);
  std::set<int> ports;
  for (const auto& request : requests_) ports.insert(request.remote_port);
  return ports.size();
}

std::size_t FakeHttpServer::peak_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_in_flight_;
}

// The count is a total since the server started, not since this call, so a test waiting for a
// second request passes 2.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::wait_for_finished_replies(std::size_t count,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_replies_ >= count; });
}

// wait_for is true when stopping_ ended the wait, hence the negation: true means the whole delay
// passed. It locks mutex_, so callers must not hold it.
bool FakeHttpServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeHttpServer::handle(const void* raw_request, void* raw_response) {
  const auto& request = *static_cast<const httplib::Request*>(raw_request);
  auto& response = *static_cast<httplib::Response*>(raw_response);
  FakeReply reply;
  {
    // Recording and choosing the reply share one lock, so with concurrent requests the nth
    // recorded request still gets the nth scripted reply.
    std::lock_guard lock(mutex_);
    RecordedRequest recorded{
        request.method,     request.target, {}, request.body, std::chrono::steady_clock::now(),
        request.remote_port};
    // The library keeps headers sorted by name; their order comes from the wire.
    if (auto on_wire = wire_ ? wire_->next_request_headers(request.remote_port) : std::nullopt) {
      recorded.headers = std::move(*on_wire);
    } else {
      for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
    }
    requests_.push_back(std::move(recorded));
    peak_in_flight_ = std::max(peak_in_flight_, ++in_flight_);
    // Scripted replies go first; the standing reply is copied, not moved, because later requests
    // need it again.
    if (script_.empty() && standing_reply_) {
      reply = *standing_reply_;
    } else if (script_.empty()) {
      reply = FakeReply::json(500, "fake server: no scripted reply");
      reply.content_type = "text/plain";
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  changed_.notify_all();
  // Lowers in_flight_ on every way out of the handler, including a delay cut short by shutdown.
  struct Leaving {
    FakeHttpServer& server;
    ~Leaving() {
      std::lock_guard lock(server.mutex_);
      --server.in_flight_;
    }
  } leaving{*this};
  if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) return;

  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  // Only a reply with no special framing, cut or chunk delay can be handed over whole; the others
  // need the providers below.
  const bool plain = !reply.chunked && !reply.declared_length && !reply.cut_after_chunks &&
                     reply.chunk_delay.count() == 0;
  auto count_finished = [this] {
    {
      std::lock_guard lock(mutex_);
      ++finished_replies_;
    }
    changed_.notify_all();
  };
  if (plain) {
    response.set_content(joined(reply.chunks), reply.content_type.c_str());
    count_finished();
    return;
  }
  // The library calls the providers after handle() has returned, and copies them, so the cursor
  // and the reply live on the heap and are shared by the copies.
  auto next = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<FakeReply>(std::move(reply));
  // Writes the next chunk per call; false drops the connection.
  auto provide = [this, next, shared](auto write) {
    const auto& r = *shared;
    // With three chunks and cut_after_chunks = 2, two calls write and the third returns false,
    // which drops the connection.
    if (r.cut_after_chunks && *next >= *r.cut_after_chunks) return false;
    if (*next >= r.chunks.size()) return false;
    if (*next > 0 && r.chunk_delay.count() > 0 && !pause(r.chunk_delay)) return false;
    const auto& chunk = r.chunks[(*next)++];
    // An empty chunk writes nothing but still costs its delay: {"a", "", "b"} with a 50 ms
    // chunk_delay puts 100 ms between a and b.
    return chunk.empty() || write(chunk);
  };
  if (shared->chunked) {
    response.set_chunked_content_provider(
        shared->content_type,
        [shared, next, provide](std::size_t, httplib::DataSink& sink) {
          // done() sends the terminating chunk. When a cut is set it is skipped even if the cut
          // lies beyond the last chunk, so the client sees a body that never ended.
          if (*next >= shared->chunks.size() && !shared->cut_after_chunks) {
            sink.done();
            return true;
          }
          return provide(
              [&](const std::string& chunk) { return sink.write(chunk.data(), chunk.size()); });
        },
        [count_finished](bool) { count_finished(); });
    return;
  }
  // A declared length above the real one leaves the body short: 10 declared and 4 written, then
  // provide runs out of chunks and the connection drops.
  const std::uint64_t length = shared->declared_length.value_or(joined(shared->chunks).size());
  response.set_content_provider(
      length, shared->content_type,
      [provide](std::size_t, std::size_t, httplib::DataSink& sink) {
        return provide(
            [&](const std::string& chunk) { return sink.write(chunk.data(), chunk.size()); });
      },
      [count_finished](bool) { count_finished(); });
}

// The port comes from a socket closed again before returning; nothing reserves it afterwards, so
// use it straight away.
int refused_port() {
  int port = 0;
  ::close(loopback_socket(port));
  return port;
}

ResettingListener::ResettingListener() {
  socket_ = loopback_socket(port_);
  ::listen(socket_, 16);
  thread_ = std::thread([fd = socket_] {
    while (true) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      // Linger with a zero timeout: close sends a reset instead of an orderly end.
      linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      // Waits for the client's first bytes or its hang-up before closing, so the reset follows the
      // start of a request.
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      ::close(client);
    }
  });
}

// On Linux shutdown makes the blocked accept fail, which ends the thread's loop and lets the join
// return.
ResettingListener::~ResettingListener() {
  ::shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
  if (thread_.joinable()) thread_.join();
}

std::string ResettingListener::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace orvane::cortex::testing
