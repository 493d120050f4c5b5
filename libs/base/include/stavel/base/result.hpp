// A value or an error, for operations that can fail without throwing.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace stavel::base {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Failure<std::string> fail(const char* error) { return {std::string(error)}; }

// A Result that is dropped unread hides a failure: callers handle it, or say
// why dropping it is right.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}
  // A result whose error converts to this one's as `fail` converts, such as
  // a failure with a kind handed on as its text.
  template <class F>
  requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F>) Result(Result<T, F> other)
      : v_(converted(std::move(other))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

 private:
  template <class F>
  static std::variant<T, E> converted(Result<T, F>&& other) {
    if (other.ok()) return std::variant<T, E>(std::in_place_index<0>, std::move(other).value());
    return std::variant<T, E>(std::in_place_index<1>, E(std::move(other).error()));
  }

  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace stavel::base

// Propagating failures. Each evaluates `expr` (a Result) once and returns
// its failure from the enclosing function, converted to that function's
// error type as `fail` converts.
//
// TRY gives the value: `auto text = TRY(read_file_bytes(path));` (a GNU
// statement expression).
#define TRY(...)                                                                   \
  ({                                                                               \
    auto stavel_try_ = (__VA_ARGS__);                                              \
    if (!stavel_try_) return ::stavel::base::fail(std::move(stavel_try_).error()); \
    std::move(stavel_try_).value();                                                \
  })

// TRY_OK only checks: `TRY_OK(write_file_bytes(path, text));`.
#define TRY_OK(...) STAVEL_TRY_OK_(STAVEL_TRY_NAME_(__LINE__), __VA_ARGS__)

// CO_TRY is for coroutines (g++ 12 fails on a co_return inside a statement
// expression): it declares or assigns `target` with the value,
// `CO_TRY(auto path, co_await checked_path(call));`. It is three
// statements: brace it as the body of an if or a loop. CO_TRY_OK only
// checks, `CO_TRY_OK(co_await save(path));`.
#define CO_TRY(target, ...) STAVEL_CO_TRY_(target, STAVEL_TRY_NAME_(__LINE__), __VA_ARGS__)
#define CO_TRY_OK(...) STAVEL_CO_TRY_OK_(STAVEL_TRY_NAME_(__LINE__), __VA_ARGS__)

#define STAVEL_TRY_JOIN_(a, b) a##b
#define STAVEL_TRY_NAME_(line) STAVEL_TRY_JOIN_(stavel_try_result_, line)
#define STAVEL_TRY_OK_(name, ...)                                    \
  do {                                                               \
    auto name = (__VA_ARGS__);                                       \
    if (!name) return ::stavel::base::fail(std::move(name).error()); \
  } while (false)
#define STAVEL_CO_TRY_(target, name, ...)                             \
  auto name = (__VA_ARGS__);                                          \
  if (!name) co_return ::stavel::base::fail(std::move(name).error()); \
  target = std::move(name).value()
#define STAVEL_CO_TRY_OK_(name, ...)                                    \
  do {                                                                  \
    auto name = (__VA_ARGS__);                                          \
    if (!name) co_return ::stavel::base::fail(std::move(name).error()); \
  } while (false)

// The project's vocabulary: every library names these without a prefix.
namespace stavel {
using base::fail;
using base::Failure;
using base::Result;
using base::Unit;
}  // namespace stavel
