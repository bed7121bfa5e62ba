#include "service/providers/http_util/curl_transfer.h"

#include "runtime/wait_queue.h"
#include "service/providers/http_util/curl_peer_options.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace orvane::cortex::service::providers::http_util {

namespace {

using runtime::detail::WaitCompletion;

// Body bytes the transfer runs ahead of its reader before it waits.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

// What ended an attempt whose resend by libcurl was refused; the caller's retry rule decides
// whether the request goes out again.
constexpr const char* kKeptConnectionEndedText = "kept connection ended before any response";
constexpr const char* kStreamRefusedText = "server refused the HTTP/2 stream before any response";
constexpr const char* kHttp1RequiredText =
    "server refused the HTTP/2 stream and requires HTTP/1.1 (HTTP_1_1_REQUIRED)";

bool mentions(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

struct TransferState {
  std::mutex mutex;  // guards everything below but `abandoned` and the engine's job
  runtime::detail::WaitQueue waiters;

  bool head_ready = false;
  int status = 0;
  HeaderMap headers;

  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;  // the engine holds the rest back until the reader catches up

  bool finished = false;
  std::optional<TransportError> transport_error;
  std::optional<std::string> body_error;

  std::atomic<bool> abandoned = false;
  // Set by the awaiting side once the engine has taken the job; the engine thread never reads
  // them.
  TransferEngine* engine = nullptr;
  TransferEngine::JobId job = 0;

  // Runs the parked waiters; call without the lock.
  static void wake(std::vector<WaitCompletion> woken) {
    runtime::detail::complete_all(std::move(woken));
  }
};

void abandon(TransferState& state) {
  state.abandoned = true;
  bool running = false;
  {
    std::lock_guard lock(state.mutex);
    running = !state.finished;
  }
  if (running && state.engine) state.engine->stop(state.job);
}

// Lets go of the transfer unless released: the task that held it ended or was dropped.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (state_) abandon(*state_);
  }
  std::shared_ptr<TransferState> release() { return std::move(state_); }

 private:
  std::shared_ptr<TransferState> state_;
};

std::string transport_category(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "connect";
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_BAD_CONTENT_ENCODING: return "body-decode";
    default: return "other";
  }
}

class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::shared_ptr<TransferState> state)
      : guard_(state), state_(std::move(state)) {}

  asio::awaitable<base::Expected<std::optional<std::string>, std::string>> next_chunk() override {
    auto wait = runtime::detail::wait_until(
        state_, &TransferState::waiters,
        [](const TransferState& s) { return !s.chunks.empty() || s.finished; });
    co_await std::move(wait);
    std::unique_lock lock(state_->mutex);
    if (!state_->chunks.empty()) {
      std::string chunk = std::move(state_->chunks.front());
      state_->chunks.pop_front();
      state_->queued -= chunk.size();
      const bool resume = state_->paused && state_->queued < kMaxQueuedBytes;
      if (resume) state_->paused = false;
      lock.unlock();
      if (resume) state_->engine->resume(state_->job);
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (state_->body_error) co_return base::unexpected(*state_->body_error);
    co_return std::optional<std::string>();
  }

 private:
  AbandonGuard guard_;
  std::shared_ptr<TransferState> state_;
};

// What the engine owns while the transfer runs: the request's bytes and its header list.
struct Transfer final : EngineJob {
  std::shared_ptr<TransferState> state;
  TransferUrl url;
  RootCertificates roots;
  std::optional<std::string> body;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  bool fresh_connection = false;
  bool http1_only = false;
  int requests_started = 0;
  bool resend_refused = false;
  // What libcurl's informational lines said of the HTTP/2 stream: the server refused it, or
  // refused it asking for HTTP/1.1.
  bool stream_refused = false;
  bool http1_required = false;
  int block_status = 0;  // status of the header block being read
  HeaderMap block_headers;

  const std::string& host_and_port() const override { return url.host_and_port; }

  ~Transfer() override {
    // The list holds the bearer token: wipe it before it goes back to the allocator.
    for (curl_slist* item = header_list; item; item = item->next)
      OPENSSL_cleanse(item->data, std::strlen(item->data));
    curl_slist_free_all(header_list);
  }

  void publish_head() {
    std::vector<WaitCompletion> woken;
    {
      std::lock_guard lock(state->mutex);
      if (state->head_ready) return;
      state->head_ready = true;
      state->status = block_status;
      state->headers = std::move(block_headers);
      woken = state->waiters.take_all();
    }
    TransferState::wake(std::move(woken));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (self.state->abandoned) return 0;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self.block_headers = HeaderMap();
      self.block_status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        for (size_t i = space + 1;
             i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          self.block_status = self.block_status * 10 + (line[i] - '0');
        }
      }
      return length;
    }
    if (line.empty()) {
      // An interim 1xx block is followed by the real one.
      if (self.block_status >= 200) self.publish_head();
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self.block_headers.add(std::string(line.substr(0, colon)), std::string(value));
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    self.publish_head();
    std::vector<WaitCompletion> woken;
    {
      std::lock_guard lock(self.state->mutex);
      if (self.state->abandoned) return 0;
      // libcurl keeps this chunk and offers it again once the reader has made room.
      if (self.state->queued >= kMaxQueuedBytes) {
        self.state->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      self.state->chunks.emplace_back(data, length);
      self.state->queued += length;
      woken = self.state->waiters.take_all();
    }
    TransferState::wake(std::move(woken));
    return length;
  }

  // A kept connection that ends before any response, an HTTP/2 stream the server refuses and
  // a server asking for HTTP/1.1 each make libcurl send the request again, on another
  // connection or on a kept one; a provider may have acted on each, so no second send leaves
  // here and the attempt ends as a transport error for the caller's own retry rule to judge.
  // libcurl calls this before every request it sends for the transfer, once its connection is
  // there; a resend on a kept connection stops here.
  static int on_request_start(void* user, char*, char*, int, int) {
    auto& self = *static_cast<Transfer*>(user);
    if (++self.requests_started == 1) return CURL_PREREQFUNC_OK;
    self.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // A resend that needs a new connection stops before the connection is made.
  bool may_open_connection() override {
    if (requests_started == 0) return true;
    resend_refused = true;
    return false;
  }

  // Only libcurl's informational lines say why it resends (its error text about the stream is
  // replaced before the resend); headers and data that pass here are neither kept nor shown.
  static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_TEXT) return 0;
    auto& self = *static_cast<Transfer*>(user);
    // Its own lines only: others quote the request's headers, which a provider profile names.
    const std::string_view line(data, size);
    if (line.starts_with("HTTP/2 stream ") && mentions(line, "HTTP_1_1_REQUIRED"))
      self.http1_required = true;
    if (line.starts_with("REFUSED_STREAM")) self.stream_refused = true;
    return 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->state->abandoned ? 1 : 0;
  }

  CURLcode configure(CURL* easy) override {
    CURLcode code = set_peer_options(easy, url, *roots);
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_HTTPHEADER, header_list);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      set(CURLOPT_POSTFIELDS, body->data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
    if (http1_only) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The informational lines go to on_debug only, never to standard error.
    set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
    set(CURLOPT_DEBUGDATA, this);
    set(CURLOPT_VERBOSE, 1L);
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_request_start);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    return code;
  }

  std::string error_message(CURLcode code, int socket_errno) const {
    if (http1_required) return kHttp1RequiredText;
    if (stream_refused) return kStreamRefusedText;
    if (resend_refused) return kKeptConnectionEndedText;
    // Out of descriptors or memory for a socket is the process's state, not the provider's.
    if (code == CURLE_COULDNT_CONNECT && socket_errno != 0)
      return std::string("could not open a socket: ") + std::strerror(socket_errno);
    if (error_text[0] != '\0') return error_text;
    return curl_easy_strerror(code);
  }

  void finish(CURLcode code, int socket_errno) override {
    std::vector<WaitCompletion> woken;
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
      if (!state->head_ready) {
        // A refused resend was sent once already: never a connection that failed to open.
        state->transport_error = TransportError{
            resend_refused || http1_required || stream_refused ? "other" : transport_category(code),
            error_message(code, socket_errno), http1_required, http1_required || stream_refused};
      } else if (code != CURLE_OK) {
        state->body_error = error_message(code, socket_errno);
      }
      woken = state->waiters.take_all();
    }
    TransferState::wake(std::move(woken));
  }
};

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The header list in sending order, or the reason the request cannot be built.
base::Expected<curl_slist*, std::string> header_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
    return grown != nullptr;
  };
  auto fail = [&](std::string reason) {
    curl_slist_free_all(list);
    return base::unexpected(std::move(reason));
  };
  if (request.json_body && !append("Content-Type: application/json")) return fail("out of memory");
  for (const auto& [name, value] : request.headers) {
    if (!is_header_token(name)) return fail("invalid HTTP header name");
    if (!is_header_value(value)) return fail("invalid HTTP header value for " + name);
    // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  // Bodies go out at once, without waiting for an interim 100 reply.
  if (request.json_body && !append("Expect:")) return fail("out of memory");
  if (request.bearer_token) {
    if (!is_header_value(*request.bearer_token)) return fail("invalid bearer token");
    std::string line = "Authorization: Bearer ";
    line.append(*request.bearer_token);
    const bool appended = append(line);
    OPENSSL_cleanse(line.data(), line.size());
    if (!appended) return fail("out of memory");
  }
  return list;
}

}  // namespace

asio::awaitable<base::Expected<HttpResponse, TransportError>> run_curl_transfer(
    TransferEngine& engine, HttpRequest request, RootCertificates roots) {
  auto url = transfer_url(request.url);
  if (!url) co_return base::unexpected(TransportError{"other", std::move(url).error()});
  auto headers = header_list(request);
  if (!headers) co_return base::unexpected(TransportError{"other", headers.error()});

  auto state = std::make_shared<TransferState>();
  auto transfer = std::make_unique<Transfer>();
  transfer->state = state;
  transfer->url = std::move(*url);
  transfer->roots = std::move(roots);
  transfer->body = std::move(request.json_body);
  transfer->fresh_connection = request.fresh_connection;
  transfer->http1_only = request.http1_only;
  transfer->header_list = *headers;

  auto job = engine.start(std::move(transfer));
  if (!job) co_return base::unexpected(TransportError{"other", std::move(job).error()});
  state->engine = &engine;
  state->job = *job;
  AbandonGuard guard(state);

  auto head = runtime::detail::wait_until(
      state, &TransferState::waiters,
      [](const TransferState& s) { return s.head_ready || s.finished; });
  co_await std::move(head);

  HttpResponse response;
  {
    std::lock_guard lock(state->mutex);
    if (!state->head_ready)
      co_return base::unexpected(
          state->transport_error.value_or(TransportError{"other", "no response"}));
    response.status = state->status;
    response.headers = state->headers;
  }
  response.content_length = declared_length(response.headers);
  response.body = std::make_unique<CurlBody>(guard.release());
  co_return std::move(response);
}

}  // namespace orvane::cortex::service::providers::http_util
