// What holds the program's instance mutex in the tests, in the ways another
// copy of another user or rights might: a mutex whose DACL (in SDDL) refuses
// the test's own user, or an object of another kind squatting the name.
#pragma once

#include <windows.h>
// after windows.h
#include <sddl.h>

namespace ardvale::testing {

// A mutex named `name` made with the security descriptor `sddl` (the
// default one when null); null when it could not be made.
inline HANDLE makeMutex(const wchar_t* name, const wchar_t* sddl) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      return nullptr;
    }
    attributes.lpSecurityDescriptor = descriptor;
  }
  HANDLE mutex = CreateMutexW(sddl ? &attributes : nullptr, FALSE, name);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    mutex = nullptr;
  }
  LocalFree(descriptor);
  return mutex;
}

// Everyone denied every right.
inline constexpr const wchar_t* kDenyEveryone = L"D:(D;;GA;;;WD)";
// An empty DACL: no one is granted anything.
inline constexpr const wchar_t* kGrantNobody = L"D:";

}  // namespace ardvale::testing
