/*
 * Reads a release manifest from JSON into four text fields and builds the message that joins three
 * of them. Parsing is strict about names and types but does not report absent members, so a caller
 * has to check for those. Errors describe the input by position, type or a filtered member name
 * instead of quoting it freely.
 */
#include "releaseupdate/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <spanstream>

namespace ardvale::releaseupdate {
namespace {

using Json = nlohmann::json;

// A member name from the reply, shown only when it is short and plain.
std::string describeMember(std::string_view name) {
  // The cast to unsigned char matters because isalnum is undefined for negative values. An empty
  // name counts as plain and shows as "".
  bool plain = name.size() <= 40 && std::ranges::all_of(name, [](unsigned char c) {
                 return std::isalnum(c) || c == '_' || c == '-' || c == '.';
               });
  return plain ? fmt::format("\"{}\"", name) : std::string("with an unusual name");
}

// nlohmann's messages quote what they last read, which can be anything the
// server sent; only the position is kept.
Error syntaxError(const Json::parse_error& e, std::size_t available) {
  // Reading past the end counts as one more byte: {"version" has 10 bytes and fails at byte 11, so
  // the text was cut short rather than malformed.
  if (e.byte > available) {
    return Error::New(fmt::format("the JSON text does not end within the first {} bytes",
                                  std::min(available, kManifestLimit)));
  }
  return Error::New(fmt::format("JSON syntax error at byte {}", e.byte));
}

}  // namespace

Result<Manifest> parseManifest(std::string_view text) {
  // A longer text still parses if its value closes within the limit.
  text = text.substr(0, std::min(text.size(), kManifestLimit));
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json value;
  try {
    in >> value;  // one value; what follows is left unread
  } catch (const Json::parse_error& e) {
    return fail(syntaxError(e, text.size()));
  } catch (const Json::exception&) {
    // Covers errors other than syntax, such as a number too large for a double.
    return fail(Error::New("the JSON text cannot be read"));
  }
  if (!value.is_object()) {
    return fail(
        Error::New(fmt::format("the manifest is a JSON {}, not an object", value.type_name())));
  }
  Manifest manifest;
  for (const auto& [name, member] : value.items()) {
    std::string* field = name == "version"     ? &manifest.Version
                         : name == "url"       ? &manifest.URL
                         : name == "sha256"    ? &manifest.SHA256
                         : name == "signature" ? &manifest.Signature
                                               : nullptr;
    // Checked before null, so an unknown member fails even when its value is null.
    if (!field) return fail(Error::New("unknown member " + describeMember(name)));
    if (member.is_null()) continue;  // counts as missing
    if (!member.is_string()) {
      return fail(Error::New(
          fmt::format("member \"{}\" is a JSON {}, not a text", name, member.type_name())));
    }
    *field = member.get<std::string>();
  }
  return manifest;
}

// The signature is no part of the message. Order, separators and the lack of a final line break
// are fixed, since a signature depends on every byte: "1.2", "u" and "AB" give "1.2\nu\nab". Only
// the digest is lowercased, so hex in either case yields the same message.
std::string signedMessage(std::string_view version, std::string_view url, std::string_view sha256) {
  std::string digest(sha256);
  std::ranges::transform(digest, digest.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fmt::format("{}\n{}\n{}", version, url, digest);
}

}  // namespace ardvale::releaseupdate
