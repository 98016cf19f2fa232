#ifndef ROUTELARK_JSON_H_
#define ROUTELARK_JSON_H_

// The JSON value tree used for every message and every configuration, with
// the reader and writer whose exact rules are part of the wire contract:
//  - objects keep one member per name, sorted by the names' UTF-8 bytes, so
//    writing is always in byte order (the last of repeated names wins);
//  - a number without fraction or exponent from -2^63 to 2^64-1 is held as
//    that integer and written back exactly (Caddy reads integer fields as
//    int64); -0 and every other number are doubles, written in the shortest
//    form that reads back the same: plain decimal for 1e-6 <= |x| < 1e21,
//    else d.ddde+N / d.ddde-N;
//  - strings escape " \ < > & U+2028 U+2029 and control bytes (\n \r \t \b
//    \f, others as \u00xx); invalid UTF-8 reads as U+FFFD per byte and is
//    written as \ufffd per byte; everything else, DEL (0x7F) included, is
//    written raw;
//  - nesting is limited to 10,000 levels; numbers beyond a double's range
//    are errors, numbers too small read as 0 or -0.
// Out of memory, a writer throws std::bad_alloc (and nothing else, from no
// destructor): writeCompact and appendIndentedAnswer leave `out` as it was,
// the other writers may have appended part of their text.
// A large text (a whole configuration) is checked whole when read, but each
// container is built from its bytes only when first looked at; untouched
// ones are written back by copying their bytes. Reading builds in place, so
// a tree and its copies are used from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace routelark::json {

class Value;
struct Member;
class MutableMembers;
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
/// Indented text indents two blanks a level up to this many levels; deeper
/// lines keep that indentation, so the text grows with the tree and not
/// with the square of its depth.
inline constexpr std::size_t kMaxIndentLevels = 64;

/// Texts from this size on are read with deferred containers: checked whole
/// at once, each container built from its bytes on first use, and written
/// back compact by copying its bytes while it is untouched and already in
/// the compact form.
inline constexpr std::size_t kDeferFromBytes = std::size_t{64} << 10;

namespace detail {
struct Source;
struct DeferredInternals;
}  // namespace detail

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
  Value(std::int64_t n);      // NOLINT
  Value(std::uint64_t n);     // NOLINT
  Value(std::string s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s);       // NOLINT
  Value(Array a);             // NOLINT
  Value(Object o);            // NOLINT: sorts, last wins

  static Value array();
  static Value object();

  Type type() const {
    std::size_t i = v_.index();
    if (i < kDeferred)
      return static_cast<Type>(i);
    return i == kDeferred ? deferredType() : Type::kNumber;
  }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kNumber; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  /// Lenient reads: the value of the expected kind, else its empty value.
  /// An integer beyond 2^53 reads as the nearest double.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  const Object& asObject() const;

  /// Mutable access; the caller checks the kind first. An object's members
  /// change only through set, erase and members(), which keep them sorted.
  std::string& str() { return std::get<std::string>(v_); }
  Array& arr() {
    build();
    return std::get<Array>(v_);
  }
  /// The members in order, each value editable, no key changeable; empty
  /// when this is no object.
  MutableMembers members();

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
  friend struct detail::DeferredInternals;
  // A container not built yet: its bytes in a checked source text.
  struct Deferred {
    std::shared_ptr<const detail::Source> source;
    std::uint32_t index;  // of the container in the source's table
  };
  static constexpr std::size_t kDeferred = 6;

  Type deferredType() const;
  // Builds a deferred container (one level; its containers stay deferred).
  void build() const {
    if (v_.index() == kDeferred)
      buildDeferred();
  }
  void buildDeferred() const;
  // A deferred container moved away leaves an empty one of its kind, as
  // built ones do: `movedFrom` becomes that empty one.
  void leaveEmptyContainer(Value& movedFrom) const;

  // Mutable so that reading builds deferred containers in place. Integers
  // come after the deferred state, so the first six follow Type; an integer
  // fits int64 unless it is above INT64_MAX.
  mutable std::variant<std::monostate, bool, double, std::string, Array, Object,
                       Deferred, std::int64_t, std::uint64_t>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

/// One member seen through MutableMembers: the value may change, the key not.
struct MemberRef {
  const std::string& key;
  Value& value;
};

/// An object's members for editing their values in place, in key order.
class MutableMembers {
 public:
  class iterator {
   public:
    explicit iterator(Member* m) : m_(m) {}
    MemberRef operator*() const { return MemberRef{m_->key, m_->value}; }
    iterator& operator++() {
      ++m_;
      return *this;
    }
    bool operator==(const iterator& o) const { return m_ == o.m_; }

   private:
    Member* m_;
  };
  MutableMembers(Member* first, Member* last) : first_(first), last_(last) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(last_); }
  std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }

 private:
  Member* first_;
  Member* last_;
};

inline void Value::leaveEmptyContainer(Value& movedFrom) const {
  if (v_.index() != kDeferred)
    return;
  if (deferredType() == Type::kObject) {
    movedFrom.v_.emplace<Object>();
  } else {
    movedFrom.v_.emplace<Array>();
  }
}

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(double n) : v_(n) {}
inline Value::Value(int n) : v_(std::int64_t{n}) {}
inline Value::Value(std::int64_t n) : v_(n) {}
inline Value::Value(std::uint64_t n) {
  if (n <=
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(n);
  } else {
    v_ = n;
  }
}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) {
  leaveEmptyContainer(other);
}
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    v_ = std::move(other.v_);
    leaveEmptyContainer(other);
  }
  return *this;
}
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
/// The same, keeping `text` as the source of deferred containers.
Result<Value> parseFirstObject(std::string&& text);

/// False only when `v` is a container not built yet none of whose strings,
/// member names included, equals `s` (with `foldCase`, in any ASCII letter
/// case): a look at its bytes that spares building it. True whenever the
/// bytes alone cannot tell.
bool mayHoldString(const Value& v, std::string_view s, bool foldCase = false);

/// A container not built yet, looked at straight from its checked bytes:
/// one level at a time, building nothing and allocating nothing. For
/// callers that would otherwise build many containers only to find that
/// they can pass over them.
class UnbuiltView {
 public:
  /// One element or member. A nested container is a view of its own; a
  /// scalar is its bytes (a string's without the quotes).
  struct Item;

  UnbuiltView() = default;
  /// The view of `v`; empty when `v` is no container not built yet.
  explicit UnbuiltView(const Value& v);

  explicit operator bool() const { return source_ != nullptr; }
  bool isObject() const { return object_; }
  /// Steps to the next element or member; false at the end.
  bool next(Item& item);

 private:
  UnbuiltView(const detail::Source* source, std::uint32_t index);

  const detail::Source* source_ = nullptr;
  std::uint32_t at_ = 0;     // the next byte to read
  std::uint32_t end_ = 0;    // the closing bracket
  std::uint32_t child_ = 0;  // the next nested container's index
  bool object_ = false;
};

struct UnbuiltView::Item {
  std::string_view name;    // members only
  std::string_view scalar;  // empty for a container
  bool isString = false;
  /// The name, or the string, holds an escape: its bytes are not what it
  /// reads as.
  bool nameEscaped = false;
  bool escaped = false;
  UnbuiltView container;  // set for a nested container
};

/// Appends the compact encoding of `v` to `out`.
void writeCompact(const Value& v, std::string& out);
std::string toCompact(const Value& v);
/// Indented by two blanks per level (up to kMaxIndentLevels), no prefix, no
/// final line feed.
std::string toIndented(const Value& v);
/// Appends a string literal (quotes included) to `out`.
void writeString(std::string_view s, std::string& out);
/// Appends what writeString would put between the quotes.
void writeStringContent(std::string_view s, std::string& out);

/// Appends the indented text of the first value of an admin answer read as
/// an object (toIndented of parseFirstObject), escaped as the inside of a
/// string literal: the text of a reply showing the answer. Reads `answer`
/// once and builds no tree. False, with `out` as it was, when this road
/// cannot give those bytes: a repeated or out-of-order member name, or an
/// answer that does not read; parse and toIndented then give the text, or
/// the error.
bool appendIndentedAnswer(std::string_view answer, std::string& out);
/// Where a streamed text goes, one piece at a time.
class TextSink {
 public:
  /// Takes the next piece; false when it could not be written whole.
  virtual bool write(std::string_view piece) = 0;

 protected:
  ~TextSink() = default;
};

/// A caller's buffer for streaming: its first `used` of `size` bytes hold
/// text not handed on yet.
struct PieceBuffer {
  char* data;
  std::size_t size;  // at least kMinPieceBytes
  std::size_t used;
};
inline constexpr std::size_t kMinPieceBytes = std::size_t{64} << 10;

enum class Streamed { kWhole, kDeclined, kSinkFailed };

/// appendIndentedAnswer's text streamed: after the buffer's own bytes, it
/// goes to `sink` a full buffer at a time, and what the end leaves stays in
/// the buffer for the caller to finish (kWhole). Before the first piece
/// leaves, one read of the whole answer makes sure this road gives its
/// bytes; where it cannot (see appendIndentedAnswer) the answer is
/// kDeclined, with nothing written and the buffer as it was. kSinkFailed:
/// a piece could not be written, or the text could not be finished after
/// pieces had gone (out of memory); nothing more was written. Out of memory
/// before any piece left, it throws std::bad_alloc, the buffer as it was.
Streamed streamIndentedAnswer(std::string_view answer, PieceBuffer& buffer,
                              TextSink& sink);
/// Appends the number form of `d` (finite) to `out`.
void writeNumber(double d, std::string& out);

// Extra functions (for testing)

/// parse (whole) or parseFirst with deferred containers whatever the size
/// (the road large texts take).
Result<Value> parseDeferred(std::string_view text, bool whole);
/// parse (whole) or parseFirst building every container at once whatever
/// the size (the road small texts take).
Result<Value> parseDirect(std::string_view text, bool whole);

}  // namespace routelark::json

#endif  // ROUTELARK_JSON_H_
