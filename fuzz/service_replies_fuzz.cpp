// Service replies are outside input: any status, headers and body. The first
// input byte picks the status, the text up to the first newline is the
// Retry-After header, the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/device_link.h"
#include "service/json_reply.h"
#include "service/market_upload.h"
#include "service/retry_after.h"

using namespace ardvale::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view retryAfter = input.substr(0, input.find('\n'));
  std::string_view body = input.substr(std::min(input.size(), retryAfter.size() + 1));

  auto wait = parseRetryAfter(retryAfter, std::chrono::system_clock::now());
  if (wait.count() < 0) std::abort();  // a wait is never negative

  HttpResponse response;
  response.status = 100 + data[0] * 2;
  response.body = std::string(body.substr(0, kReplyLimit));
  response.headers.push_back({"Retry-After", std::string(retryAfter)});

  marketReply market;
  deviceCodeResp code;
  tokenResp token;
  ardvale::Error errMarket = decodeLimitedJSON(response, market);
  ardvale::Error errCode = decodeLimitedJSON(response, code);
  decodeLimitedJSON(response, token);
  // A body that is not a JSON value fails the same way for every reply.
  if (!readFirstJSON(response.body) && (!errMarket || !errCode)) std::abort();
  return 0;
}
