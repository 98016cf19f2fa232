#ifndef ROUTELARK_RESULT_H_
#define ROUTELARK_RESULT_H_

// Errors are values: an operation gives its result or one error text, which
// travels unchanged to the client. Shaped like std::expected so a later move
// to C++23 is mechanical.

#include <string>
#include <utility>
#include <variant>

namespace routelark {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;

inline Status okStatus() { return Status(std::monostate{}); }

}  // namespace routelark

#endif  // ROUTELARK_RESULT_H_
