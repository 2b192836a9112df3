/*
 * Opens TCP sockets on the loopback address through Winsock. The listener and closedLoopbackPort()
 * both begin with boundSocket(), which starts Winsock, lets the system choose a port and reads the
 * number back. The listener then listens and holds its socket until destruction, while
 * closedLoopbackPort() closes the socket at once and returns just the number.
 */
#include "support/loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

namespace ardvale::test {
namespace {

using nativeSocket = SOCKET;

void closeSocket(nativeSocket socket) { ::closesocket(socket); }

// Winsock is started once for the process before the first socket.
void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A TCP socket bound to 127.0.0.1 on a port the system picks, and that port.
std::intptr_t boundSocket(int& port) {
  startSockets();
  nativeSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closeSocket(fd);
    throw std::runtime_error("could not bind a socket on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return static_cast<std::intptr_t>(fd);
}

nativeSocket native(std::intptr_t socket) { return static_cast<nativeSocket>(socket); }

}  // namespace

silentListener::silentListener() : socket_(boundSocket(port_)) {
  if (::listen(native(socket_), 16) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    closeSocket(native(socket_));
    throw std::runtime_error("silent listener could not listen");
  }
}

silentListener::~silentListener() { closeSocket(native(socket_)); }

int closedLoopbackPort() {
  int port = 0;
  // Closing frees the port without reserving it, so the number is meant for prompt use.
  closeSocket(native(boundSocket(port)));
  return port;
}

}  // namespace ardvale::test
