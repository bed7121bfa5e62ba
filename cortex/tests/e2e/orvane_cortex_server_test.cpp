// The real orvane_cortex program on a free loopback port, called as the editor calls it:
// raw message bytes over grpc++, a second instance on the same port, an address that is
// not numeric, and an outside client (Debian's Python grpcio) using reflection.
#include "orvane/testing/child_process.h"
#include "tests/support/raw_grpc_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::ChildProcess;
using orvane::testing::expect_status;
using orvane::testing::from_hex;
using orvane::testing::ProcessOptions;
using orvane::testing::raw_call;
using orvane::testing::RawReply;
using orvane::testing::to_hex;

// Method paths are kept as plain strings because these tests send raw bytes to a path, not calls
// through a generated stub. That lets them misspell a path or append a query to it.
const std::string kPing = "/common.HealthService/Ping";
const std::string kReflection = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
const std::string kDecodeFailed = "failed to decode Protobuf message: ";

// A port that was free a moment ago: bound to port 0, read back, released.
int reserve_port() {
  // The port field stays zero from the `{}` initialiser, so bind lets the kernel choose;
  // getsockname then overwrites `address` with the choice. The `fd < 0` test comes first in the
  // condition, so a failed socket call never reaches bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    // 0 stands for failure; a successful bind never reads back as port 0.
    return 0;
  }
  ::close(fd);
  // The port is held in network byte order. Port 50000 is 0xC350; read unconverted on a
  // little-endian machine it would come out as 0x50C3, or 20675.
  return ntohs(address.sin_port);
}

// One server process and one channel serve the whole suite: both are made before the first test
// and deleted after the last. Output therefore accumulates across tests, which is why they search
// it for a line and don't compare it whole.
class OrvaneCortexServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A link of the program in a folder of its own, so its log folder is the test's.
    scratch_ = new fs::path(fs::path(ORVANE_TEST_SCRATCH) / "server");
    // Leftovers of an interrupted run must go first: both the hard link and the copy below refuse
    // an existing target.
    fs::remove_all(*scratch_);
    fs::create_directories(*scratch_);
    std::error_code linked;
    // A hard link cannot cross file systems. The error_code overload reports that without
    // throwing, and the copy takes over.
    fs::create_hard_link(ORVANE_CORTEX_BINARY, program(), linked);
    if (linked) fs::copy_file(ORVANE_CORTEX_BINARY, program());

    // Another process may take the reserved port before the service binds it.
    for (int attempt = 0; attempt < 5 && service_ == nullptr; ++attempt) {
      // `port_` must be set before wait_until_serving, which reads it to know where to send Ping.
      port_ = reserve_port();
      auto child = std::make_unique<ChildProcess>(program(), options({"--port", std::to_string(port_)}));
      // On success ownership passes to the static pointer, which also ends the loop. After a
      // failed attempt the unique_ptr destroys the child before another port is picked.
      if (wait_until_serving(*child)) service_ = child.release();
    }
    // A fatal failure returns from here, leaving `channel_` null; the teardown copes, since
    // deleting a null pointer does nothing.
    ASSERT_NE(service_, nullptr) << "orvane_cortex did not start";
    channel_ = new std::shared_ptr<grpc::Channel>(orvane::testing::loopback_channel(port_));
  }

  static void TearDownTestSuite() {
    delete channel_;
    delete service_;  // kills the process group
    std::error_code ignored;
    fs::remove_all(*scratch_, ignored);
    delete scratch_;
  }

  // Valid only once `scratch_` is set, so the setup assigns that before anything else.
  static fs::path program() { return *scratch_ / "orvane_cortex"; }

  static ProcessOptions options(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    // The tests match log and error text literally, and colour escapes would break up the strings
    // they look for.
    options.env["NO_COLOR"] = "1";
    options.env["SPDLOG_LEVEL"] = std::nullopt;
    options.working_dir = *scratch_;
    return options;
  }

  // Ready once Ping answers; false when the program ends first or never answers.
  static bool wait_until_serving(ChildProcess& child) {
    // The 30 seconds apply to one attempt, so five attempts can take about 150 seconds before the
    // setup gives up.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // A lost race for the port prints "Error: transport error", so this check moves on to the
      // next attempt at once and doesn't use up the 30 seconds.
      if (child.stderr_so_far().find("Error: ") != std::string::npos) return false;
      // A new channel each time: a refused attempt would hold a channel back for seconds.
      if (raw_call(orvane::testing::loopback_channel(port_), kPing, {""}, 500ms).status.ok()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // `{""}` sends one empty message, which is a valid request with default fields; `{}` sends no
  // message at all, which is an error for a unary call.
  static RawReply call(const std::string& path, const std::vector<std::string>& requests) {
    return raw_call(*channel_, path, requests);
  }

  static inline fs::path* scratch_ = nullptr;
  static inline ChildProcess* service_ = nullptr;
  static inline int port_ = 0;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
};

TEST_F(OrvaneCortexServer, HealthRepliesAndTheStartEvent) {
  const RawReply ping = call(kPing, {""});
  ASSERT_TRUE(ping.status.ok()) << ping.status.error_message();
  ASSERT_EQ(ping.messages.size(), 1u);
  // 0A is field 1 with a length-delimited value, 02 its length, and 4F 4B the text "OK".
  EXPECT_EQ(to_hex(ping.messages[0]), "0A 02 4F 4B");

  const RawReply version = call("/common.HealthService/GetVersion", {""});
  ASSERT_EQ(version.messages.size(), 1u);
  // The literal is split because a hex escape takes as many digits as follow: joined, `\x05` would
  // swallow the leading 0 of "0.1.0".
  EXPECT_EQ(version.messages[0], "\x0A\x05" "0.1.0");

  const std::string out = service_->stdout_so_far();
  // The closing newline pins the whole port number; without it port 5000 would also match a line
  // that names 50001.
  EXPECT_NE(out.find(" INFO starting orvane_cortex on 127.0.0.1:" + std::to_string(port_) + "\n"),
            std::string::npos)
      << out;
  // This line may arrive after the reply it belongs to, so it is waited for, unlike the start
  // line.
  EXPECT_TRUE(service_->wait_for_stdout(" INFO received GetVersion request\n", 5s));
}

TEST_F(OrvaneCortexServer, PathsAndTheMissingRequest) {
  // Service and method names are matched by case: a single changed letter makes the path unknown.
  expect_status(call("/common.HealthService/ping", {""}), grpc::StatusCode::UNIMPLEMENTED, "");
  expect_status(call("/common.healthservice/Ping", {""}), grpc::StatusCode::UNIMPLEMENTED, "");
  // The query part is ignored when the path is matched, so this reaches Ping and gets its usual
  // reply.
  const RawReply with_query = call(kPing + "?x=1", {""});
  EXPECT_TRUE(with_query.status.ok()) << with_query.status.error_message();
  EXPECT_EQ(with_query.messages, std::vector<std::string>{from_hex("0A 02 4F 4B")});
  expect_status(call(kPing, {}), grpc::StatusCode::INTERNAL, "Missing request message.");
}

TEST_F(OrvaneCortexServer, MalformedBodiesGetTheDecodeText) {
  // `description` is the text after the shared prefix in `kDecodeFailed`.
  struct Case {
    std::string path;
    std::string body;
    std::string description;
  };
  // A key byte holds the field number above three bits of wire type: 0F is field 1 with type 7,
  // and 0C is field 1 with type 4, an end of group. In 80 80 80 80 10 the last byte adds 16 << 28,
  // which is 4294967296, one past 32 bits. The 4B and 4C bytes open and close field 9 as a group,
  // here nested 101 deep. 2A 02 10 promises two bytes and has one; 2A 01 10 is complete outside,
  // but its inner field 2 lacks a value, so the error names both levels.
  const Case cases[] = {
      {kPing, from_hex("0F"), "invalid wire type value: 7"},
      {kPing, from_hex("00"), "invalid tag value: 0"},
      {kPing, from_hex("08"), "invalid varint"},
      {kPing, from_hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {kPing, from_hex("0A 05 01"), "buffer underflow"},
      {kPing, from_hex("0C"), "unexpected end group tag"},
      {kPing, std::string(101, '\x4B') + std::string(101, '\x4C'), "recursion limit reached"},
      {kReflection, from_hex("1A 02 C3 28"),
       "ServerReflectionRequest.message_request: invalid string value: data is not UTF-8 encoded"},
      {kReflection, from_hex("08 01"),
       "ServerReflectionRequest.host: invalid wire type: Varint (expected LengthDelimited)"},
      {kReflection, from_hex("2A 02 10"),
       "ServerReflectionRequest.message_request: buffer underflow"},
      {kReflection, from_hex("2A 01 10"),
       "ExtensionRequest.extension_number: ServerReflectionRequest.message_request: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    expect_status(call(c.path, {c.body}), grpc::StatusCode::INTERNAL, kDecodeFailed + c.description);
  }
}

TEST_F(OrvaneCortexServer, RequestsUpToTheLimitAreAccepted) {
  // An unknown bytes field 9: key, a four-byte length, then the data.
  auto request_of = [](std::size_t total) {
    // The key takes one byte and the length four, so a total of 4194304 leaves 4194299 bytes of
    // data.
    const std::size_t data = total - 5;
    std::string body = "\x4A";
    // Seven bits go into each byte, lowest first, with the high bit set on the first three to say
    // more follow: 4194299 becomes FB FF FF 01.
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(((data >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0)));
    return body + std::string(data, 'x');
  };
  const RawReply at_limit = call(kPing, {request_of(4194304)});
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  // The limit is inclusive: 4 MiB exactly passes above, and one byte more is refused.
  expect_status(call(kPing, {request_of(4194305)}), grpc::StatusCode::OUT_OF_RANGE,
                "Error, decoded message length too large: found 4194305 bytes, the limit is: "
                "4194304 bytes");
}

TEST_F(OrvaneCortexServer, AnHttp1RequestGetsNoHttpResponse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  // Without a receive timeout, a server that kept the connection open would hang the test; with it
  // recv gives -1 after ten seconds.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The last recv result tells the endings apart: 0 is an orderly close by the server, -1 a
  // timeout or error.
  EXPECT_EQ(n, 0) << "the connection was not closed";
  // Some bytes may arrive before the close; what is ruled out is an HTTP/1 status line.
  EXPECT_FALSE(received.starts_with("HTTP/"));
  EXPECT_TRUE(call(kPing, {""}).status.ok());
}

TEST_F(OrvaneCortexServer, ASecondInstanceOnTheSamePortFails) {
  const auto result = orvane::testing::run_process(
      program(), options({"--port", std::to_string(port_)}), 30s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: transport error\n");
  // The start line appears although the port is taken, so it is logged before the failure to bind
  // is known.
  EXPECT_NE(result.out.find("starting orvane_cortex on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
}

TEST_F(OrvaneCortexServer, AHostNameIsNotASocketAddress) {
  // Port 0 cannot collide with anything, which leaves the host name as the cause of the failure.
  const auto result = orvane::testing::run_process(
      program(), options({"--host", "localhost", "--port", "0"}), 30s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: invalid socket address syntax\n");
  EXPECT_EQ(result.out.find("starting orvane_cortex"), std::string::npos);
}

TEST_F(OrvaneCortexServer, AnOutsideClientSeesReflectionAndPing) {
  ProcessOptions python;
  python.args = {ORVANE_OUTSIDE_CLIENT_CHECK, std::to_string(port_)};
  const auto result = orvane::testing::run_process(ORVANE_PYTHON3, python, 60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The exact text fixes the number of listed services, so adding or removing one means updating
  // this line.
  EXPECT_EQ(result.out, "reflection lists 7 services; Ping answered OK\n");
}

}  // namespace
