// Failures are values in this code base: every fallible operation returns a
// Result holding either its value or one error (by default the text the page
// shows or maps).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmar {

// Carries a success value or an error as an ordinary return value. A function returns its value
// directly or wraps an error in Err, and Result converts from either; Err is a separate type so
// that an error stays distinct even when T and E are the same. Callers test the result first, then
// take the value or error, and moving from the result moves the content out.
template <class E>
struct Err {
  E error;
};
// Lets Err{std::move(r).error()} deduce its type, which is how an error passes from one Result
// type to another.
template <class E>
Err(E) -> Err<E>;

// An error made from a text literal or string; `return fail("code");`.
inline Err<std::string> fail(std::string message) { return Err<std::string>{std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Takes anything T can be built from, explicit constructors included. Result and T themselves
  // are excluded so that they go to the copy, move and plain value constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Must be called only on success. With asserts compiled out, std::get still throws
  // std::bad_variant_access when an error is held.
  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

  // Copies the held value, leaving this result intact; the fallback is converted to T only on
  // failure.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  // Read by index, not by type, because Result<std::string> holds two alternatives of the same
  // type.
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Default construction means success, so a Status function ends with return {};.
  Result() = default;
  template <class G>
  Result(Err<G> err) : error_(E(std::move(err.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(failed_);
    return error_;
  }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  // Unlike the variant form, nothing but the assert checks the state here; with asserts off, a
  // success hands out its default error_.
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  // Exists on success too, so E must be default constructible; failed_ alone decides the outcome,
  // and an empty error text still counts as a failure.
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quillmar
