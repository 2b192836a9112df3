#include <gtest/gtest.h>

#include "capture/backend.h"
#include "platform/process.h"

namespace ardvale::capture {
namespace {

// On Linux the driver is part of the program; what a user can lack is the
// right to capture, and the texts say how to grant it.
TEST(CaptureRights, DecidedByTheEffectiveNetRawCapability) {
  EXPECT_EQ(detectNpcap().State == "installed", platform::mayCapture());

  const std::pair<const char*, bool> cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n", true},  // root
      {"CapPrm:\t0000000000002000\nCapEff:\t0000000000002000\n", true},  // cap_net_raw only
      {"CapEff:\t0000000000001000\n", false},                               // cap_net_admin only
      {"CapEff:\t0000000000000000\n", false},
      {"CapEff:\tzz\n", false},
      {"Name:\tx\n", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(platform::mayCaptureFromProcStatus(text), expected) << text;
  }

  npcapStatus granted = captureRightsStatus(true, "/opt/ardvale/ardvale-companion");
  EXPECT_EQ(granted.State, "installed");
  EXPECT_EQ(captureReadinessLine(granted), "Capture rights  granted");
  npcapStatus missing = captureRightsStatus(false, "/home/pat/My Games/it's here/ardvale");
  EXPECT_EQ(missing.State, "missing");
  EXPECT_EQ(captureReadinessLine(missing), "Capture rights  missing");
  EXPECT_EQ(missing.Detail,
            "this program may not capture network traffic; start it again after granting it the "
            "right once with: sudo setcap cap_net_raw,cap_net_admin=eip '/home/pat/My "
            "Games/it'\\''s here/ardvale'");
  EXPECT_EQ(missing.Detail.find("Npcap"), std::string::npos);
}

}  // namespace
}  // namespace ardvale::capture
