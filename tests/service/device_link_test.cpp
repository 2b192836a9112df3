#include "service/device_link.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/http_error.h"
#include "service/test_server.h"

namespace ardvale::service {
namespace {

using ardvale::testing::closedPort;
using ardvale::testing::TestServer;

struct Reply {
  int status;
  std::string body;
};

TestServer::Handler answer(const Reply& reply) {
  return [reply](const auto&, auto& res) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
}

TEST(DeviceCode, StatusRules) {
  struct Case {
    Reply reply;
    std::string error;  // "" for success; a prefix when it ends with "..."
    int httpStatus;
  };
  const Case cases[] = {
      {{201, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://a/device",)"
             R"("interval":5,"expires_in":600})"},
       "",
       0},
      {{200, R"({"error":"too many devices"})"},
       "the server would not start login: too many devices",
       0},
      {{200, "{}"}, "the server would not start login: ", 0},
      {{429, R"({"error":"slow down"})"}, "HTTP 429: slow down", 429},
      {{500, "{}"}, "HTTP 500", 500},
      {{302, "{}"}, "HTTP 302", 302},
      {{502, "<html>bad gateway</html>"}, "bad server reply: ...", 0},
      {{200, "[\"device_code\"]"}, "bad server reply: reply is a JSON array, not an object", 0},
      {{200, "{\"device_code\":\"" + std::string(70000, 'd') + "\"}"}, "bad server reply: ...", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 60));
    TestServer server(answer(c.reply));
    auto reply = RequestDeviceCodeContext(Context::background(), server.url() + "//", "my pc");
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->DeviceCode, "dc");
      EXPECT_EQ(reply->UserCode, "ABCD-EFGH");
      EXPECT_EQ(reply->VerificationURI, "https://a/device");
      EXPECT_EQ(reply->Interval, 5);
      EXPECT_EQ(reply->ExpiresIn, 600);
    } else {
      ASSERT_FALSE(reply);
      const std::string& text = reply.error().message();
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
      const auto* refusal = errors::as<HTTPError>(reply.error());
      EXPECT_EQ(refusal ? refusal->Status : 0, c.httpStatus);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/device/code");
    EXPECT_EQ(seen[0].body, R"({"label":"my pc"})");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_FALSE(seen[0].has("Authorization"));
  }
}

// The lifetime is added to clock readings: a hostile one must not overflow.
TEST(DeviceCode, AHugeLifetimeReadsAsADay) {
  TestServer server(answer({200, R"({"device_code":"dc","user_code":"U","expires_in":)"
                                 R"(9223372036854775807})"}));
  auto reply = RequestDeviceCodeContext(Context::background(), server.url(), "my pc");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->ExpiresIn, kMaxCodeLifetimeSeconds);
}

TEST(DeviceCode, NoReplyIsATransportError) {
  auto reply = RequestDeviceCodeContext(Context::background(),
                                        "http://127.0.0.1:" + std::to_string(closedPort()), "pc");
  ASSERT_FALSE(reply);
  EXPECT_NE(errors::as<TransportError>(reply.error()), nullptr);
}

TEST(TokenPoll, ResultRules) {
  struct Case {
    Reply reply;
    std::string token, result, error;
    int httpStatus;
  };
  const Case cases[] = {
      {{200, R"({"client_token":"av_tok"})"}, "av_tok", "approved", "", 0},
      {{403, R"({"client_token":"av_tok","error":"whatever"})"}, "av_tok", "approved", "", 0},
      {{400, R"({"error":"authorization_pending"})"}, "", "pending", "", 0},
      {{400, R"({"error":"slow_down"})"}, "", "pending", "", 0},
      {{400, R"({"error":"expired_token"})"}, "", "expired", "", 0},
      {{400, R"({"error":"access_denied"})"}, "", "denied", "", 0},
      {{400, R"({"error":"invalid_grant"})"}, "", "error", "HTTP 400: invalid_grant", 400},
      {{200, "{}"}, "", "error", "HTTP 200", 200},
      {{500, "Internal Server Error"}, "", "error", "bad server reply: ...", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    TestServer server(answer(c.reply));
    auto poll = PollForTokenOnce(server.url() + "/", "dc-1");
    EXPECT_EQ(poll.Token, c.token);
    EXPECT_EQ(poll.Result, c.result);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(poll.Err.message().starts_with(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(poll.Err.message(), c.error);
    }
    const auto* refusal = errors::as<HTTPError>(poll.Err);
    EXPECT_EQ(refusal ? refusal->Status : 0, c.httpStatus);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/device/token");
    EXPECT_EQ(seen[0].body, R"({"device_code":"dc-1"})");
  }
  auto down = PollForTokenOnce("http://127.0.0.1:" + std::to_string(closedPort()), "dc");
  EXPECT_EQ(down.Result, "error");
  EXPECT_NE(errors::as<TransportError>(down.Err), nullptr);
}

// Texts of the service's replies reach errors bounded, and a reply cut inside
// a token never puts the token into the error.
TEST(DeviceLink, ErrorTextsFromTheReplyAreBoundedAndNeverCopyTheBody) {
  std::string longText;
  for (int i = 0; i < 20000; ++i) longText += "\u00e9";  // 40,000 bytes
  const std::string longError = R"({"error":")" + longText + "\"}";
  struct Case {
    const char* name;
    bool poll;  // the token poll, else the device-code request
    Reply reply;
    std::string start;  // what the error's text begins with
  };
  const Case cases[] = {
      {"code refused", false, {429, longError}, "HTTP 429: \u00e9\u00e9"},
      {"code not given", false, {200, longError}, "the server would not start login: \u00e9\u00e9"},
      {"code reply cut",
       false,
       {200, R"({"device_code":"dc","user_code":"av_ABCD-)"},
       "bad server reply: parse error at line 1, column "},
      {"poll refused", true, {400, longError}, "HTTP 400: \u00e9\u00e9"},
      {"poll reply cut inside the token",
       true,
       {200, R"({"client_token":"av_0123456789abcdef)"},
       "bad server reply: parse error at line 1, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answer(c.reply));
    Error err = PollForTokenOnce(server.url(), "dc").Err;
    if (!c.poll) {
      auto code = RequestDeviceCodeContext(Context::background(), server.url(), "pc");
      ASSERT_FALSE(code);
      err = code.error();
    }
    const std::string& text = err.message();
    EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 400);
    EXPECT_LE(text.size(), 400u);
    EXPECT_EQ(json::toValidUtf8(text), text);
    EXPECT_EQ(text.find("av_"), std::string::npos) << text;
  }
}

TEST(Heartbeat, OnlyNoContentIsSuccess) {
  for (int status : {204, 200, 401, 503}) {
    TestServer server([&](const auto&, auto& res) {
      res.status = status;
      res.set_content(std::string(100000, 'b'), "text/plain");  // never read
    });
    config::Config cfg;
    cfg.BaseURL = server.url();
    cfg.Token = "av_hb";
    Error err = sendHeartbeat(cfg, "ready");
    if (status == 204) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), "heartbeat returned HTTP " + std::to_string(status));
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"client_version":"0.64.0","state":"ready"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer av_hb");
  }
  config::Config plain;
  plain.BaseURL = "http://ardvale.example";
  plain.Token = "av_hb";
  EXPECT_EQ(sendHeartbeat(plain, "ready").message(),
            "refusing to send the account token over plain http");
}

}  // namespace
}  // namespace ardvale::service
