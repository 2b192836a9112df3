#include "platform/single_instance_win.h"

#include "platform/windows_helpers_win.h"

namespace ardvale::platform {

instanceOutcome claimInstance(const wchar_t* name) {
  using win::ownedHandle;
  instanceOutcome out;
  DWORD created = ERROR_SUCCESS;
  // A copy that ends between the two steps below leaves no mutex to open:
  // the instance is then tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ownedHandle mutex(CreateMutexW(nullptr, FALSE, name));
    created = GetLastError();
    if (mutex.valid()) {
      if (created == ERROR_ALREADY_EXISTS) {
        out.claim = instanceClaim::anotherRuns;
      } else {
        out.claim = instanceClaim::first;
        out.held = mutex.release();
      }
      return out;
    }
    // Creating asks for every right on a mutex that exists; the least one
    // may still be granted, and a refusal too shows that the mutex is there.
    ownedHandle opened(OpenMutexW(SYNCHRONIZE, FALSE, name));
    const DWORD openFailure = GetLastError();
    if (opened.valid() || openFailure == ERROR_ACCESS_DENIED) {
      out.claim = instanceClaim::anotherRuns;
      return out;
    }
    if (openFailure != ERROR_FILE_NOT_FOUND) break;
  }
  out.claim = instanceClaim::unknown;
  out.why = win::systemMessage(created);
  return out;
}

}  // namespace ardvale::platform
