// A burst of idle connections under a small open-files limit: the program raises its soft limit
// to the hard one, closes at once the connections past its bound, and accepts again as soon as
// they have closed; the editor's connection, opened before, is served throughout.

#include "tests/support/raw_grpc_client.h"
#include "tests/support/service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvane::cortex::testing {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ping_answers;

// Plain TCP connections to the port that send nothing, closed with the object.
class IdleConnections {
 public:
  IdleConnections(int port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) break;
      ++connected_;
    }
  }
  ~IdleConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t connected() const { return connected_; }

 private:
  std::vector<int> fds_;
  std::size_t connected_ = 0;
};

TEST(OpenFilesE2e, ABurstOfIdleConnectionsNeverStopsTheServiceAccepting) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  struct Case {
    std::uint64_t soft, hard;
    std::size_t connections;
    const char* start_line;  // expected in the output, or null
  };
  const std::vector<Case> cases = {
      {1024, 1024, 1100, nullptr},
      {1024, 8192, 5000, "raised the open files limit from 1024 to 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
    if (!raise_own_open_files_limit(c.connections + 256))
      GTEST_SKIP() << "this process may not open enough";
    ServiceOptions options{ORVANE_CORTEX_BINARY, {}, {}, {}};
    options.open_files = std::pair{c.soft, c.hard};
    ServiceProcess service(options);
    // The editor's connection, opened before the burst.
    ASSERT_TRUE(ping_answers(service.channel(), 5s));
    {
      IdleConnections idle(service.port(), c.connections);
      EXPECT_EQ(idle.connected(), c.connections);
      EXPECT_TRUE(ping_answers(service.channel(), 5s)) << "the editor's connection was dropped";
      std::this_thread::sleep_for(3s);
    }
    // A fresh client right after the burst has closed: answered within a few seconds on a busy
    // machine, where a service that stopped accepting would leave it waiting far longer.
    EXPECT_TRUE(ping_answers(orvane::testing::loopback_channel(service.port()), 3s))
        << service.output() << service.errors();
    EXPECT_TRUE(ping_answers(service.channel(), 5s));
    if (c.start_line != nullptr) {
      EXPECT_NE(service.output().find(c.start_line), std::string::npos) << service.output();
    } else {
      EXPECT_NE(service.output().find("connection(s) at once"), std::string::npos)
          << service.output();
    }
  }
}

}  // namespace
}  // namespace orvane::cortex::testing
