/*
 * Checks how a URL asked for by the window becomes a file built into the program, and what goes
 * with that file. A URL is first reduced to a page path or refused, the path is looked up in a
 * table of embedded files, and the content type follows from the path's ending. The content
 * security policy is read out of the page's own HTML.
 */
#include "shell/common/page_files.h"

#include <gtest/gtest.h>

#include <array>

namespace ardvale::shell {
namespace {

constexpr std::string_view kOrigin = "https://companion.ardvale.example";

// Which URLs the window loads, and the page file each one is served from:
// only plain paths under the program's own origin.
TEST(PageFiles, OnlyPlainPathsOfTheOwnOriginNameAPageFile) {
  // An empty `path` means the URL is refused.
  struct request {
    std::string_view url;
    std::optional<std::string> path;
  };
  // The accepted URLs come first: a bare origin or "/" gives index.html, and a query or fragment
  // is cut off. The refused ones include dot segments, an empty segment, percent escapes, a
  // backslash, and hosts that merely begin with the origin's text, such as one going on with
  // ".evil.test", ":444" or "@evil.test".
  const request cases[] = {
      {"https://companion.ardvale.example", "index.html"},
      {"https://companion.ardvale.example/", "index.html"},
      {"https://companion.ardvale.example/?from=tray#top", "index.html"},
      {"https://companion.ardvale.example/index.html", "index.html"},
      {"https://companion.ardvale.example/assets/index-Bv-zTd5N.js?v=1",
       "assets/index-Bv-zTd5N.js"},
      {"https://companion.ardvale.example/assets/../index.html", std::nullopt},
      {"https://companion.ardvale.example/../secret", std::nullopt},
      {"https://companion.ardvale.example/./index.html", std::nullopt},
      {"https://companion.ardvale.example//index.html", std::nullopt},
      {"https://companion.ardvale.example/assets/%2e%2e/x", std::nullopt},
      {"https://companion.ardvale.example/assets\\x.js", std::nullopt},
      {"https://companion.ardvale.example.evil.test/index.html", std::nullopt},
      {"https://companion.ardvale.example:444/index.html", std::nullopt},
      {"https://companion.ardvale.example@evil.test/", std::nullopt},
      {"http://companion.ardvale.example/index.html", std::nullopt},
      {"https://ardvale.gg/download", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pagePathOf(c.url, kOrigin), c.path);
  }
}

TEST(PageFiles, FilesAreFoundByPathWithTheirContentType) {
  static constexpr std::array<std::uint8_t, 3> page{'<', 'p', '>'};
  static constexpr std::array<std::uint8_t, 1> font{0};
  const std::array<embeddedFile, 2> files{{{"index.html", page}, {"assets/a-1.woff2", font}}};
  const embeddedFile* found = findEmbeddedFile(files, "assets/a-1.woff2");
  ASSERT_NE(found, nullptr);
  // The same address, not just equal bytes: the entry found points at the embedded data.
  EXPECT_EQ(found->bytes.data(), font.data());
  EXPECT_EQ(findEmbeddedFile(files, "assets/a-2.woff2"), nullptr);

  EXPECT_EQ(contentTypeOf("index.html"), "text/html");
  EXPECT_EQ(contentTypeOf("assets/index-Bv-zTd5N.js"), "text/javascript");
  EXPECT_EQ(contentTypeOf("assets/index-C5ydQPKc.css"), "text/css");
  EXPECT_EQ(contentTypeOf("assets/a-1.woff2"), "font/woff2");
  // A name with no extension falls back to the general binary type.
  EXPECT_EQ(contentTypeOf("LICENSE"), "application/octet-stream");
}

TEST(PageFiles, ThePagesPolicyIsReadFromItsMetaElement) {
  EXPECT_EQ(contentSecurityPolicyOf(
                R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)"),
            "default-src 'self'");
  EXPECT_EQ(contentSecurityPolicyOf("<meta charset=\"utf-8\">"), "");
  // The content value has no closing quote, so nothing is returned rather than a policy cut short.
  EXPECT_EQ(contentSecurityPolicyOf(R"(<meta http-equiv="Content-Security-Policy" content="x)"),
            "");
}

}  // namespace
}  // namespace ardvale::shell
