#pragma once

// The one libcurl multi handle that runs every provider transfer of the program, driven by one
// thread of its own. Connections stay open between transfers and are reused per host (TLS
// sessions too); at most `max_host_connections` are open to one host at a time, and transfers
// past that wait inside libcurl for one to come free, for as long as their caller waits. Every
// host may keep that many: its idle connections close when libcurl finds them too old or its
// server closes them, never because another host is busy. The thread count does not grow with
// the number of transfers.

#include "base/expected.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::cortex::service::providers::http_util {

inline constexpr std::uint32_t kDefaultMaxHostConnections = 64;

struct TransferSettings {
  std::uint32_t max_host_connections = kDefaultMaxHostConnections;  // 1 or more
};

// One transfer as the engine runs it. Every call comes on the engine thread.
class EngineJob {
 public:
  virtual ~EngineJob() = default;
  // Host and port of the transfer's URL; connections are kept and bounded per host and port.
  virtual const std::string& host_and_port() const = 0;
  // Sets the request's own options on a fresh easy handle.
  virtual CURLcode configure(CURL* easy) = 0;
  // Asked before every socket libcurl opens for the transfer; false refuses the socket, so a
  // connection the job will not use is never made.
  virtual bool may_open_connection() { return true; }
  // How the transfer ended; `socket_errno` is the error of the last socket that could not be
  // opened for it (0 when none failed). Not called for a job that was stopped.
  virtual void finish(CURLcode code, int socket_errno) = 0;
};

class TransferEngine {
 public:
  using JobId = std::uint64_t;

  explicit TransferEngine(TransferSettings settings = {});
  // Stops the thread; jobs still running are dropped without a finish call.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Hands the job to the engine thread, starting that thread on first use; the error says why
  // the engine could not take it.
  base::Expected<JobId, std::string> start(std::unique_ptr<EngineJob> job);
  // Ends the job wherever it is (its connection is closed if a response was under way) and
  // destroys it without a finish call. Unknown or finished ids are ignored. Any thread.
  void stop(JobId id);
  // Lets a job go on whose body callback paused it. Any thread.
  void resume(JobId id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// libcurl set up once for the process, with TLS available.
bool curl_ready_for_tls();

// The settings the program's engine is built with; takes effect only before its first transfer.
void set_shared_transfer_settings(TransferSettings settings);
// The program's engine, built on first use and kept until the process ends.
TransferEngine& shared_transfer_engine();

}  // namespace orvane::cortex::service::providers::http_util
