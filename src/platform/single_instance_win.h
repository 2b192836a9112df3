// The program's one instance per user session: a named mutex that the first
// launch holds while it runs. A launch that finds another copy hands over to
// it, and one that cannot tell does not start: two copies would capture and
// deliver everything twice.
#pragma once

#include <windows.h>

#include <string>

namespace ardvale::platform {

// The name of the instance's mutex, held by the desktop program or by
// `ardvale-cli run`: one program captures and delivers per user.
inline constexpr const wchar_t* kInstanceMutex = L"Local\\e34cfd7d-a28f-4c42-ae72-8b8713d65ef2";
// Held beside it by `ardvale-cli run`, so that a desktop start can tell the
// command line holds the instance.
inline constexpr const wchar_t* kCliInstanceMutex =
    L"Local\\e34cfd7d-a28f-4c42-ae72-8b8713d65ef2-cli";

enum class instanceClaim {
  first,        // this launch holds the instance
  anotherRuns,  // another copy holds it
  unknown,      // neither could be told
};

struct instanceOutcome {
  instanceClaim claim = instanceClaim::unknown;
  HANDLE held = nullptr;  // the mutex, when first: the caller closes it
  std::string why;        // the system's message, when unknown
};

// Takes the instance named `name`, or learns who holds it. A mutex that this
// session's user may not open (made by an elevated copy, or with a DACL that
// denies the user) still shows that another copy runs.
instanceOutcome claimInstance(const wchar_t* name);

}  // namespace ardvale::platform
