/*
 * Holds the mounted services, finds methods by path, and lets one outcome through for each call.
 * Copies of a Completion share a State whose atomic flag picks the outcome that counts. The path
 * index points into the mounted services, so mount rebuilds it after each change; no lock guards
 * the table.
 */
#include "server/route_table.h"

#include <algorithm>
#include <atomic>

namespace orvane::cortex::server {

struct Completion::State {
  explicit State(std::function<void(Outcome)> deliver) : deliver(std::move(deliver)) {}

  ~State() {
    if (!done.exchange(true)) {
      deliver(grpc::Status(grpc::StatusCode::INTERNAL, "internal error"));
    }
  }

  std::function<void(Outcome)> deliver;
  std::atomic<bool> done{false};
};

Completion::Completion(std::function<void(Outcome)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

void Completion::operator()(Outcome outcome) const {
  // The exchange tests and sets in one step, so of two threads replying at once just one delivers.
  if (!state_->done.exchange(true)) state_->deliver(std::move(outcome));
}

void RouteTable::mount(ServiceRoutes service) {
  auto same_name = [&](const std::unique_ptr<ServiceRoutes>& s) { return s->name == service.name; };
  const auto existing = std::find_if(services_.begin(), services_.end(), same_name);
  if (existing != services_.end()) {
    **existing = std::move(service);
  } else {
    services_.push_back(std::make_unique<ServiceRoutes>(std::move(service)));
  }
  index();
}

void RouteTable::index() {
  by_path_.clear();
  for (const auto& service : services_) {
    for (const auto& method : service->methods) {
      // emplace keeps the earlier entry, so the first of two methods with one name wins.
      by_path_.emplace("/" + service->name + "/" + method.name, Match{service.get(), &method});
    }
  }
}

std::optional<RouteTable::Match> RouteTable::find(std::string_view path) const {
  path = path.substr(0, path.find('?'));
  const auto found = by_path_.find(std::string(path.empty() ? "/" : path));
  if (found == by_path_.end()) return std::nullopt;
  return found->second;
}

std::size_t RouteTable::largest_decode_limit() const {
  // Starts from the default, so an empty table still gives 4,194,304.
  std::size_t largest = kDefaultDecodeLimit;
  for (const auto& service : services_) largest = std::max(largest, service->limits.decode_limit());
  return largest;
}

std::vector<std::string> RouteTable::service_names() const {
  std::vector<std::string> names;
  for (const auto& service : services_) names.push_back(service->name);
  return names;
}

}  // namespace orvane::cortex::server
