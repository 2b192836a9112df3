// dev-service: runs the local stand-in for the Ardvale service until it is
// interrupted. See README.md.
#include <signal.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dev_service.h"

namespace {

// Printed as is by --help. The defaults quoted here are plain text copied from Options and from
// main's initial port of 0, so a changed default has to be edited in both places.
constexpr const char* kHelp = R"(usage: dev-service [options]

A local stand-in for the Ardvale service. Listens on 127.0.0.1 only and keeps
everything in memory. Prints "listening on http://127.0.0.1:<port>" once ready.

Options:
  --port N               port to listen on; 0 picks a free one (default 0)
  --auto-approve         device codes are approved at once, without the page
  --code-lifetime S      seconds a device code lives (default 600)
  --token TOKEN          accept this account token from the start (repeatable)
  --token-prefix P       prefix of the tokens handed out (default av_)
  --signing-key B64      Ed25519 key for the update manifest: standard Base64 of
                         a 32-byte seed or a 64-byte secret key; without it the
                         manifest answers 404
  --signing-key-file F   the same, read from a file (keeps it out of the
                         process list)
  --release-version V    version in the manifest (default 0.64.0)
  --release-url URL      download address in the manifest
  --release-sha256 HEX   file digest in the manifest
  --help                 this text

Service endpoints:
  POST /device/code, POST /device/token, POST /client/v2/heartbeat (204),
  POST /client/v2/market, POST /client/inventory/snapshot,
  GET /dl/companion/latest.json; the verification page GET /device?code=...

Admin endpoints (same port):
  GET /admin/market       every market body taken in, in arrival order, as
                          {"raw": body text as received, "body": the body}
  GET /admin/snapshots    every bank snapshot body taken in
  GET /admin/heartbeats   every heartbeat body taken in
  GET /admin/requests     method, path and status of every service request
  POST /admin/faults      {"path": "/client/v2/market", "status": 503,
                           "retry_after": "120", "delay_ms": 0, "drop": false,
                           "body_bytes": 0, "count": 3}
                          the next count requests to path get the fault
                          (count 0 or missing: until cleared); faults for one
                          path apply one after the other, in the order posted
  DELETE /admin/faults    clears all faults
  POST /admin/reset       forgets everything received and all faults
)";

// Accepts the text only if from_chars consumes all of it. "80x" stops at the x and is refused,
// although out already holds 80 by then. Empty text, a leading space or plus sign, and numbers too
// large for long long are refused too, so callers must not use out after a false.
bool parseInt(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns the exit status so that main can report and leave in one statement. Bad arguments end
// with 2, while a service that cannot start ends with 1.
int usageError(const std::string& message) {
  std::fprintf(stderr, "dev-service: %s (see --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ardvale::devservice::Options options;
  long long port = 0;
  // Arguments are handled strictly left to right: a repeated option overwrites the earlier value,
  // except --token, which adds to the list. The first bad argument ends the run, so "--port x
  // --help" reports the port and prints no help.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. A value that starts with dashes is taken as well. With nothing left
    // it returns false and changes neither out nor i.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--auto-approve") {
      options.autoApprove = true;
    } else if (arg == "--port") {
      // The range is checked while port is still a long long, so 70000 is refused here and the
      // later cast to int cannot lose anything.
      if (!value(text) || !parseInt(text, port) || port < 0 || port > 65535) {
        return usageError("--port needs a number from 0 to 65535");
      }
    } else if (arg == "--code-lifetime") {
      long long seconds = 0;
      if (!value(text) || !parseInt(text, seconds) || seconds < 1 || seconds > 86400) {
        return usageError("--code-lifetime needs seconds from 1 to 86400");
      }
      options.codeLifetime = std::chrono::seconds(seconds);
    } else if (arg == "--token") {
      if (!value(text) || text.empty()) return usageError("--token needs a token");
      options.knownTokens.push_back(text);
    } else if (arg == "--token-prefix") {
      if (!value(options.tokenPrefix)) return usageError("--token-prefix needs a text");
    } else if (arg == "--signing-key") {
      if (!value(options.signingKey)) return usageError("--signing-key needs a key");
    } else if (arg == "--signing-key-file") {
      if (!value(text)) return usageError("--signing-key-file needs a path");
      std::FILE* f = std::fopen(text.c_str(), "r");
      if (!f) return usageError("cannot read " + text);
      char buf[256] = {};
      // One byte of buf stays unused, so at most 255 bytes are read. The longest documented key,
      // 64 bytes in Base64, takes 88 characters.
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      options.signingKey.assign(buf, n);
      // Drops the line end that text files usually finish with, so it does not become part of the
      // key. The cast is needed because isspace is undefined for negative char values.
      while (!options.signingKey.empty() &&
             std::isspace(static_cast<unsigned char>(options.signingKey.back()))) {
        options.signingKey.pop_back();
      }
    } else if (arg == "--release-version") {
      if (!value(options.releaseVersion)) return usageError("--release-version needs a version");
    } else if (arg == "--release-url") {
      if (!value(options.releaseURL)) return usageError("--release-url needs an address");
    } else if (arg == "--release-sha256") {
      if (!value(options.releaseSHA256)) return usageError("--release-sha256 needs a digest");
    } else {
      return usageError("unknown option " + std::string(arg));
    }
  }

  // Signals are taken by sigwait below, not by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before service.start(): new threads inherit the signal mask, and a thread with these
  // signals unblocked could receive one and end the process by the default action. A signal that
  // arrives during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection the client has already closed could kill the process;
  // now the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  options.keepConnections = true;  // a process of its own: stopping it waits for no client
  ardvale::devservice::DevService service(options);
  auto bound = service.start(static_cast<int>(port));
  if (!bound) {
    std::fprintf(stderr, "dev-service: %s\n", bound.error().message().c_str());
    return 1;
  }
  // Printed ahead of the "listening on" line, so a script that reads up to that line already has
  // the key.
  if (!service.publicKey().empty()) {
    std::printf("release verification key %s\n", service.publicKey().c_str());
  }
  std::printf("listening on %s\n", service.url().c_str());
  // Output to a pipe is normally buffered in full, so without the flush a parent process waiting
  // for the address would not see it while main blocks below.
  std::fflush(stdout);

  int received = 0;
  // Blocks the main thread while the service answers on its own thread. SIGINT and SIGTERM are
  // treated alike, so received is not looked at.
  sigwait(&stopSignals, &received);
  // Everything lives in memory, so there is nothing to finish: the process
  // ends at once instead of waiting for clients' open connections to idle out.
  std::fflush(nullptr);
  // Skips destructors, including the one of service, and is not guaranteed to flush stdio, hence
  // the flush just before.
  std::_Exit(0);
}
