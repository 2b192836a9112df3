// A local stand-in for the Ardvale web service, for tests, the demo and
// development. It listens on 127.0.0.1 only and keeps everything in memory.
//
// Service endpoints (the program's endpoint table): device codes with a
// verification page, token polls, heartbeats (204), market batches, bank
// snapshots and a signed update manifest. Admin endpoints on the same port let
// tests read what arrived and inject faults; see README.md.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ardvale::devservice {

struct Options {
  bool autoApprove = false;                // device codes are approved at once
  std::chrono::seconds codeLifetime{600};  // "expires_in" of device codes
  std::string tokenPrefix = "av_";         // prefix of the tokens handed out
  std::vector<std::string> knownTokens;    // tokens accepted from the start
  // Ed25519 key for the update manifest: standard Base64 of a 32-byte seed or
  // a 64-byte secret key. Empty: no release is published (404).
  std::string signingKey;
  std::string releaseVersion = "0.64.0";
  std::string releaseURL = "https://ardvale.example/dl/companion/ardvale-companion.tar.gz";
  std::string releaseSHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Keeps a client's connection open between its requests. Off, every
  // request has a connection of its own, and stop() never waits for a client
  // that holds one open (for up to five seconds).
  bool keepConnections = false;
};

class DevService {
 public:
  explicit DevService(Options options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and serves on a thread of its
  // own. Returns the port.
  Result<int> start(int port);
  void stop();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Standard Base64 of the manifest's Ed25519 public key, or "" without a key.
  std::string publicKey() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardvale::devservice
