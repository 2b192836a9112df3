// Real HTTP servers on 127.0.0.1 for the client tests: a cpp-httplib server
// that records every request, and a server that accepts connections and never
// answers.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace ardvale::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;  // tells one connection from another

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `handler` answers every POST and GET. The server closes each connection
  // after one request unless `keepConnections`: a connection kept open by a
  // client that outlives the test would hold up the server's stop.
  explicit TestServer(Handler handler, bool keepConnections = false)
      : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.headers, req.body, req.remote_port});
      }
      handler_(req, res);
    };
    server_.Post(".*", record);
    server_.Get(".*", record);
    server_.set_tcp_nodelay(true);
    if (!keepConnections) server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Listens on 127.0.0.1 and never accepts: connections complete in the
// system's backlog, requests are sent, and no reply ever comes.
class SilentServer {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  test::silentListener listener_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() { return test::closedLoopbackPort(); }

}  // namespace ardvale::testing
