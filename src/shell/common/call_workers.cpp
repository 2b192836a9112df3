/*
 * Jobs go from post through one locked queue to whichever worker wakes first, until stop ends
 * both.
 */
#include "shell/common/call_workers.h"

namespace ardvale::shell {

callWorkers::callWorkers(std::size_t count) {
  // Without a worker, post would accept jobs that never run.
  if (count == 0) count = 1;
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
}

callWorkers::~callWorkers() {
  stop();
}

bool callWorkers::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void callWorkers::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so post and the other workers go on meanwhile.
    job();
  }
}

void callWorkers::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Emptied under the lock but destroyed on return, after the joins, so a dropped job's
    // destructor may call post.
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace ardvale::shell
