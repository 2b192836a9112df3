// How the Windows build tells whether the capture driver is installed: its
// files under the Windows folder that "SystemRoot" names.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "capture/backend.h"
#include "platform/path_text.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace ardvale::capture {
namespace {

// Points SystemRoot at an empty temporary folder for each test, so detection sees only the files
// that place() puts there and not a driver installed on the machine.
class NpcapDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    test::setEnvironment("SystemRoot", platform::utf8FromPath(windows.path()));
  }
  void TearDown() override {
    // A variable that was not set before is removed again, since leaving it set would change the
    // environment for later tests.
    if (saved) {
      test::setEnvironment("SystemRoot", *saved);
    } else {
      test::unsetEnvironment("SystemRoot");
    }
  }

  void place(const char* file) {
    std::filesystem::create_directories(npcap());
    // Two bytes are enough for the first test to expect "installed", so the files need only exist.
    std::ofstream(npcap() / file) << "MZ";
  }
  std::filesystem::path npcap() const { return windows.path() / "System32" / "Npcap"; }

  // Read while the fixture is constructed, before SetUp replaces the value.
  std::optional<std::string> saved = test::environmentValue("SystemRoot");
  testing::TempDir windows;
};

TEST_F(NpcapDetection, BothFilesMeanInstalled) {
  place("wpcap.dll");
  place("Packet.dll");
  npcapStatus status = detectNpcap();
  EXPECT_EQ(status.State, "installed");
  // Compared as paths and not as text, so the style of separator does not matter.
  EXPECT_EQ(platform::pathFromUtf8(status.Detail), npcap());
  EXPECT_EQ(captureReadinessLine(status), "Npcap           installed");
}

TEST_F(NpcapDetection, MissingSaysWhereToGetIt) {
  place("wpcap.dll");  // without Packet.dll the driver is not whole
  npcapStatus status = detectNpcap();
  EXPECT_EQ(status.State, "missing");
  EXPECT_EQ(status.Detail,
            "install Npcap separately from https://npcap.com/#download, then press r");
  EXPECT_EQ(captureReadinessLine(status), "Npcap           missing");
  EXPECT_EQ(waitingForDriverDetail(status), "waiting for Npcap");
}

}  // namespace
}  // namespace ardvale::capture
