/*
 * Joins a fixed text for the problem's kind to the error's own message, and later recovers that
 * message by matching the same texts as prefixes. Both directions share one set of constants, so
 * rewording a text keeps them in step within one build. Failed uploads get their kind here too,
 * from the type of error found and its HTTP status.
 */
#include "core/error_kinds.h"

#include "service/http_error.h"

namespace ardvale::core {
namespace {

// Each fixed text ends with a space: the error's message follows directly.
constexpr std::string_view kBankUnverifiedText =
    "Bank Overview packets were seen, but their item, quantity, quality, bank, and tab fields "
    "are not verified yet. No Bank snapshot was uploaded. ";
constexpr std::string_view kItemIndexMissingText =
    "A game item index is missing from this Companion build. No Bank snapshot was uploaded. ";
constexpr std::string_view kNetworkText =
    "Ardvale could not be reached. Check your connection; scanning can continue and the next "
    "batch will retry. ";
constexpr std::string_view kEncryptionText =
    "Albion's packets could not be decoded. Keep the game open; if this persists, capture may be "
    "encrypted for this account. ";
constexpr std::string_view kPermissionText =
    "Npcap could not open the network adapter. Check that Npcap is installed and allow packet "
    "capture for your Windows account. ";
constexpr std::string_view kUploadText =
    "Ardvale rejected the upload. Reconnect the app if its token was revoked. ";

// Mapping alone has two texts: the Bank Overview error picks the first, and every other mapping
// error is reported as a missing item index.
std::string_view fixedText(std::string_view kind, const Error& err) {
  if (kind == errorKindMapping) {
    return errors::is(err, errBankOverviewUnavailable()) ? kBankUnverifiedText
                                                         : kItemIndexMissingText;
  }
  if (kind == errorKindNetwork) return kNetworkText;
  if (kind == errorKindEncryption) return kEncryptionText;
  if (kind == errorKindPermission) return kPermissionText;
  return kUploadText;
}

}  // namespace

const Error& errBankOverviewUnavailable() {
  // One instance serves all callers, because an equal message in a second Error would not give the
  // identity that errors::is looks for.
  static const Error err = Error::New(
      "Bank Overview decoding is unavailable until controlled live recordings prove every "
      "required field");
  return err;
}

std::string actionableError(std::string_view kind, const Error& err) {
  std::string sentence(fixedText(kind, err));
  sentence += err.message().empty() ? std::string_view("unknown error") : err.message();
  return sentence;
}

std::string_view errorDetailOf(std::string_view sentence) {
  // A new fixed text must be listed here as well, or its detail comes back empty. No text is a
  // prefix of another, so the order is free. The result points into `sentence` and must not
  // outlive it.
  for (std::string_view text : {kBankUnverifiedText, kItemIndexMissingText, kNetworkText,
                                kEncryptionText, kPermissionText, kUploadText}) {
    if (sentence.starts_with(text)) return sentence.substr(text.size());
  }
  return {};
}

companionErrorKind classifyUploadError(const Error& err) {
  if (errors::as<service::TransportError>(err)) return companionErrorKind(errorKindNetwork);
  // A 503 becomes "network", whose text promises a retry, while a 401 stays "upload", whose text
  // suggests reconnecting.
  if (const auto* refusal = errors::as<service::HTTPError>(err);
      refusal && refusal->Status >= 500) {
    return companionErrorKind(errorKindNetwork);
  }
  return companionErrorKind(errorKindUpload);
}

}  // namespace ardvale::core
