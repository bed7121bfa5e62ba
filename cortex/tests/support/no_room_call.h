#pragma once

// A gRPC call that gRPC's own client cannot make: on a connection of its own, written frame by
// frame, its client grants the reply no room (an HTTP/2 stream window of 0), so the server can
// send the reply's headers but never its message or status; at its deadline, which the call
// also carries as "grpc-timeout", the client leaves by closing the connection.

#include <chrono>
#include <string>

namespace orvane::cortex::testing {

struct NoRoomOutcome {
  bool connected = false;
  bool reply_began = false;      // the reply's headers came: the handler had answered
  bool message_arrived = false;  // a byte of the reply's message came, which no room forbids
  bool status_arrived = false;   // the call's status came before the client left
};

// Sends `request` (a serialized message of at most 16 KiB) on `path` at 127.0.0.1:port and
// holds the call, answering the server's SETTINGS and PINGs, until `deadline` has passed.
NoRoomOutcome call_granting_no_room(int port, const std::string& path, const std::string& request,
                                    std::chrono::milliseconds deadline);

}  // namespace orvane::cortex::testing
