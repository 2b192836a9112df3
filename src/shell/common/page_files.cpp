/*
 * Plain lookups over text and tables, with no state kept between calls. A request's URL is reduced
 * to a relative path, which can then be matched exactly against the embedded files. Odd spellings
 * of a path are refused rather than normalised, so one file has one name.
 */
#include "shell/common/page_files.h"

#include <algorithm>

namespace ardvale::shell {

std::string_view contentTypeOf(std::string_view path) {
  struct kind {
    std::string_view extension, type;
  };
  static constexpr kind kinds[] = {{".html", "text/html"},    {".js", "text/javascript"},
                                   {".css", "text/css"},      {".woff2", "font/woff2"},
                                   {".svg", "image/svg+xml"}, {".png", "image/png"},
                                   {".txt", "text/plain"},    {".json", "application/json"}};
  // The match is case-sensitive: "a.HTML" gets the fallback type.
  for (const auto& k : kinds) {
    if (path.ends_with(k.extension)) return k.type;
  }
  return "application/octet-stream";
}

std::string contentSecurityPolicyOf(std::string_view html) {
  const auto meta = html.find("http-equiv=\"Content-Security-Policy\"");
  if (meta == std::string_view::npos) return {};
  constexpr std::string_view attribute = "content=\"";
  // The search starts at the http-equiv attribute, so content must come after it in the markup.
  // The value ends at the first double quote; the single quotes of a policy's keywords do not cut
  // it short.
  const auto start = html.find(attribute, meta);
  if (start == std::string_view::npos) return {};
  const auto end = html.find('"', start + attribute.size());
  if (end == std::string_view::npos) return {};
  return std::string(html.substr(start + attribute.size(), end - start - attribute.size()));
}

std::optional<std::string> pagePathOf(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  if (rest.empty()) return "index.html";
  if (rest.front() != '/') return std::nullopt;  // another host that begins the same
  // Cut before the checks below, so a percent sign in a query does no harm: "/a/b.js?v=%20" gives
  // "a/b.js".
  rest = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(1);
  if (rest.empty()) return "index.html";
  const bool plain = std::ranges::none_of(rest, [](char c) {
    return c == '\\' || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (!plain) return std::nullopt;
  for (std::string_view segments = rest;;) {
    const auto slash = segments.find('/');
    const std::string_view segment = segments.substr(0, slash);
    // An empty segment covers "a//b" as well as a trailing slash, as in "a/".
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    segments.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

const embeddedFile* findEmbeddedFile(std::span<const embeddedFile> files, std::string_view path) {
  const auto it =
      std::ranges::find_if(files, [path](const embeddedFile& file) { return file.path == path; });
  // Points into the caller's table, so it is valid only as long as that storage.
  return it == files.end() ? nullptr : &*it;
}

}  // namespace ardvale::shell
