/*
 * A Result holds either a value (index 0) or an error (index 1) in one variant; a plain T converts
 * to success and a Failure to an error, so a function returns its value or fail(...).
 */
#pragma once
// Errors are values: an operation returns its value or an error (a text by default).

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvane {

template <class E = std::string>
struct Failure {
  E error;
};

// The deduction guide lets Failure{ec} take its error type from the argument.
template <class E>
Failure(E) -> Failure<E>;

inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts a Failure of any type E can be built from, such as Failure<const char*> for a string
  // error.
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Result(Failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // std::get throws std::bad_variant_access on the wrong alternative, so check ok() before value()
  // or error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

}  // namespace sorvane
