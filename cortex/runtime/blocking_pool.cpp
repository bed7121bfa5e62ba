#include "runtime/blocking_pool.h"

#include <system_error>

namespace orvane::cortex::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (shutdown_) {
    lock.unlock();
    job(true);
    return;
  }
  join_finished(lock);
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++notified_;
    wake_.notify_one();
    return;
  }
  if (threads_.size() >= max_threads_) return;  // waits for a thread to come free
  auto self = threads_.emplace(threads_.end());
  try {
    *self = std::thread([this, self] { worker(self); });
  } catch (const std::system_error&) {
    threads_.erase(self);
    // With threads running, the job still gets one; with none it never would.
    if (!threads_.empty()) return;
    Job orphan = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    throw;
  }
}

void BlockingPool::worker(ThreadList::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job(false);
      job = Job();  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (shutdown_) return;
    ++idle_;
    const bool woken = wake_.wait_for(lock, keep_alive_, [&] { return notified_ > 0 || shutdown_; });
    if (woken && notified_ > 0) {
      --notified_;  // the submitter already took this thread off the idle count
      continue;
    }
    --idle_;
    if (shutdown_) return;
    if (queue_.empty()) {
      // Idle past the keep-alive: leave; the next caller joins this thread.
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

void BlockingPool::shutdown() {
  std::deque<Job> cancelled;
  ThreadList running;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    cancelled.swap(queue_);
    running.swap(threads_);
    finished.swap(finished_);
  }
  wake_.notify_all();
  for (auto& job : cancelled) job(true);
  for (auto& thread : running) thread.join();
  for (auto& thread : finished) thread.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace orvane::cortex::runtime
