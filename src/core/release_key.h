// The key that verifies release manifests, kept in a file of its own so that
// a test build of the desktop program can link another key in its place.
#pragma once

#include <string_view>

namespace ardvale::core {

// Standard Base64 of the Ed25519 public key; empty in a preview build.
std::string_view releaseKey();

}  // namespace ardvale::core
