/*
 * Holds the one shared error that errors::is recognises by identity.
 */
#include "base/channel.h"

namespace ardvale {

const Error& errChannelClosed() {
  static const Error err = Error::New("channel closed");
  return err;
}

}  // namespace ardvale
