// Reads an update manifest and checks it, as the update check does with a
// reply. Nothing may crash, and an error text must stay short whatever the
// reply held.
#include <string_view>

#include "releaseupdate/manifest.h"
#include "releaseupdate/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = ardvale::releaseupdate::parseManifest(text);
  if (!manifest) {
    if (manifest.error().message().size() > 200) __builtin_trap();
    return 0;
  }
  (void)ardvale::releaseupdate::Verify(
      manifest->Version, manifest->URL, manifest->SHA256, manifest->Signature,
      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "ardvale.example");
  return 0;
}
