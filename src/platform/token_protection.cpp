/*
 * Turns a key store value into fixed text for diagnostics; a value outside the enumeration also
 * gives "none".
 */
#include "platform/token_protection.h"

namespace ardvale::platform {

const char* tokenKeyStoreName(TokenKeyStore store) {
  switch (store) {
    case TokenKeyStore::keyring:
      return "keyring";
    case TokenKeyStore::keyFile:
      return "key file";
    case TokenKeyStore::none:
      break;
  }
  return "none";
}

}  // namespace ardvale::platform
