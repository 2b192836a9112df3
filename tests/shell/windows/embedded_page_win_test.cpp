#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "shell/windows/embedded_page.h"

namespace ardvale::shell {
namespace {

std::string textOf(const embeddedFile& file) {
  return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
}

// The program carries the page built for Windows, whole: the page, every file
// it names, and the policy that travels as its header.
TEST(EmbeddedPage, TheWindowsPageIsCompiledInWithEveryFileItNames) {
  const embeddedFile* page = findEmbeddedFile(embeddedPageFiles(), "index.html");
  ASSERT_NE(page, nullptr);
  const std::string html = textOf(*page);
  EXPECT_NE(contentSecurityPolicyOf(html), "");

  const std::regex asset(R"re((?:src|href)="\./(assets/[^"]+)")re");
  int named = 0;
  bool sawScript = false;
  for (std::sregex_iterator it(html.begin(), html.end(), asset), end; it != end; ++it) {
    ++named;
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    const embeddedFile* file = findEmbeddedFile(embeddedPageFiles(), path);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->bytes.empty());
    if (contentTypeOf(path) == "text/javascript") {
      sawScript = true;
      const std::string script = textOf(*file);
      // Built with the Windows texts: its build settings name the platform.
      EXPECT_TRUE(std::regex_search(
          script, std::regex(R"re(VITE_ARDVALE_PLATFORM\s*:\s*["'`]windows["'`])re")));
      EXPECT_NE(script.find("Start with Windows"), std::string::npos);
    }
  }
  EXPECT_GT(named, 0);
  EXPECT_TRUE(sawScript);
}

}  // namespace
}  // namespace ardvale::shell
