// The URL a transfer hands libcurl is the serialised reading of the parser that checks
// base_url, never the driver's raw text: a text that libcurl alone would split into another
// host still goes to the host the checks saw.

#include "service/providers/http_util/curl_peer_options.h"

#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/http_util/exchange.h"
#include "tests/support/fake_http/fake_http_server.h"
#include "tests/support/fake_http/run_to_completion.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::cortex::service::providers::http_util {
namespace {

TEST(TransferUrl, IsTheParsersSerialisedReadingOrItsRefusal) {
  const struct {
    std::string url;
    bool taken;
    std::string result;  // the URL handed to libcurl, or the refusal
  } cases[] = {
      {"http://127.0.0.1:8080\\@127.0.0.2:9/v1/chat", true,
       "http://127.0.0.1:8080/@127.0.0.2:9/v1/chat"},
      {"http://127.0.0.1\\@remote.invalid/v1", true, "http://127.0.0.1/@remote.invalid/v1"},
      {"http://127.0.0.1\\@127.0.0.2:8080/v1", true, "http://127.0.0.1/@127.0.0.2:8080/v1"},
      {"HTTPS://API.Acme.test:443/v1/./x/../chat", true, "https://api.acme.test/v1/chat"},
      {"http://[0::1]:80/a b", true, "http://[::1]/a%20b"},
      {"http:127.1:8080\\models", true, "http://127.0.0.1:8080/models"},
      {"https://b\xC3\xBC"
       "cher.test/models?client_version=1",
       true, "https://xn--bcher-kva.test/models?client_version=1"},
      {"api.acme.test/v1", false, "invalid URL: relative URL without a base"},
      {"https://a.test:70000/", false, "invalid URL: invalid port number"},
      {"ftp://files.test/", false, "unsupported URL scheme ftp"},
      {"https://a!b.test/v1", false,
       "invalid URL: libcurl does not read https://a!b.test/v1 with the same scheme, host and "
       "port"},
  };
  for (const auto& c : cases) {
    const auto url = transfer_url(c.url);
    if (!c.taken) {
      ASSERT_FALSE(url) << c.url;
      EXPECT_EQ(url.error(), c.result);
      continue;
    }
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->text, c.result);
    EXPECT_EQ(url->plain_http, c.result.starts_with("http:")) << c.url;
  }
}

TEST(TransferUrl, NamesTheHostAndPortItsConnectionsAreKeptUnder) {
  const struct {
    std::string url;
    std::string host_and_port;
  } cases[] = {
      {"HTTPS://API.Acme.test/v1/chat", "api.acme.test:443"},
      {"https://api.acme.test:8443/v1", "api.acme.test:8443"},
      {"http://127.0.0.2:8080/models", "127.0.0.2:8080"},
      {"http://[0::1]/a", "[::1]:80"},
  };
  for (const auto& c : cases) {
    const auto url = transfer_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->host_and_port, c.host_and_port) << c.url;
  }
}

// Listens on 127.0.0.2, counting and closing every connection it accepts.
class CountingListener {
 public:
  CountingListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.2");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(socket_, nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    thread_.join();
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

TEST(TransferUrl, ATransferGoesWhereTheChecksLookedWithTheBearerToken) {
  testing::FakeHttpServer checked;  // 127.0.0.1
  CountingListener other;
  const std::string first = "http://127.0.0.1:" + std::to_string(checked.port());
  const struct {
    std::string base_url;
    std::string target;  // as the checked host receives it
  } cases[] = {
      {first + "\\@127.0.0.2:" + std::to_string(other.port()) + "/v1",
       "/@127.0.0.2:" + std::to_string(other.port()) + "/v1/chat"},
      {first + "\\@remote.invalid/v1", "/@remote.invalid/v1/chat"},
  };
  const auto client = build_http_client().value();
  for (const auto& c : cases) {
    checked.script(testing::FakeReply::json(200, "{}"));
    auto sent = testing::run_to_completion(
        send_with_retry(*client, c.base_url + "/chat", {}, "sk-test-secret", Json::object(), 0));
    EXPECT_EQ(other.accepted(), 0) << c.base_url;
    ASSERT_TRUE(sent.ok()) << c.base_url << ": " << sent.error().message();
    const auto received = checked.requests().back();
    EXPECT_EQ(received.target, c.target);
    EXPECT_EQ(received.header("Authorization"), "Bearer sk-test-secret");
  }
  EXPECT_EQ(checked.requests().size(), 2u);
}

}  // namespace
}  // namespace orvane::cortex::service::providers::http_util
