// The kinds of problem the companion shows to the user, the fixed sentence
// for each, and how a failed upload is sorted into a kind. Pure functions:
// no state, no locks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::core {

// An error kind is one of the texts below; any other text reads as "upload".
using companionErrorKind = std::string;
inline constexpr std::string_view errorKindMapping = "mapping";
inline constexpr std::string_view errorKindNetwork = "network";
inline constexpr std::string_view errorKindEncryption = "encryption";
inline constexpr std::string_view errorKindPermission = "permission";
inline constexpr std::string_view errorKindUpload = "upload";

// Bank Overview contents are not decoded yet; recognised by identity through
// any wrapping (errors::is).
const Error& errBankOverviewUnavailable();

// The sentence the user sees: the kind's fixed text, then the error's own
// message ("unknown error" for none or an empty one).
std::string actionableError(std::string_view kind, const Error& err);

// The error's own message at the end of a sentence made by actionableError,
// for the page to show after the kind's words, smaller; empty when the
// sentence begins with none of the kinds' texts.
std::string_view errorDetailOf(std::string_view sentence);

// "network" when no reply arrived (a transport failure of the HTTP client) or
// the service answered 500 or above, found through any wrapping; "upload"
// otherwise.
companionErrorKind classifyUploadError(const Error& err);

}  // namespace ardvale::core
