/*
 * Starts a handler's task on its own strand, raced with the client's departure, and answers
 * through `done` only if it ends by an exception.
 */
#include "server/handler.h"

#include "server/unless_gone.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <exception>

namespace orvane::cortex::server {
namespace detail {

void spawn_raced(const asio::any_io_executor& executor, asio::awaitable<void> work, ClientGone gone,
                 Completion done, std::string_view method, std::string_view log_target) {
  auto raced = unless_gone(std::move(work), gone);
  asio::co_spawn(asio::make_strand(executor), std::move(raced),
                 [done = std::move(done), gone, method = std::string(method),
                  target = std::string(log_target)](std::exception_ptr failure) {
                   // Both conditions are needed: an aborted operation while the client is still
                   // there is an ordinary failure and gets an answer.
                   if (!failure || (gone.signalled() && is_abandonment(failure))) return;
                   done(handler_failure(failure, method, target));
                 });
}

}  // namespace detail
}  // namespace orvane::cortex::server
