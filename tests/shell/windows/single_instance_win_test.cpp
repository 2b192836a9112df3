#include "platform/single_instance_win.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/instance_holder_win.h"

namespace ardvale::platform {

void PrintTo(instanceClaim claim, std::ostream* out) {
  switch (claim) {
    case instanceClaim::first:
      *out << "first";
      return;
    case instanceClaim::anotherRuns:
      *out << "another runs";
      return;
    case instanceClaim::unknown:
      *out << "unknown";
      return;
  }
}

namespace {

// A name of the test's own, so that no running program and no other case
// shares it.
std::wstring testName(const char* suffix) {
  return L"Local\\ardvale-instance-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::wstring(suffix, suffix + std::char_traits<char>::length(suffix));
}

TEST(SingleInstance, TheFirstClaimHoldsItUntilItsHandleCloses) {
  const std::wstring name = testName("first");
  instanceOutcome first = claimInstance(name.c_str());
  ASSERT_EQ(first.claim, instanceClaim::first) << first.why;
  ASSERT_NE(first.held, nullptr);

  instanceOutcome second = claimInstance(name.c_str());
  EXPECT_EQ(second.claim, instanceClaim::anotherRuns);
  EXPECT_EQ(second.held, nullptr);

  CloseHandle(first.held);
  instanceOutcome after = claimInstance(name.c_str());
  EXPECT_EQ(after.claim, instanceClaim::first);
  if (after.held) CloseHandle(after.held);
}

// Another copy whose mutex this user may not open (an elevated copy, a
// restrictive DACL) runs all the same.
TEST(SingleInstance, AMutexThatRefusesThisUserShowsAnotherCopy) {
  struct holder {
    const char* what;
    const wchar_t* sddl;
  };
  for (const holder& h :
       {holder{"default rights", nullptr}, holder{"everyone denied", testing::kDenyEveryone},
        holder{"nobody granted", testing::kGrantNobody}}) {
    SCOPED_TRACE(h.what);
    const std::wstring name = testName(h.what);
    HANDLE other = testing::makeMutex(name.c_str(), h.sddl);
    ASSERT_NE(other, nullptr) << GetLastError();
    instanceOutcome outcome = claimInstance(name.c_str());
    EXPECT_EQ(outcome.claim, instanceClaim::anotherRuns) << outcome.why;
    EXPECT_EQ(outcome.held, nullptr);
    if (outcome.held) CloseHandle(outcome.held);
    CloseHandle(other);
  }
}

TEST(SingleInstance, ANameHeldByAnotherKindOfObjectCannotBeTold) {
  const std::wstring name = testName("event");
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr);
  instanceOutcome outcome = claimInstance(name.c_str());
  EXPECT_EQ(outcome.claim, instanceClaim::unknown);
  EXPECT_EQ(outcome.held, nullptr);
  EXPECT_FALSE(outcome.why.empty());
  CloseHandle(squatter);
}

}  // namespace
}  // namespace ardvale::platform
