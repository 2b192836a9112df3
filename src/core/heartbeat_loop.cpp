/*
 * Runs heartbeats on one thread that asks for the configuration and phase anew before each send.
 * Sending and waiting share the context that stop() cancels, so either one ends early.
 */
#include "core/heartbeat_loop.h"

#include "service/device_link.h"

namespace ardvale::core {

heartbeatLoop::heartbeatLoop(heartbeatHooks hooks, std::chrono::steady_clock::duration interval,
                             const Context& parent)
    : hooks_(std::move(hooks)), interval_(interval), stop_(parent.child()) {
  if (!hooks_.send) hooks_.send = service::sendHeartbeatContext;
  thread_ = std::thread([this] { run(); });
}

heartbeatLoop::~heartbeatLoop() {
  stop();
  // The thread uses this object's members until run() returns, so it must be joined before they
  // are destroyed.
  thread_.join();
}

void heartbeatLoop::stop() { stop_.cancel(); }

void heartbeatLoop::run() {
  // Ticks keep their cadence: a slow heartbeat does not push the next one back.
  auto next = Clock::now();
  do {
    auto [cfg, phase] = hooks_.current();
    if (cfg.LoggedIn()) {
      if (Error err = hooks_.send(stop_, cfg, phase); err && hooks_.failed) hooks_.failed(err);
    }
    next += interval_;
  } while (!stop_.waitUntil(next));
}

}  // namespace ardvale::core
