/*
 * Pins down how an error becomes the sentence a user reads. One function sorts an upload failure
 * into a kind by the type it carries, the other puts that kind's fixed text before the error's own
 * message. The expected texts are spelled out here, so a new wording in the program must be
 * repeated here before the tests pass. Each function has its own table of cases, and the last test
 * chains the two on a single error.
 */
#include "core/error_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/http_error.h"

namespace ardvale::core {
namespace {

// Every text below ends in a space, because the error's message is appended to it directly.
const std::string kBankText =
    "Bank Overview packets were seen, but their item, quantity, quality, bank, and tab fields are "
    "not verified yet. No Bank snapshot was uploaded. ";
const std::string kItemText =
    "A game item index is missing from this Companion build. No Bank snapshot was uploaded. ";
const std::string kNetworkText =
    "Ardvale could not be reached. Check your connection; scanning can continue and the next batch "
    "will retry. ";
const std::string kEncryptionText =
    "Albion's packets could not be decoded. Keep the game open; if this persists, capture may be "
    "encrypted for this account. ";
const std::string kPermissionText =
    "Npcap could not open the network adapter. Check that Npcap is installed and allow packet "
    "capture for your Windows account. ";
const std::string kUploadText =
    "Ardvale rejected the upload. Reconnect the app if its token was revoked. ";

// The payload's type is what makes this a network failure; the wording in `why` has no part in the
// choice.
Error transportFailure(const std::string& why) {
  return Error::WithPayload(why, service::TransportError{7, false});
}

TEST(ActionableError, EachKindPutsItsFixedTextBeforeTheMessage) {
  // Repeats the sentinel's own message, so that a separate error with the same words can be built
  // below.
  const std::string bankMessage =
      "Bank Overview decoding is unavailable until controlled live recordings prove every "
      "required field";
  struct Case {
    std::string name;
    std::string kind;
    Error err;
    std::string want;
  };
  // An unlisted kind falls back to the upload text, and an absent error or an empty message ends
  // in "unknown error". For example, kind "network" with Error::New("") gives the network text
  // followed by "unknown error".
  const std::vector<Case> cases = {
      {"bank candidate", "mapping", wrap("AssetOverview", errBankOverviewUnavailable()),
       kBankText + "AssetOverview: " + bankMessage},
      {"bank sentinel itself", "mapping", errBankOverviewUnavailable(), kBankText + bankMessage},
      // The bank text is chosen by identity: the same words in another error
      // are an ordinary mapping problem.
      {"bank words, other error", "mapping", Error::New(bankMessage), kItemText + bankMessage},
      {"other mapping", "mapping", Error::New("unknown detected region \"asia\""),
       kItemText + "unknown detected region \"asia\""},
      {"network", "network", transportFailure("post market: connection refused"),
       kNetworkText + "post market: connection refused"},
      {"encryption", "encryption", Error::New("Photon payload is encrypted"),
       kEncryptionText + "Photon payload is encrypted"},
      {"permission", "permission", Error::New("open Npcap device: access denied"),
       kPermissionText + "open Npcap device: access denied"},
      {"upload", "upload", service::makeHTTPError({401, "token revoked", {}}),
       kUploadText + "HTTP 401: token revoked"},
      {"unknown kind reads as upload", "storage", Error::New("disk full"),
       kUploadText + "disk full"},
      {"empty kind reads as upload", "", Error::New("disk full"), kUploadText + "disk full"},
      {"no error", "permission", Error(), kPermissionText + "unknown error"},
      {"empty message", "network", Error::New(""), kNetworkText + "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(actionableError(c.kind, c.err), c.want) << c.name;
  }
}

TEST(ClassifyUploadError, NetworkWhenNoReplyOrServerFailureThroughAnyWrapping) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // The line runs between 499 and 500: a reply below it is the service refusing the batch, one
  // from it upwards counts as network trouble, which can pass. The wrapped cases show that the
  // payload is found beneath one or two layers of added text.
  const std::vector<Case> cases = {
      {"lost connection", transportFailure("post market: connection reset"), "network"},
      {"lost connection inside snapshot retries",
       wrap("snapshot upload failed after retries",
            wrap("upload bank snapshot", transportFailure("timed out after 30 s"))),
       "network"},
      {"cancelled request", Error::WithPayload("cancelled", service::TransportError{42, true}),
       "network"},
      {"503", service::makeHTTPError({503, "maintenance", {}}), "network"},
      {"500 wrapped", wrap("deliver batch", service::makeHTTPError({500, "", {}})), "network"},
      {"499", service::makeHTTPError({499, "", {}}), "upload"},
      {"401", service::makeHTTPError({401, "token revoked", {}}), "upload"},
      {"422 wrapped", wrap("deliver batch", service::makeHTTPError({422, "bad orders", {}})),
       "upload"},
      // Only the typed failures count; a plain error is a refusal whatever it says.
      {"plain error", Error::New("queue market batch: disk full"), "upload"},
      {"plain text naming a 503", Error::New("HTTP 503 (busy)"), "upload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyUploadError(c.err), c.want) << c.name;
  }
}

TEST(ClassifyUploadError, ClassifiedSentenceKeepsTheWholeChain) {
  // 502 lies above the 500 line, so the network text is chosen, and the message reads from the
  // outer wrapping inwards.
  const Error err = wrap("snapshot upload failed after retries",
                         service::makeHTTPError({502, "bad gateway", {}}));
  EXPECT_EQ(actionableError(classifyUploadError(err), err),
            kNetworkText + "snapshot upload failed after retries: HTTP 502: bad gateway");
}

}  // namespace
}  // namespace ardvale::core
