// How failed calls to the service are reported.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace ardvale::service {

// A request that reached the service and was refused. Found inside any
// wrapping with errors::as<HTTPError>.
struct HTTPError {
  int Status = 0;
  std::string Message;  // the service's own error text, may be empty
  std::chrono::nanoseconds RetryAfter{0};

  // "HTTP <status>: <message>", or "HTTP <status>" without a message.
  std::string Error() const;
};

ardvale::Error makeHTTPError(HTTPError refusal);

// No reply arrived: connection, name resolution, TLS, time-out or
// cancellation. Found with errors::as<TransportError>, so that a network
// failure can be told from a refusal.
struct TransportError {
  int code = 0;            // libcurl's CURLcode on Linux, the WinHTTP error on Windows
  bool cancelled = false;  // the caller's context ended the request
};

}  // namespace ardvale::service
