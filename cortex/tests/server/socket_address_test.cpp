/*
 * Checks parse_socket_address() against a table of texts: each is either refused or comes back in
 * one canonical spelling. Only numeric addresses with a port pass, and IPv6 needs brackets.
 */
#include "server/socket_address.h"

#include <gtest/gtest.h>

namespace {

using orvane::cortex::server::parse_socket_address;

TEST(SocketAddress, NumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:50051", "127.0.0.1:50051"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:050051", "127.0.0.1:50051"},
      {"127.0.0.1:00080", "127.0.0.1:80"},
      {"[::1]:50051", "[::1]:50051"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[fe80::1%3]:8080", "[fe80::1%3]:8080"},
      {"[::ffff:127.0.0.1]:9", "[::ffff:127.0.0.1]:9"},
      {"localhost:50051", nullptr},
      {"::1:50051", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"127.0.0:80", nullptr},
      {"127.0.0.1.1:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"[::1]", nullptr},
      {"[localhost]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text << " -> " << parsed.value_or("");
    } else {
      EXPECT_EQ(parsed.value_or("(refused)"), c.canonical) << c.text;
    }
  }
}

}  // namespace
