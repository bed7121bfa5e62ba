#include "service/providers/http_util/transfer_engine.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

namespace {

// How long the thread sleeps when libcurl names no earlier time-out and nobody wakes it.
constexpr int kIdlePollMs = 1000;

struct StartJob {
  TransferEngine::JobId id;
  std::unique_ptr<EngineJob> job;
};
struct StopJob {
  TransferEngine::JobId id;
};
struct ResumeJob {
  TransferEngine::JobId id;
};
using Command = std::variant<StartJob, StopJob, ResumeJob>;

// A job while its easy handle is in the multi handle. Its address is the handle's private
// pointer and the socket callback's data, so it stays put.
struct Running {
  TransferEngine::JobId id = 0;
  std::unique_ptr<EngineJob> job;
  CURL* easy = nullptr;
  int socket_errno = 0;
};

// Opens the socket as libcurl would, keeping the reason when the process has none left to
// give, and never letting a child process inherit it; none when the job refuses it.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  if (!static_cast<Running*>(data)->job->may_open_connection()) return CURL_SOCKET_BAD;
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) static_cast<Running*>(data)->socket_errno = errno;
  return fd;
}

}  // namespace

struct TransferEngine::Impl {
  TransferSettings settings;

  std::mutex mutex;  // guards everything up to `running`
  std::vector<Command> commands;
  JobId next_id = 1;
  bool started = false;
  bool stopping = false;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::thread thread;

  // Engine thread only.
  std::unordered_map<JobId, std::unique_ptr<Running>> running;
  // Every host a transfer went to; they are the providers' hosts, so the set stays small.
  std::unordered_set<std::string> hosts;

  // Builds the multi handle and starts the thread; the caller holds `mutex`.
  base::Expected<void, std::string> start_locked() {
    if (started) return {};
    if (!curl_ready_for_tls())
      return base::unexpected(
          std::string("could not start the transfer engine: libcurl not ready"));
    multi = curl_multi_init();
    share = curl_share_init();
    if (!multi || !share) {
      release_handles();
      return base::unexpected(
          std::string("could not start the transfer engine: no memory or no file descriptor left"));
    }
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(settings.max_host_connections));
    size_cache();
    // Every handle runs on the engine thread, so the share needs no lock callbacks.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      release_handles();
      return base::unexpected(std::string("could not start the transfer engine: ") + error.what());
    }
    started = true;
    return {};
  }

  // One cache holds the connections of all hosts, and once it is over its size libcurl closes
  // the longest idle one, whatever its host. Left alone it shrinks to four per transfer still
  // running, so a burst would end with its connections closed; sized at the bound for every
  // host, it closes none that the per-host bound lets stay open.
  void size_cache() {
    const std::size_t size =
        std::size_t{settings.max_host_connections} * std::max<std::size_t>(hosts.size(), 1);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(size));
  }

  void release_handles() {
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
  }

  void post(Command command) {
    std::lock_guard lock(mutex);
    if (!started) return;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);
  }

  void run() {
    while (true) {
      std::vector<Command> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        batch.swap(commands);
      }
      for (auto& command : batch) std::visit([this](auto& c) { apply(c); }, command);
      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      collect_finished();
      curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    for (auto& [id, entry] : running) drop(*entry);
    running.clear();
  }

  void apply(StartJob& command) {
    auto entry = std::make_unique<Running>();
    entry->id = command.id;
    entry->job = std::move(command.job);
    entry->easy = curl_easy_init();
    if (!entry->easy) {
      entry->job->finish(CURLE_OUT_OF_MEMORY, 0);
      return;
    }
    CURLcode code = entry->job->configure(entry->easy);
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(entry->easy, option, value);
    };
    set(CURLOPT_SHARE, share);
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_OPENSOCKETDATA, entry.get());
    set(CURLOPT_PRIVATE, entry.get());
    if (code == CURLE_OK && curl_multi_add_handle(multi, entry->easy) != CURLM_OK)
      code = CURLE_OUT_OF_MEMORY;
    if (code != CURLE_OK) {
      entry->job->finish(code, 0);
      curl_easy_cleanup(entry->easy);
      return;
    }
    if (hosts.insert(entry->job->host_and_port()).second) size_cache();
    running.emplace(command.id, std::move(entry));
  }

  void apply(StopJob& command) {
    const auto found = running.find(command.id);
    if (found == running.end()) return;
    drop(*found->second);
    running.erase(found);
  }

  void apply(ResumeJob& command) {
    const auto found = running.find(command.id);
    if (found != running.end()) curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
  }

  // The easy handle goes before the job: it points into the job's buffers.
  void drop(Running& entry) {
    curl_multi_remove_handle(multi, entry.easy);
    curl_easy_cleanup(entry.easy);
    entry.easy = nullptr;
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Running* entry = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &entry);
      if (!entry) continue;
      const CURLcode result = message->data.result;
      const auto found = running.find(entry->id);
      entry->job->finish(result, entry->socket_errno);
      drop(*entry);
      running.erase(found);
    }
  }
};

TransferEngine::TransferEngine(TransferSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return;
    impl_->stopping = true;
    curl_multi_wakeup(impl_->multi);
  }
  impl_->thread.join();
  impl_->release_handles();
}

base::Expected<TransferEngine::JobId, std::string> TransferEngine::start(
    std::unique_ptr<EngineJob> job) {
  std::lock_guard lock(impl_->mutex);
  if (auto ready = impl_->start_locked(); !ready) return base::unexpected(std::move(ready).error());
  const JobId id = impl_->next_id++;
  impl_->commands.push_back(StartJob{id, std::move(job)});
  curl_multi_wakeup(impl_->multi);
  return id;
}

void TransferEngine::stop(JobId id) { impl_->post(StopJob{id}); }

void TransferEngine::resume(JobId id) { impl_->post(ResumeJob{id}); }

bool curl_ready_for_tls() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && (info->features & CURL_VERSION_SSL) != 0;
  }();
  return ready;
}

namespace {

std::mutex shared_settings_mutex;
TransferSettings shared_settings;

}  // namespace

void set_shared_transfer_settings(TransferSettings settings) {
  std::lock_guard lock(shared_settings_mutex);
  shared_settings = settings;
}

TransferEngine& shared_transfer_engine() {
  // Never destroyed: transfers may still be finishing while the process exits.
  static TransferEngine* const engine = [] {
    std::lock_guard lock(shared_settings_mutex);
    return new TransferEngine(shared_settings);
  }();
  return *engine;
}

}  // namespace orvane::cortex::service::providers::http_util
