// The heartbeat of a linked computer: one at once, then one per interval,
// each only while a token and a base URL are set, until stopped. Shared by
// the desktop companion and the headless program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace ardvale::core {

inline constexpr std::chrono::seconds kHeartbeatInterval{300};

struct heartbeatHooks {
  // The configuration and the application's phase at the moment of sending.
  std::function<std::pair<config::Config, std::string>()> current;
  // Called with the error of each failed heartbeat.
  std::function<void(const Error&)> failed;
  // Sends one heartbeat, ending early when the context ends; the service's
  // heartbeat call when not set.
  std::function<Error(const Context&, const config::Config&, const std::string&)> send;
};

class heartbeatLoop {
 public:
  // Starts the loop on a thread of its own. It ends when `parent` ends or
  // when stopped.
  explicit heartbeatLoop(heartbeatHooks hooks,
                         std::chrono::steady_clock::duration interval = kHeartbeatInterval,
                         const Context& parent = Context::background());
  // Stops the loop and waits for its thread; a heartbeat in flight is
  // cancelled.
  ~heartbeatLoop();
  heartbeatLoop(const heartbeatLoop&) = delete;
  heartbeatLoop& operator=(const heartbeatLoop&) = delete;

  void stop();

 private:
  void run();

  heartbeatHooks hooks_;
  std::chrono::steady_clock::duration interval_;
  Context stop_;
  std::thread thread_;
};

}  // namespace ardvale::core
