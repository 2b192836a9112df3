/*
 * Uploads market batches to real loopback HTTP servers and checks both directions: the request the
 * server recorded, and the result built from its reply. Most tests go through upload(), which
 * fixes the account settings, batch id and capture time, so the address and orders are what vary.
 * A result carries an error and a reply side by side, and a 409 fills both. Failures are told
 * apart by type: HTTPError for a refusing status, TransportError when no reply arrives or the
 * upload is cancelled, and neither for a 200 whose body can't be read.
 */
#include "service/market_upload.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "service/http_error.h"
#include "service/test_server.h"

namespace ardvale::service {
namespace {

using ardvale::testing::closedPort;
using ardvale::testing::TestServer;
using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-14T11:46:50.987Z
const system_clock::time_point kCaptured =
    sys_days(year(2026) / March / 14) + 11h + 46min + 50s + 987ms;

// The token and region reappear literally in the expected header and bodies, and the redaction
// cases embed the same token, so these values must change together.
config::Config configFor(const std::string& url) {
  config::Config cfg;
  cfg.BaseURL = url;
  cfg.Token = "av_secret0123";
  cfg.Region = "europe";
  return cfg;
}

marketUploadResult upload(const std::string& url,
                          std::vector<std::string> orders = {"{\"Id\":1}"}) {
  return uploadMarketBatchContext(Context::background(), configFor(url), "batch-1", kCaptured,
                                  orders);
}

TEST(MarketUpload, SendsTheBatchAndReturnsTheReply) {
  TestServer server([](const auto&, auto& res) {
    // The nested "extra" member shows that members the reply type doesn't know are skipped without
    // an error.
    res.set_content(R"({"ok":true,"applied":2,"quarantined":1,"extra":{"x":[1]}})",
                    "application/json");
  });
  // Each order is already JSON text. It must arrive as a value inside the array, not as a quoted
  // string, with its blanks and newlines removed; arrays and plain strings are accepted as well as
  // objects.
  auto result = upload(server.url(), {"{ \"Id\" : 1,\n \"Price\": 5 }", "[1, 2]", "\"text\""});
  ASSERT_FALSE(result.Err) << result.Err.message();
  EXPECT_TRUE(result.Reply.OK);
  EXPECT_EQ(result.Reply.Applied, 2);
  EXPECT_EQ(result.Reply.Quarantined, 1);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/client/v2/market");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer av_secret0123");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Comparing the whole body pins the member order too. The capture time loses its 987 ms by
  // truncation: 11:46:50.987 is sent as 11:46:50, not 11:46:51.
  EXPECT_EQ(seen[0].body,
            R"({"batch_id":"batch-1","client_version":"0.64.0","region":"europe",)"
            R"("captured_at":"2026-03-14T11:46:50Z","orders":[{"Id":1,"Price":5},[1,2],"text"]})");
}

TEST(MarketUpload, EmptyMembersAreStillWritten) {
  TestServer server([](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  auto result =
      uploadMarketBatchContext(Context::background(), configFor(server.url()), "", kCaptured, {});
  ASSERT_FALSE(result.Err) << result.Err.message();
  EXPECT_FALSE(result.Reply.OK);  // a 200 counts as delivered whatever "ok" says
  EXPECT_EQ(server.seen().at(0).body,
            R"({"batch_id":"","client_version":"0.64.0","region":"europe",)"
            R"("captured_at":"2026-03-14T11:46:50Z","orders":[]})");
}

// One row per case of the failure table.
TEST(MarketUpload, FailureTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string retryAfter;
    std::string error;  // the error's text (a prefix where it ends with "...")
    int httpStatus;     // 0: no HTTPError expected
    seconds wait;
    marketReply reply;
  };
  // Both bodies exceed 70,000 bytes, but differ in where the JSON value ends. The first closes at
  // its very last byte, past the reading limit; the second is complete after 23 bytes, so the junk
  // behind it doesn't matter.
  const std::string longValue = "{\"ok\":true,\"pad\":\"" + std::string(70000, 'p') + "\"}";
  const std::string shortThenJunk = "{\"ok\":true,\"applied\":4}" + std::string(70000, '#');
  const Case cases[] = {
      {"503 with Retry-After", 503, "", "120", "HTTP 503: HTTP 503", 503, 120s, {}},
      {"retry-after zero", 503, "", "0", "HTTP 503: HTTP 503", 503, 0s, {}},
      {"retry-after negative", 429, "", "-5", "HTTP 429: HTTP 429", 429, 0s, {}},
      {"retry-after letters", 429, "", "soon", "HTTP 429: HTTP 429", 429, 0s, {}},
      {"502 with HTML",
       502,
       "<html><body>Bad gateway</body></html>",
       "",
       "HTTP 502: HTTP 502",
       502,
       0s,
       {}},
      {"409 with error text",
       409,
       R"({"ok":false,"error":"duplicate batch","applied":0})",
       "",
       "HTTP 409: duplicate batch",
       409,
       0s,
       {false, 0, 0, "duplicate batch"}},
      {"401 echoing the token",
       401,
       R"({"error":"token av_secret0123 is revoked"})",
       "",
       "HTTP 401: token [credential] is revoked",
       401,
       0s,
       {false, 0, 0, "token [credential] is revoked"}},
      {"200 not JSON", 200, "<html>", "", "bad server reply: ...", 0, 0s, {}},
      {"200 empty body", 200, "", "", "bad server reply: ...", 0, 0s, {}},
      {"200 wrong member type",
       200,
       R"({"applied":"2"})",
       "",
       "bad server reply: reply member \"applied\" has the wrong type (string)",
       0,
       0s,
       {}},
      {"200 value past the limit", 200, longValue, "", "bad server reply: ...", 0, 0s, {}},
      {"200 value within the limit, junk after",
       200,
       shortThenJunk,
       "",
       "",
       0,
       0s,
       {true, 4, 0, ""}},
      {"200 ok false", 200, R"({"ok":false,"error":"why"})", "", "", 0, 0s, {false, 0, 0, "why"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const auto&, auto& res) {
      res.status = c.status;
      // An empty entry means the header is left out altogether, not sent with an empty value.
      if (!c.retryAfter.empty()) res.set_header("Retry-After", c.retryAfter);
      res.set_content(c.body, "application/json");
    });
    auto result = upload(server.url());
    if (c.error.empty()) {
      EXPECT_FALSE(result.Err) << result.Err.message();
    } else if (c.error.ends_with("...")) {
      // Drops the three dots before comparing, so "bad server reply: ..." checks the first 18
      // characters and leaves the parser's wording open.
      EXPECT_TRUE(result.Err.message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << result.Err.message();
    } else {
      EXPECT_EQ(result.Err.message(), c.error);
    }
    const auto* refusal = errors::as<HTTPError>(result.Err);
    if (c.httpStatus) {
      // Must be an ASSERT, because the next lines dereference the pointer.
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->Status, c.httpStatus);
      EXPECT_EQ(refusal->RetryAfter, c.wait);
    } else {
      EXPECT_EQ(refusal, nullptr);
    }
    // The reply is checked on failures too. The overlong body begins with "ok":true, yet its row
    // expects OK to be false: a reply that can't be read whole leaves nothing behind.
    EXPECT_EQ(result.Reply.OK, c.reply.OK);
    EXPECT_EQ(result.Reply.Applied, c.reply.Applied);
    EXPECT_EQ(result.Reply.Error, c.reply.Error);
  }
}

// The error's text ends up on the console: it carries at most a few hundred
// bytes of what the service sent, cut between characters, and never the
// parser's copy of the body it was reading.
TEST(MarketUpload, ErrorTextsFromTheReplyAreBounded) {
  std::string longText;
  // Each character takes two bytes in UTF-8, so a cut made at an arbitrary byte could split one.
  for (int i = 0; i < 20000; ++i) longText += "\u00e9";  // 40,000 bytes
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"409 with a long error text", 409, R"({"error":")" + longText + "\"}"},
      {"200 with a long error text and a wrong member", 200,
       R"({"error":")" + longText + R"(","ok":"yes"})"},
      {"200 cut inside a long string", 200, "{\"ok\":true,\"pad\":\"" + longText},
      {"200 value past the limit", 200, "{\"ok\":true,\"pad\":\"" + longText + longText + "\"}"},
      {"200 cut inside a token", 200, R"({"ok":true,"seen":"av_secret0123)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const auto&, auto& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto result = upload(server.url());
    ASSERT_TRUE(result.Err);
    const std::string& text = result.Err.message();
    EXPECT_LE(text.size(), 400u) << text.substr(0, 400);
    // Text cut inside a character would be changed by the repair and so differ from itself here.
    EXPECT_EQ(json::toValidUtf8(text), text);
    // Looks for the token's first characters, not all of it, so that a partly copied token fails
    // as well.
    EXPECT_EQ(text.find("av_"), std::string::npos) << text;
    // "last read" is how the JSON library's parse errors introduce the input they quote.
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    if (c.status == 200) {
      EXPECT_TRUE(text.starts_with("bad server reply: ")) << text;
    } else {
      const auto* refusal = errors::as<HTTPError>(result.Err);
      ASSERT_NE(refusal, nullptr);
      EXPECT_TRUE(refusal->Message.ends_with("\u2026")) << refusal->Message;
      // The ellipsis is three bytes in UTF-8. What stands before it must be an unaltered beginning
      // of the service's text.
      EXPECT_TRUE(longText.starts_with(refusal->Message.substr(0, refusal->Message.size() - 3)));
      EXPECT_EQ(result.Reply.Error, refusal->Message);
    }
  }
}

TEST(MarketUpload, RetryAfterAsAnHttpDate) {
  auto inNinety = system_clock::now() + 90s;
  // HTTP dates carry whole seconds, so rounding down costs up to a second and the upload itself
  // takes some time. Hence the range below, above 85 s and at most 90 s, instead of an exact wait.
  std::string date = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", floor<seconds>(inNinety));
  TestServer server([&](const auto&, auto& res) {
    res.status = 503;
    res.set_header("Retry-After", date);
  });
  auto result = upload(server.url());
  const auto* refusal = errors::as<HTTPError>(result.Err);
  ASSERT_NE(refusal, nullptr) << result.Err.message();
  EXPECT_GT(refusal->RetryAfter, 85s);
  EXPECT_LE(refusal->RetryAfter, 90s);
}

TEST(MarketUpload, NothingIsSentWhenTheRequestCannotBeMade) {
  TestServer server([](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  // The first order lacks its closing brace; one bad order stops the whole batch, although the
  // second is valid.
  auto notJSON = upload(server.url(), {"{\"Id\":1", "{}"});
  EXPECT_TRUE(notJSON.Err);
  auto plainHttp = upload("http://ardvale.example");
  EXPECT_EQ(plainHttp.Err.message(), "refusing to send the account token over plain http");
  // Without a scheme the address is refused before any connection is tried, so the error must not
  // look like a network failure.
  auto malformed = upload("127.0.0.1:80");
  EXPECT_TRUE(malformed.Err);
  EXPECT_EQ(errors::as<TransportError>(malformed.Err), nullptr);
  EXPECT_TRUE(server.seen().empty());
}

TEST(MarketUpload, NoReplyIsATransportError) {
  auto result = upload("http://127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_TRUE(result.Err);
  EXPECT_NE(errors::as<TransportError>(result.Err), nullptr) << result.Err.message();
  EXPECT_EQ(errors::as<HTTPError>(result.Err), nullptr);
}

TEST(MarketUpload, CancellingTheQueueContextStopsAnUploadInFlight) {
  // Declared before the server, so it outlives the handler that polls it.
  std::atomic<bool> release = false;
  TestServer server([&](const auto&, auto& res) {
    while (!release) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  Context queue = Context::background().child();
  std::thread stopper([&] {
    // Gives the upload time to reach the handler, so that the cancellation hits a request already
    // waiting for its reply.
    std::this_thread::sleep_for(200ms);
    queue.cancel();
  });
  auto start = steady_clock::now();
  auto result = uploadMarketBatchContext(queue, configFor(server.url()), "b", kCaptured, {});
  auto took = steady_clock::now() - start;
  // Join and release come before the first ASSERT. An early return would otherwise destroy a
  // joinable thread, which ends the process, or leave the server's destructor waiting for a
  // handler that never finishes.
  stopper.join();
  release = true;
  ASSERT_TRUE(result.Err);
  const auto* transport = errors::as<TransportError>(result.Err);
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->cancelled);
  // Allows half a second after the cancellation. The handler is still held during that time, so a
  // reply can't be what ended the call.
  EXPECT_LT(took, 200ms + 500ms);
}

}  // namespace
}  // namespace ardvale::service
