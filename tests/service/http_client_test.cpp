#include "service/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/device_link.h"
#include "service/http_client_detail.h"
#include "service/http_error.h"
#include "service/test_server.h"
#include "support/environment.h"

namespace ardvale::service {
namespace {

using ardvale::testing::SilentServer;
using ardvale::testing::TestServer;
using namespace std::chrono_literals;

TEST(RequestConventions, TrailingSlashesAreJoinedToOne) {
  TestServer server([](const auto&, auto& res) { res.status = 204; });
  for (std::string suffix : {"", "/", "///", "/api", "/api//"}) {
    config::Config cfg;
    cfg.BaseURL = server.url() + suffix;
    cfg.Token = "av_t";
    EXPECT_FALSE(sendHeartbeat(cfg, "ready")) << suffix;
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/client/v2/heartbeat");
  EXPECT_EQ(seen[1].path, "/client/v2/heartbeat");
  EXPECT_EQ(seen[2].path, "/client/v2/heartbeat");
  EXPECT_EQ(seen[3].path, "/api/client/v2/heartbeat");
  EXPECT_EQ(seen[4].path, "/api/client/v2/heartbeat");
}

// A base URL comes from the configuration file: errors quote only its start.
TEST(RequestConventions, ErrorsQuoteAtMostTheStartOfALongURL) {
  const std::string longPart(5000, 'a');
  const std::string urls[] = {
      "http://" + longPart + ".example:99999/",  // unusable
      "http://127.0.0.1:" + std::to_string(ardvale::testing::closedPort()) + "/" + longPart,
  };
  for (const auto& url : urls) {
    HttpRequest request;
    request.url = url;
    auto response = HttpClient(2s).send(Context::background(), request);
    ASSERT_FALSE(response);
    EXPECT_LT(response.error().message().size(), 700u) << response.error().message();
  }
}

TEST(RequestConventions, RedirectsAreFollowedOnlyWhenAskedAndOnlySoFar) {
  TestServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "/final");
      res.set_content("redirect body", "text/plain");
    } else if (req.path == "/loop") {
      res.status = 307;
      res.set_header("Location", "/loop");
    } else {
      res.set_content("final body", "text/plain");
    }
  });
  HttpClient client(5s);
  HttpRequest request;
  request.method = "GET";
  request.url = server.url() + "/moved";

  auto direct = client.send(Context::background(), request);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->status, 302);

  request.followRedirects = true;
  auto followed = client.send(Context::background(), request);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final body");
  EXPECT_TRUE(followed->header("Location").empty());  // headers of the final response only

  request.url = server.url() + "/loop";
  auto loop = client.send(Context::background(), request);
  ASSERT_FALSE(loop);
  EXPECT_NE(errors::as<TransportError>(loop.error()), nullptr);
  std::size_t loops = 0;
  for (const auto& seen : server.seen()) loops += seen.path == "/loop";
  EXPECT_EQ(loops, static_cast<std::size_t>(kMaxRedirects) + 1);
}

TEST(RequestConventions, SendsOnlyTheGivenHeaders) {
  TestServer server([](const auto&, auto& res) { res.status = 204; });
  HttpClient client(5s);
  HttpRequest request;
  request.url = server.url() + "/x";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer av_t"}};
  request.body = std::string(200000, 'a');  // large enough for libcurl to want "Expect"
  ASSERT_TRUE(client.send(Context::background(), request));
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = "{}";
  ASSERT_TRUE(client.send(Context::background(), request));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    std::set<std::string> names;
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      // WinHTTP always states HTTP/1.1's default of keeping the connection;
      // any other value would be the program's own doing.
      if (name == "Connection" && detail::equalsNoCase(value, "Keep-Alive")) continue;
      names.insert(name);
    }
    std::set<std::string> expected = {"Host", "Content-Length", "Content-Type"};
    expected.insert(&req == &seen[0] ? "Authorization" : "Accept");
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer av_t");
  EXPECT_EQ(seen[0].body.size(), 200000u);
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
}

TEST(RequestConventions, ReplyBodyIsReadUpToTheLimit) {
  const std::string big(100000, 'x');
  TestServer server([&](const auto&, auto& res) { res.set_content(big, "text/plain"); });
  HttpClient client(5s);
  HttpRequest request;
  request.url = server.url();
  for (std::size_t limit : {std::size_t{0}, std::size_t{10}, kReplyLimit, std::size_t{100000}}) {
    request.replyLimit = limit;
    auto response = client.send(Context::background(), request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), limit);
    EXPECT_EQ(response->bodyCut, limit < big.size());
    EXPECT_FALSE(response->bodyIncomplete);
  }
}

// A connection that ends after the headers still brought a reply: its status
// decides, and its body is what arrived.
TEST(RequestConventions, AReplyCutAfterItsHeadersStillCounts) {
  TestServer server([](const auto&, httplib::Response& res) {
    res.status = 409;
    res.set_content_provider(1000, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"error\":", 9);
                               return false;  // drops the connection
                             });
  });
  HttpRequest request;
  request.url = server.url();
  auto response = HttpClient(5s).send(Context::background(), request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 409);
  EXPECT_EQ(response->body, "{\"error\":");
  EXPECT_TRUE(response->bodyIncomplete);
  EXPECT_FALSE(response->bodyCut);
}

TEST(RequestConventions, TokenCallsRefusePlainHttpToOtherHosts) {
  struct Case {
    const char* url;
    const char* error;  // "" when allowed
  };
  const Case cases[] = {
      {"https://ardvale.example/client/v2/market", ""},
      {"HTTPS://ardvale.example", ""},
      {"http://localhost:8080/x", ""},
      {"http://LOCALHOST/x", ""},
      {"http://127.0.0.1:1/x", ""},
      {"http://127.3.4.5/x", ""},
      {"http://[::1]:80/x", ""},
      {"http://[::ffff:127.0.0.1]/x", ""},
      {"http://ardvale.example/x", "refusing to send the account token over plain http"},
      {"http://10.0.0.1/x", "refusing to send the account token over plain http"},
      {"http://localhost.ardvale.example/x", "refusing to send the account token over plain http"},
      {"http://127.0.0.1.nip.example/x", "refusing to send the account token over plain http"},
      {"ftp://ardvale.example/x", "unsupported protocol scheme \"ftp\""},
      {"/client/v2/market", "parse URL \"/client/v2/market\": "},
      {"https://", "parse URL \"https://\": "},
  };
  for (const auto& c : cases) {
    Error err = checkTokenTransport(c.url);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << c.url << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.url;
      EXPECT_TRUE(err.message().starts_with(c.error)) << c.url << ": " << err.message();
    }
  }
}

// What the program checks of a URL is what the HTTP library will request.
TEST(RequestConventions, URLsAreTakenApartAsTheyAreRequested) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: the URL is refused
    const char* host;
    bool userInfo;
  };
  const Case cases[] = {
      {"HTTPS://ardvale.example/client?x=1#top", "https", "ardvale.example", false},
      {"http://user:secret@127.0.0.1:8080/x", "http", "127.0.0.1", true},
      {"http://[::1]:8080/x", "http", "::1", false},
      {"https://ardvale.example:443", "https", "ardvale.example", false},
      {"https://ardvale.example:99999/", nullptr, "", false},
      {"https://ardvale.example:8x/", nullptr, "", false},
      {"http://[::1/x", nullptr, "", false},
      {"http://[nothost]/x", nullptr, "", false},
      {"http://ardvale .example/x", nullptr, "", false},
      {"http://ardvale.example/a b", nullptr, "", false},
      {"ardvale.example/x", nullptr, "", false},
  };
  for (const auto& c : cases) {
    auto parts = parseHttpURL(c.url);
    if (!c.scheme) {
      EXPECT_FALSE(parts) << c.url;
      continue;
    }
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->userInfo, c.userInfo) << c.url;
  }
}

TEST(RequestConventions, TimeOutHoldsAgainstASilentServer) {
  SilentServer silent;
  HttpClient client(400ms);
  HttpRequest request;
  request.url = silent.url() + "/x";
  auto start = Clock::now();
  auto response = client.send(Context::background(), request);
  auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  const auto* transport = errors::as<TransportError>(response.error());
  ASSERT_NE(transport, nullptr) << response.error().message();
  EXPECT_FALSE(transport->cancelled);
  // libcurl counts whole milliseconds from a clock reading of its own, so
  // it may end a fraction of a millisecond before our own 400 ms.
  EXPECT_GE(took, 400ms - 5ms);
  EXPECT_LT(took, 400ms + 5s);  // room for a loaded machine; a silent server never answers
}

TEST(RequestConventions, HeartbeatGivesUpAfterItsTenSeconds) {
  SilentServer silent;
  config::Config cfg;
  cfg.BaseURL = silent.url();
  cfg.Token = "av_t";
  auto start = Clock::now();
  Error err = sendHeartbeat(cfg, "ready");
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(errors::as<TransportError>(err), nullptr) << err.message();
  EXPECT_GE(took, 10s - 5ms);  // libcurl's own millisecond clock, as above
  EXPECT_LT(took, 12s);
}

TEST(RequestConventions, CancellationEndsARequestInFlight) {
  SilentServer silent;
  HttpClient client(30s);
  HttpRequest request;
  request.url = silent.url() + "/x";
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto response = client.send(ctx, request);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response);
  const auto* transport = errors::as<TransportError>(response.error());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->cancelled);
  EXPECT_NE(response.error().message().find("context canceled"), std::string::npos);
  EXPECT_LT(took, 200ms + 500ms);

  // A context that has a deadline ends the request at the deadline.
  start = Clock::now();
  response = client.send(Context::background().withTimeout(300ms), request);
  took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("context deadline exceeded"), std::string::npos);
  EXPECT_LT(took, 300ms + 500ms);
}

TEST(RequestConventions, OneClientsRequestsInARowShareAConnection) {
  TestServer server([](const auto&, auto& res) { res.set_content("{}", "application/json"); },
                    /*keepConnections=*/true);
  HttpClient client(5s);
  HttpClient other(5s);
  HttpRequest request;
  request.url = server.url() + "/x";
  for (const HttpClient* c : {&client, &client, &client, &other}) {
    auto response = c->send(Context::background(), request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
  if (test::httpClientsKeepOwnConnections()) {
    EXPECT_NE(seen[3].remotePort, seen[0].remotePort);  // another client, its own connection
  }
}

TEST(RequestConventions, SharedDeviceLinkClientServesManyThreads) {
  std::atomic<int> served = 0;
  TestServer server([&](const auto&, auto& res) {
    ++served;
    res.status = 400;
    res.set_content(R"({"error":"authorization_pending"})", "application/json");
  });
  std::vector<std::thread> threads;
  std::atomic<int> pending = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto poll = PollForTokenOnce(server.url(), "code");
        if (poll.Result == "pending" && !poll.Err) ++pending;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pending, 60);
  EXPECT_EQ(served, 60);
}

}  // namespace
}  // namespace ardvale::service
