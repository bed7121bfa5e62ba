/*
 * Listens on a free loopback port and serves each TLS connection from start to end on one
 * background thread, so a second client waits in the backlog until the first is done. The
 * constructor sets up the TLS context and the listener before it starts that thread; serve() then
 * accepts, shakes hands and lets the protocol chosen by ALPN pick the HTTP/2 or the HTTP/1.1 path.
 * Counters are atomic and the last target is under a mutex, since the test reads them while the
 * thread runs. They are updated before the bytes the client waits for are sent, so a finished call
 * finds them current.
 */
#include "tests/service/providers/http_util/http2_refusing_server.h"

#include "tests/support/http2_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace orvane::cortex::service::providers::http_util::testing {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
using namespace cortex::testing::http2;  // frames, their types and flags

bool write_all(SSL* ssl, const std::string& bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

// SSL_read may return less than was asked for, so this loops until the count is met. A count of 0
// succeeds without reading, which frames with an empty payload need. Close, error and receive
// timeout all end in false.
bool read_exactly(SSL* ssl, std::string& out, std::size_t count) {
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const int n = SSL_read(ssl, out.data() + got, static_cast<int>(count - got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The list is length-prefixed and in the server's order, so h2 wins when the client offers both.
// It is static because the chosen pointer must stay valid after the callback returns. With no
// common protocol the handshake goes on without ALPN, and serve() takes the HTTP/1.1 path.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void*) {
  static const unsigned char kPreferred[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kPreferred, sizeof kPreferred - 1, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Http2RefusingServer::Http2RefusingServer(const Identity& identity, std::uint32_t reset_code,
                                         std::string reply_body)
    : reset_code_(reset_code), reply_body_(std::move(reply_body)) {
  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (!context_ || SSL_CTX_use_certificate(context_.get(), identity.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context_.get(), identity.key.get()) != 1)
    throw std::runtime_error("TLS context could not be made");
  SSL_CTX_set_alpn_select_cb(context_.get(), &select_protocol, nullptr);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is 0, so the kernel picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("listener could not be made");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

Http2RefusingServer::~Http2RefusingServer() {
  // The flag must be set before the join, or serve() would not end. The listener is closed last
  // because the thread still polls it until then.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string Http2RefusingServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string Http2RefusingServer::last_http1_target() const {
  std::lock_guard lock(mutex_);
  return last_target_;
}

void Http2RefusingServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again when no client comes.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // A client that goes quiet cannot hold the thread for long.
    const timeval patience{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl, &protocol, &length);
      if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
        serve_http2(ssl);
      } else {
        serve_http1(ssl);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

void Http2RefusingServer::serve_http2(SSL* ssl) {
  std::string preface;
  if (!read_exactly(ssl, preface, kPreface.size()) || preface != kPreface) return;
  if (!write_all(ssl, frame(kSettings, 0, 0, ""))) return;
  std::string head;
  std::string payload;
  while (read_exactly(ssl, head, 9)) {
    // The length is 24 bits, high byte first: 00 01 04 gives 260. The casts keep a byte of 0x80 or
    // more from being sign-extended.
    const std::size_t length = (static_cast<std::uint8_t>(head[0]) << 16) |
                               (static_cast<std::uint8_t>(head[1]) << 8) |
                               static_cast<std::uint8_t>(head[2]);
    const auto type = static_cast<std::uint8_t>(head[3]);
    const auto flags = static_cast<std::uint8_t>(head[4]);
    const std::uint32_t stream = read_u32(head, 5) & 0x7fffffff;
    if (!read_exactly(ssl, payload, length)) return;
    // An acknowledgement is not itself acknowledged. Frames that match neither branch have been
    // read whole and are dropped, which keeps the next read at a frame header.
    if (type == kSettings && !(flags & kAck)) {
      if (!write_all(ssl, frame(kSettings, kAck, 0, ""))) return;
    } else if (type == kHeaders) {
      std::string code;
      put_u32(code, reset_code_);
      ++refused_;
      if (!write_all(ssl, frame(kRstStream, 0, stream, code))) return;
      // The client may keep the connection; it is not waited on for long.
      const timeval patience{0, 100000};
      ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
  }
}

void Http2RefusingServer::serve_http1(SSL* ssl) {
  std::string received;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t body_length = 0;
  const std::string head = received.substr(0, head_end);
  for (std::size_t line = head.find("\r\n"); line != std::string::npos;
       line = head.find("\r\n", line + 2)) {
    const std::string_view rest = std::string_view(head).substr(line + 2);
    // The name with its colon is 15 characters, so "Content-Length: 2" leaves " 2", and stoul
    // skips the space. Without the header the body length stays 0, as for a GET.
    if (rest.size() > 15 &&
        (rest.starts_with("Content-Length:") || rest.starts_with("content-length:")))
      body_length = std::stoul(std::string(rest.substr(15, rest.find("\r\n") - 15)));
  }
  while (received.size() < head_end + 4 + body_length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // For "POST /v1/chat HTTP/1.1" the target starts at 5 and the next space is at 13, which gives
    // the 8 characters "/v1/chat".
    const std::size_t target = head.find(' ') + 1;
    last_target_ = head.substr(target, head.find(' ', target) - target);
  }
  ++http1_requests_;
  write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(reply_body_.size()) + "\r\nConnection: close\r\n\r\n" +
                     reply_body_);
}

}  // namespace orvane::cortex::service::providers::http_util::testing
