#ifndef ROUTELARK_JSON_H_
#define ROUTELARK_JSON_H_

// The JSON value tree used for every message and every configuration, with
// the reader and writer whose exact rules are part of the wire contract:
//  - objects keep one member per name, sorted by the names' UTF-8 bytes, so
//    writing is always in byte order (the last of repeated names wins);
//  - numbers are doubles, written in the shortest form that reads back the
//    same: plain decimal for 1e-6 <= |x| < 1e21, else d.ddde+N / d.ddde-N;
//  - strings escape " \ < > & U+2028 U+2029 and control bytes (\n \r \t \b
//    \f, others as \u00xx); invalid UTF-8 reads as U+FFFD per byte and is
//    written as \ufffd per byte; everything else is written raw;
//  - nesting is limited to 10,000 levels; numbers beyond a double's range
//    are errors, numbers too small read as 0 or -0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace routelark::json {

class Value;
struct Member;
using Array = std::vector<Value>;
/// Members sorted by key (byte order), keys unique.
using Object = std::vector<Member>;

enum class Type : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject
};

inline constexpr int kMaxDepth = 10000;

class Value {
 public:
  // Constructors are defined below, once Member is complete (the variant
  // needs it).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  Value(std::nullptr_t);      // NOLINT: implicit by design
  Value(bool b);              // NOLINT
  Value(double n);            // NOLINT
  Value(int n);               // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  Value(Array a);             // NOLINT
  Value(Object o);            // NOLINT: sorts, last wins

  static Value array();
  static Value object();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  /// Lenient reads: the value of the expected kind, else its empty value.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Object& asObject() const;

  /// Mutable access; the caller checks the kind first.
  std::string& str() { return std::get<std::string>(v_); }
  Array& arr() { return std::get<Array>(v_); }
  Object& obj() { return std::get<Object>(v_); }

  /// Object member by name, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// Object member by name, or a null value.
  const Value& operator[](std::string_view key) const;
  /// Sets a member, keeping the order; this must be an object.
  Value& set(std::string_view key, Value value);
  /// Removes a member; false when there was none.
  bool erase(std::string_view key);

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double n) : v_(n) {}
inline Value::Value(int n) : v_(static_cast<double>(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

/// Reads exactly one JSON value with only white space around it.
Result<Value> parse(std::string_view text);
/// Reads the first JSON value of `text`; what follows it is not looked at.
Result<Value> parseFirst(std::string_view text);
/// Reads a message line: exactly one value, which must be an object or null.
Result<Value> parseMessageLine(std::string_view line);
/// Reads the first value of an admin answer as an object; null stays null.
Result<Value> parseFirstObject(std::string_view text);

/// Appends the compact encoding of `v` to `out`.
void writeCompact(const Value& v, std::string& out);
std::string toCompact(const Value& v);
/// Indented by two blanks per level, no prefix, no final line feed.
std::string toIndented(const Value& v);
/// Appends a string literal (quotes included) to `out`.
void writeString(std::string_view s, std::string& out);
/// Appends the number form of `d` (finite) to `out`.
void writeNumber(double d, std::string& out);

}  // namespace routelark::json

#endif  // ROUTELARK_JSON_H_
