// Plain TCP sockets on 127.0.0.1 for tests that need a peer which never
// answers, or a port where nothing listens (loopback_socket_linux.cpp, _win.cpp).
#pragma once

#include <cstdint>

namespace ardvale::test {

// Listens on 127.0.0.1 and never accepts: connections complete in the
// system's backlog, requests are sent, and no reply ever comes.
class silentListener {
 public:
  silentListener();  // throws std::runtime_error when it cannot listen
  ~silentListener();
  silentListener(const silentListener&) = delete;
  silentListener& operator=(const silentListener&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;  // before socket_, which sets it
  std::intptr_t socket_;
};

// A port on 127.0.0.1 where nothing listens.
int closedLoopbackPort();

}  // namespace ardvale::test
