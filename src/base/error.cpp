/*
 * Errors are handles to shared, immutable nodes: copies keep their identity, while each New makes
 * a fresh one. wrap builds a new node with the longer text and links the old one, and errors::is
 * follows those links to a sentinel.
 */
#include "base/error.h"

namespace ardvale {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return Error::WithCause(std::move(message), cause);
}

namespace errors {

bool is(const Error& err, const Error& sentinel) {
  // No sentinel matches only no error; the loop below would return false for that pair.
  if (!sentinel) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.sameAs(sentinel)) return true;
  }
  return false;
}

}  // namespace errors
}  // namespace ardvale
