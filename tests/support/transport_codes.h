// The codes that the HTTP client's transport errors carry on this system
// (libcurl's on Linux, WinHTTP's on Windows), for tests that tell a refused
// connection from a time-out.
#pragma once

namespace ardvale::test {

int refusedConnectionCode();
int timedOutCode();

}  // namespace ardvale::test
