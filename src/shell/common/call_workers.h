// The threads that run the page's calls away from the window's thread: a
// fixed number of workers over one queue, so that one slow call (a link poll,
// an update check) leaves the others free to run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ardvale::shell {

class callWorkers {
 public:
  explicit callWorkers(std::size_t count);
  ~callWorkers();
  callWorkers(const callWorkers&) = delete;
  callWorkers& operator=(const callWorkers&) = delete;

  // Queues `job` for the next free worker; false (and `job` dropped) once
  // stopping.
  bool post(std::function<void()> job);

  // Lets the running jobs finish, drops the queued ones (destroyed on the
  // calling thread) and ends the workers. Safe to call more than once.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ardvale::shell
