#ifndef ROUTELARK_RESULT_H_
#define ROUTELARK_RESULT_H_

// Errors are values: an operation gives its result or one error text, which
// travels unchanged to the client, with a kind for the callers that tell
// failures apart. Shaped like std::expected so a later move to C++23 is
// mechanical.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace routelark {

/// What a caller may act on besides the text: most errors are only passed
/// on, but a caller may tell a missing thing from other failures.
enum class ErrorKind { kOther, kNotFound };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  /// The peer answered, with a status that refuses: it was reached.
  bool answered = false;

  bool isNotFound() const { return kind == ErrorKind::kNotFound; }
};

template <class T>
class Result;

namespace result_internal {
// Whether a Result<T> may be made from a U as its value.
template <class T, class U>
inline constexpr bool kMakesValue =
    std::is_constructible_v<T, U&&> &&
    !std::is_same_v<std::remove_cvref_t<U>, Error> &&
    !std::is_same_v<std::remove_cvref_t<U>, Result<T>>;
}  // namespace result_internal

template <class T>
class [[nodiscard]] Result {
 public:
  /// A value, or anything a T is made from (as std::expected takes it).
  template <class U = T,
            class = std::enable_if_t<result_internal::kMakesValue<T, U>>>
  // NOLINTNEXTLINE(google-explicit-constructor): implicit by design
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }
  /// The error's kind; only for a result that is not ok.
  ErrorKind errorKind() const { return std::get<1>(v_).kind; }
  /// Whether the error is the peer's answer rather than no answer.
  bool answered() const { return std::get<1>(v_).answered; }
  /// Moves the error out, to pass it on as any Result type's error.
  Error takeError() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;

inline Status okStatus() { return Status(std::monostate{}); }

}  // namespace routelark

#endif  // ROUTELARK_RESULT_H_
