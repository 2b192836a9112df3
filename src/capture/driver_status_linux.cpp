#include <fmt/format.h>

#include "capture/backend.h"
#include "capture/pcap_library.h"
#include "platform/process.h"

namespace ardvale::capture {

npcapStatus captureRightsStatus(bool mayCapture, std::string_view program) {
  if (mayCapture) return {"installed", (*pcapLibrary())->lib_version()};
  return {"missing",
          fmt::format("this program may not capture network traffic; start it again after "
                      "granting it the right once with: {}",
                      platform::captureGrantCommand(program))};
}

npcapStatus detectNpcap() {
  // libpcap is linked into this build: what a user can lack is the right to
  // capture.
  auto program = platform::executablePath();
  return captureRightsStatus(platform::mayCapture(), program ? *program : "ardvale-companion");
}

std::string waitingForDriverDetail(const npcapStatus& status) {
  // The detail says how to grant the right; it is what the user must do.
  return status.Detail.empty() ? "waiting for capture rights" : status.Detail;
}

std::string captureReadinessLine(const npcapStatus& status) {
  return status.State == "installed" ? "Capture rights  granted" : "Capture rights  missing";
}

}  // namespace ardvale::capture
