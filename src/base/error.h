// Errors as values: an Error is empty (no error) or carries a message, an
// optional cause it wraps, and an optional typed payload. Identity of the
// first node makes shared sentinels recognisable through any wrapping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/expected.h"

namespace ardvale {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string message);
  // A new error that carries `payload`, findable with errors::as<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payloadType = &typeid(T);
    return Error(std::move(node));
  }
  // A new error whose message is `message` and whose cause stays reachable.
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full message ("" for no error).
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // Same identity (not the same text).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  template <class T>
  friend const T* errorPayload(const Error& err);
};

// "prefix: cause message", keeping the cause reachable. An empty cause gives
// no error, so wrap() can be applied to any result.
Error wrap(std::string_view prefix, const Error& cause);

template <class T>
const T* errorPayload(const Error& err) {
  if (!err.node_ || !err.node_->payloadType || *err.node_->payloadType != typeid(T)) {
    return nullptr;
  }
  return static_cast<const T*>(err.node_->payload.get());
}

namespace errors {

// True when `err` or any error it wraps is `sentinel` (by identity).
bool is(const Error& err, const Error& sentinel);

// The first payload of type T in `err` or the errors it wraps, or null.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (const T* p = errorPayload<T>(e)) return p;
  }
  return nullptr;
}

}  // namespace errors

template <class T>
using Result = expected<T, Error>;

inline unexpected<Error> fail(Error err) { return unexpected<Error>(std::move(err)); }

}  // namespace ardvale
