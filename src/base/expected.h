// std::expected where the standard library has it; a small equivalent for
// compilers whose library lacks it (clang-14 over libstdc++ 12, used for
// fuzzing). Code names ardvale::expected / ardvale::unexpected only.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace ardvale {
using std::expected;
using std::unexpected;
}  // namespace ardvale
#else
#include <cassert>
#include <utility>
#include <variant>

namespace ardvale {

// Marks an error, so that a function can return a failure that converts to an expected of any
// fitting type.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Holds either a T or an E. Index 0 of the variant is the value and index 1 the error; access goes
// by index, so T and E may be the same type. Reading the side that is not held throws
// std::bad_variant_access.
template <class T, class E>
class expected {
 public:
  expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Not explicit, so a function can return a plain value.
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G need not be E: a string literal's pointer can become a std::string error. Moving e picks the
  // && overload of error(), which lets move-only errors through.
  template <class G>
  expected(unexpected<G> e) : v_(std::in_place_index<1>, std::move(e).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& other) const& {
    // The fallback is converted to T only when an error is held.
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, E> v_;
};

}  // namespace ardvale
#endif
