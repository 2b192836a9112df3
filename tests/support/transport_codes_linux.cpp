/*
 * Maps the two failures to libcurl's result codes for them.
 */
#include <curl/curl.h>

#include "support/transport_codes.h"

namespace ardvale::test {

int refusedConnectionCode() { return CURLE_COULDNT_CONNECT; }
int timedOutCode() { return CURLE_OPERATION_TIMEDOUT; }

}  // namespace ardvale::test
