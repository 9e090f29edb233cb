#pragma once
// One value behind its own reader-writer lock. The lock is only ever held for
// the duration of a short callback or copy, never across a suspension point.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace sorvane {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy taken under the read lock.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  // Runs f(const T&) under the read lock and returns what it returns.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Runs f(T&) under the write lock and returns what it returns.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace sorvane
