// JSON encoding of Photon values, for Bank Overview parameters.
#pragma once

#include <string>

#include "base/error.h"
#include "photon/value.h"

namespace ardvale::decoder {

// Compact JSON for `value`. Dictionaries and non-finite floats cannot be
// encoded, nor anything that contains them.
Result<std::string> encodeValueJSON(const photon::Value& value);

}  // namespace ardvale::decoder
