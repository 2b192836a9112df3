/*
 * Maps the two failures to the error numbers WinHTTP reports.
 */
#include <windows.h>
#include <winhttp.h>

#include "support/transport_codes.h"

namespace ardvale::test {

int refusedConnectionCode() { return ERROR_WINHTTP_CANNOT_CONNECT; }
int timedOutCode() { return ERROR_WINHTTP_TIMEOUT; }

}  // namespace ardvale::test
