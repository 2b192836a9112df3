// Everything the program writes or says about a linked account, read back
// byte by byte: the token must never be there in clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "platform/test_config_home.h"
#include "service/device_link.h"
#include "service/market_upload.h"
#include "service/test_server.h"

namespace ardvale::service {
namespace {

using ardvale::testing::closedPort;
using ardvale::testing::TestConfigHome;
using ardvale::testing::TestServer;

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : path_(file) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(NoClearToken, NotInFilesErrorsOrLogs) {
  TestConfigHome home;
  const std::string token = "av_" + std::string("5ecret") + "7oken0123456789";
  std::vector<std::string> texts;  // every error text and service text the program produced
  auto keep = [&](const Error& err) { texts.push_back(err.message()); };

  // A service that echoes whatever credentials it is sent.
  TestServer echo([&](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/client/v2/heartbeat" ? 500 : 401;
    res.set_content("{\"error\":\"refused " + req.get_header_value("Authorization") + "\"}",
                    "application/json");
  });
  {
    StderrCapture capture(home.root() / "stderr.log");

    config::Config cfg;
    cfg.BaseURL = echo.url();
    cfg.Token = token;
    cfg.Region = "west";
    ASSERT_FALSE(cfg.Save());
    ASSERT_EQ(config::LoadConfig()->Token, token);

    // An older file with the token in clear is rewritten protected.
    TestConfigHome::write(home.configFile(), "{\"base_url\":\"x\",\"token\":\"" + token + "\"}");
    ASSERT_EQ(config::LoadConfig()->Token, token);

    auto upload = uploadMarketBatchContext(Context::background(), cfg, "b",
                                           std::chrono::system_clock::now(), {"{}"});
    keep(upload.Err);
    texts.push_back(upload.Reply.Error);
    keep(sendHeartbeat(cfg, "ready"));

    config::Config plain = cfg;
    plain.BaseURL = "http://ardvale.example";
    keep(sendHeartbeat(plain, "ready"));
    keep(uploadMarketBatchContext(Context::background(), plain, "b", {}, {}).Err);
    config::Config down = cfg;
    down.BaseURL = "http://127.0.0.1:" + std::to_string(closedPort());
    keep(sendHeartbeat(down, "ready"));

    // Failures of the store itself, where its key is a file of ours.
    if (test::tokenKeyIsAFile()) {
      TestConfigHome::write(home.keyFile(), "damaged key");
      keep(cfg.Save());
      std::filesystem::remove(home.keyFile());
      keep(config::LoadConfig().error());
    }
  }

  for (const auto& text : texts) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
  EXPECT_GE(texts.size(), test::tokenKeyIsAFile() ? 8u : 6u);
  EXPECT_NE(texts[0].find("[credential]"), std::string::npos) << texts[0];
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string bytes = TestConfigHome::read(entry.path());
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 2);  // the configuration file and the captured standard error
}

}  // namespace
}  // namespace ardvale::service
