// The JSON reader: one lexer and grammar (Reader::read) that reports what it
// reads to a handler, and the three handlers the module reads with: the tree
// builder, the span recorder of deferred texts and the indenting streamer of
// shown answers. A handler returning false stops the read.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "ascii.h"
#include "json.h"
#include "json_internal.h"

namespace routelark::json {

namespace {

using detail::StagedAppender;

void appendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An integer as read: its magnitude and sign.
struct IntegerLiteral {
  std::uint64_t magnitude = 0;
  bool negative = false;

  Value value() const {
    if (!negative)
      return Value(magnitude);
    if (magnitude == 0)
      return Value(-0.0);
    // Modulo 2^64, which -2^63 needs.
    return Value(static_cast<std::int64_t>(0 - magnitude));
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the first JSON value of a text, telling a handler what it meets:
//   startObject(at) / startArray(at)        at the opening byte's offset
//   key(name, raw)                          a member name
//   string(s, raw)                          raw: `s` is the token's own bytes,
//                                           each written as itself; else
//                                           the decoded text
//   integer(n, text)                        an integer that an int64 or a
//                                           uint64 holds, or -0: written
//                                           back as its text
//   number(d), boolean(b), null()
//   endObject(count, end) / endArray(...)   end: the offset after the closer
//   space()                                 blanks inside a container
// Each returns true to go on (space returns nothing). A handler with
// kSkipsContainers also has skipContainer(at): an offset past the container
// opening there, which the read then takes as read, or 0 to read it.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // False on a syntax error (error() says which and where) or when the
  // handler stops the read (error() is empty).
  template <class Handler>
  bool read(Handler& h) {
    skipSpace();
    std::size_t depth = 0;
    for (;;) {
      // A value is expected here.
      space(h);
      if (p_ == end_)
        return fail("json: unexpected end of input");
      char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + 1 > static_cast<std::size_t>(kMaxDepth))
          return fail("json: nesting deeper than 10000");
        bool skipped = false;
        if constexpr (Handler::kSkipsContainers) {
          if (std::size_t to = h.skipContainer(offset()); to != 0) {
            p_ = begin_ + to;
            skipped = true;
          }
        }
        if (!skipped) {
          bool isObject = c == '{';
          if (!(isObject ? h.startObject(offset()) : h.startArray(offset())))
            return false;
          ++p_;
          space(h);
          if (p_ != end_ && *p_ == (isObject ? '}' : ']')) {
            ++p_;
            if (!(isObject ? h.endObject(0, offset())
                           : h.endArray(0, offset())))
              return false;
          } else {
            if (depth == frames_.size())
              frames_.emplace_back();
            frames_[depth++] = Frame{isObject, 0};
            if (isObject && !memberName(h))
              return false;
            continue;
          }
        }
      } else if (!scalar(h)) {
        return false;
      }
      // After a value: a comma goes on, closers end their containers.
      for (;;) {
        if (depth == 0)
          return true;
        Frame& top = frames_[depth - 1];
        ++top.count;
        space(h);
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          if (top.isObject && !memberName(h))
            return false;
          break;
        }
        if (p_ == end_ || *p_ != (top.isObject ? '}' : ']')) {
          return failChar(top.isObject ? "after object key:value pair"
                                       : "after array element");
        }
        ++p_;
        --depth;
        if (!(top.isObject ? h.endObject(top.count, offset())
                           : h.endArray(top.count, offset())))
          return false;
      }
    }
  }

  // After read: whether only white space follows the value; if not, the
  // error says so.
  bool atEnd() {
    skipSpace();
    if (p_ == end_)
      return true;
    return fail("json: unexpected data after the value");
  }

  const std::string& error() const { return error_; }
  void seek(std::size_t at) { p_ = begin_ + at; }

 private:
  struct Frame {
    bool isObject;
    std::uint32_t count;
  };

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool fail(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_ += " at offset ";
      error_ += std::to_string(p_ - begin_);
    }
    return false;
  }
  bool failChar(const char* what) {
    if (p_ == end_)
      return fail("json: unexpected end of input");
    std::string msg = "json: invalid character ";
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x7F) {
      msg += '\'';
      msg += static_cast<char>(c);
      msg += '\'';
    } else {
      msg += "0x";
      appendHexByte(msg, c);
    }
    msg += ' ';
    msg += what;
    return fail(msg);
  }

  void skipSpace() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ')
      return;
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  // Caddy's answers are compact: most calls find no blank at all.
  template <class Handler>
  void space(Handler& h) {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ')
      return;
    const char* before = p_;
    skipSpace();
    if (p_ != before)
      h.space();
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n ||
        std::memcmp(p_, word, n) != 0) {
      // Point at the first byte that differs.
      while (p_ != end_ && *word && *p_ == *word) ++p_, ++word;
      return failChar("in literal");
    }
    p_ += n;
    return true;
  }

  // After '{' or ',' in an object: the member name and its colon.
  template <class Handler>
  bool memberName(Handler& h) {
    space(h);
    if (p_ == end_ || *p_ != '"')
      return failChar("looking for beginning of object key string");
    std::string_view s;
    bool raw = false;
    if (!string(s, raw) || !h.key(s, raw))
      return false;
    space(h);
    if (p_ == end_ || *p_ != ':')
      return failChar("after object key");
    ++p_;
    return true;
  }

  template <class Handler>
  bool scalar(Handler& h) {
    switch (*p_) {
      case '"': {
        std::string_view s;
        bool raw = false;
        return string(s, raw) && h.string(s, raw);
      }
      case 't':
        return literal("true", 4) && h.boolean(true);
      case 'f':
        return literal("false", 5) && h.boolean(false);
      case 'n':
        return literal("null", 4) && h.null();
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9'))
          return failChar("looking for beginning of value");
        const char* start = p_;
        IntegerLiteral n;
        if (integerLiteral(n))
          return h.integer(
              n, std::string_view(start, static_cast<std::size_t>(p_ - start)));
        double d = 0;
        return number(d) && h.number(d);
      }
    }
  }

  // p_ at a number: true, past it, when it is an integer without fraction
  // or exponent that an int64 or a uint64 holds (or -0), whose text is then
  // exactly how it is written back.
  bool integerLiteral(IntegerLiteral& n) {
    bool negative = *p_ == '-';
    const char* q = p_ + (negative ? 1 : 0);
    const char* digits = q;
    std::uint64_t v = 0;
    // Nineteen digits always fit; a twentieth may not.
    while (q != end_ && *q >= '0' && *q <= '9' && q - digits < 19)
      v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    if (q != end_ && *q >= '0' && *q <= '9' && q - digits == 19) {
      if (__builtin_mul_overflow(v, 10, &v) ||
          __builtin_add_overflow(v, static_cast<unsigned>(*q - '0'), &v))
        return false;
      ++q;
    }
    std::size_t count = static_cast<std::size_t>(q - digits);
    bool more = q != end_ && (*q == '.' || *q == 'e' || *q == 'E' ||
                              (*q >= '0' && *q <= '9'));
    if (count == 0 || more || (*digits == '0' && count > 1) ||
        (negative && v > std::uint64_t{1} << 63))
      return false;
    p_ = q;
    n = IntegerLiteral{v, negative};
    return true;
  }

  // p_ at a string token's opening quote. Its own bytes when each is written
  // as itself (`raw`), else its decoded text, which stays valid until the
  // next string is read.
  bool string(std::string_view& s, bool& raw) {
    const char* q = detail::skipWrittenAsItself(p_ + 1, end_);
    if (q != end_ && *q == '"') {
      s = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
      p_ = q + 1;
      raw = true;
      return true;
    }
    raw = false;
    // The bytes before q read as themselves and hold no error.
    decoded_.assign(p_ + 1, q);
    p_ = q;
    if (!decode(decoded_))
      return false;
    s = decoded_;
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) {
      while (p_ != end_ && hexDigitValue(*p_) >= 0) ++p_;
      return failChar("in \\u hexadecimal character escape");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigitValue(*p_);
      if (d < 0)
        return failChar("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // p_ inside a string token: decodes the rest of it, past its closing
  // quote, onto `out`.
  bool decode(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && detail::readsAsItself(*p_)) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_)
        return fail("json: unexpected end of input in string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20)
        return failChar("in string literal");
      if (c >= 0x80) {
        std::size_t n =
            detail::utf8Length(reinterpret_cast<const unsigned char*>(p_),
                               reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          out.append(detail::kReplacement, 3);
          ++p_;
        } else {
          out.append(p_, n);
          p_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ == end_)
        return fail("json: unexpected end of input in string");
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp))
            return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs only with a \u low surrogate right after
            // it; otherwise it is U+FFFD and what follows is read on its own.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              std::uint32_t lo = 0;
              if (!hex4(lo))
                return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendUtf8(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00),
                           out);
                break;
              }
              p_ = save;
            }
            out.append(detail::kReplacement, 3);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.append(detail::kReplacement, 3);
          } else {
            appendUtf8(cp, out);
          }
          break;
        }
        default:
          --p_;
          return failChar("in string escape code");
      }
    }
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  bool number(double& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (!digit())
      return failChar("in numeric literal");
    // Decimal position of the first significant digit, to tell overflow
    // from underflow when the value does not fit a double.
    long long firstSig = 0;
    bool seenSig = false;
    long long intDigits = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) {
        if (!seenSig && *p_ != '0') {
          seenSig = true;
          firstSig = intDigits;
        }
        ++intDigits;
        ++p_;
      }
    }
    long long magnitude = 0;
    if (seenSig)
      magnitude = intDigits - firstSig;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit())
        return failChar("after decimal point in numeric literal");
      long long frac = 0;
      while (digit()) {
        ++frac;
        if (!seenSig && *p_ != '0') {
          seenSig = true;
          magnitude = -(frac - 1);
        }
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool expNeg = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        expNeg = *p_ == '-';
        ++p_;
      }
      if (!digit())
        return failChar("in exponent of numeric literal");
      long long exp = 0;
      while (digit()) {
        if (exp < 1000000000)
          exp = exp * 10 + (*p_ - '0');
        ++p_;
      }
      magnitude += expNeg ? -exp : exp;
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!seenSig || magnitude < 0) {
        d = negative ? -0.0 : 0.0;
      } else {
        const char* save = p_;
        p_ = start;
        return fail("json: number " + std::string(start, save) +
                    " is beyond the range of a double");
      }
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail("json: invalid number");
    }
    if (std::isinf(d)) {
      p_ = start;
      return fail("json: number beyond the range of a double");
    }
    out = d;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  std::string decoded_;
  std::vector<Frame> frames_;
};

// Handlers ----------------------------------------------------------------

// Builds the tree. Containers being read share two scratch stacks, so each
// gets exactly one allocation, of its final size. Given a source, it builds
// one level of a deferred container: the containers inside stay deferred.
class TreeBuilder {
 public:
  static constexpr bool kSkipsContainers = true;

  TreeBuilder() = default;
  TreeBuilder(const std::shared_ptr<const detail::Source>& source,
              std::uint32_t index)
      : source_(&source), child_(index + 1) {}

  Value& root() { return root_; }

  bool startObject(std::size_t) { return open(true); }
  bool startArray(std::size_t) { return open(false); }
  bool endObject(std::size_t, std::size_t) {
    Value v(takeFrom(members_, open_.back().start));
    open_.pop_back();
    return add(std::move(v));
  }
  bool endArray(std::size_t, std::size_t) {
    Value v(takeFrom(elems_, open_.back().start));
    open_.pop_back();
    return add(std::move(v));
  }
  bool key(std::string_view s, bool) {
    members_.emplace_back().key.assign(s);
    return true;
  }
  bool string(std::string_view s, bool) { return add(Value(std::string(s))); }
  bool integer(IntegerLiteral n, std::string_view) { return add(n.value()); }
  bool number(double d) { return add(Value(d)); }
  bool boolean(bool b) { return add(Value(b)); }
  bool null() { return add(Value()); }
  void space() {}

  // Inside the level being built, a container stays deferred.
  std::size_t skipContainer(std::size_t) {
    if (source_ == nullptr || open_.empty())
      return 0;
    const std::vector<detail::Span>& spans = (*source_)->spans;
    std::uint32_t index = child_;
    child_ = spans[index].next;
    add(detail::DeferredInternals::make(*source_, index));
    return spans[index].end;
  }

 private:
  struct Open {
    bool isObject;
    std::size_t start;
  };

  bool open(bool isObject) {
    if (source_ != nullptr && open_.empty()) {
      // The level's size is known: its elements go straight to their place.
      std::size_t count = (*source_)->spans[child_ - 1].count;
      if (isObject) {
        members_.reserve(count);
      } else {
        elems_.reserve(count);
      }
    }
    open_.push_back(Open{isObject, isObject ? members_.size() : elems_.size()});
    return true;
  }

  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().isObject) {
      members_.back().value = std::move(v);
    } else {
      elems_.push_back(std::move(v));
    }
    return true;
  }

  template <class T>
  static std::vector<T> takeFrom(std::vector<T>& scratch, std::size_t start) {
    if (start == 0 && scratch.size() == scratch.capacity()) {
      std::vector<T> whole = std::move(scratch);
      scratch.clear();
      return whole;
    }
    auto first = scratch.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<T> out(std::make_move_iterator(first),
                       std::make_move_iterator(scratch.end()));
    scratch.erase(first, scratch.end());
    return out;
  }

  const std::shared_ptr<const detail::Source>* source_ = nullptr;
  std::uint32_t child_ = 0;
  Value root_;
  std::vector<Open> open_;
  Array elems_;
  Object members_;
};

// The last member name of an open object: a view of the text, or a copy of
// a name that needed decoding.
struct LastName {
  std::string_view raw;
  std::string decoded;
  bool isDecoded = false;

  void set(std::string_view s, bool isRaw) {
    isDecoded = !isRaw;
    if (isRaw) {
      raw = s;
    } else {
      decoded.assign(s);
    }
  }
  // Computed on use: the levels move when their stack grows.
  std::string_view name() const {
    return isDecoded ? std::string_view(decoded) : raw;
  }
};

// Notes every container's bytes in the source's table, and whether they are
// already what writing it compact gives.
class SpanRecorder {
 public:
  static constexpr bool kSkipsContainers = false;

  explicit SpanRecorder(std::vector<detail::Span>& spans) : spans_(spans) {}

  bool startObject(std::size_t at) { return open(at); }
  bool startArray(std::size_t at) { return open(at); }
  bool endObject(std::size_t count, std::size_t end) {
    return close(count, end);
  }
  bool endArray(std::size_t count, std::size_t end) {
    return close(count, end);
  }
  bool key(std::string_view s, bool raw) {
    Level& top = levels_[depth_ - 1];
    // Out of order or repeated: building sorts or keeps the last.
    if (top.named && !detail::nameBefore(top.last.name(), s))
      top.sorted = false;
    if (!raw || !top.sorted)
      top.compact = false;
    top.named = true;
    top.last.set(s, raw);
    return true;
  }
  bool string(std::string_view, bool raw) {
    if (!raw)
      space();
    return true;
  }
  bool integer(IntegerLiteral, std::string_view) { return true; }
  bool number(double) {
    space();
    return true;
  }
  bool boolean(bool) { return true; }
  bool null() { return true; }
  // Blanks or a value written anew: the container is not compact.
  void space() {
    if (depth_ > 0)
      levels_[depth_ - 1].compact = false;
  }

 private:
  struct Level {
    std::uint32_t span;
    bool compact;
    bool sorted;
    bool named;
    LastName last;
  };

  bool open(std::size_t at) {
    if (depth_ == levels_.size())
      levels_.emplace_back();
    Level& l = levels_[depth_++];
    l.span = static_cast<std::uint32_t>(spans_.size());
    l.compact = true;
    l.sorted = true;
    l.named = false;
    spans_.push_back(
        detail::Span{static_cast<std::uint32_t>(at), 0, 0, 1, 0, 1});
    return true;
  }

  bool close(std::size_t count, std::size_t end) {
    Level& l = levels_[--depth_];
    detail::Span& sp = spans_[l.span];
    sp.end = static_cast<std::uint32_t>(end);
    sp.next = static_cast<std::uint32_t>(spans_.size()) & 0x7FFFFFFFu;
    sp.compact = l.compact;
    sp.count = static_cast<std::uint32_t>(count) & 0x7FFFFFFFu;
    sp.sorted = l.sorted;
    if (!l.compact)
      space();
    return true;
  }

  std::vector<detail::Span>& spans_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
};

// Writes the indented text of an answer read as an object, escaped for a
// string literal, while reading it. It stops where the tree road must
// decide (see appendIndentedAnswer): a first value neither an object nor
// null, or a name not strictly after the one before it.
class IndentStreamer {
 public:
  static constexpr bool kSkipsContainers = false;

  explicit IndentStreamer(StagedAppender& out) : out_(out) {}

  bool startObject(std::size_t) {
    if (!before())
      return false;
    out_.put('{');
    return open(true);
  }
  bool startArray(std::size_t) {
    if (depth_ == 0 || !before())
      return false;
    out_.put('[');
    return open(false);
  }
  bool endObject(std::size_t count, std::size_t) { return close(count, '}'); }
  bool endArray(std::size_t count, std::size_t) { return close(count, ']'); }
  bool key(std::string_view s, bool raw) {
    Level& top = levels_[depth_ - 1];
    if (top.count > 0) {
      if (!detail::nameBefore(top.last.name(), s))
        return false;
      out_.put(',');
    }
    top.last.set(s, raw);
    newline(depth_);
    putString(s, raw);
    out_.put(": ", 2);
    return true;
  }
  bool string(std::string_view s, bool raw) {
    if (depth_ == 0 || !before())
      return false;
    putString(s, raw);
    return true;
  }
  bool integer(IntegerLiteral, std::string_view text) {
    if (depth_ == 0 || !before())
      return false;
    out_.put(text);
    return true;
  }
  bool number(double d) {
    if (depth_ == 0 || !before())
      return false;
    once_.clear();
    writeNumber(d, once_);
    out_.put(once_);
    return true;
  }
  bool boolean(bool b) {
    if (depth_ == 0 || !before())
      return false;
    if (b) {
      out_.put("true", 4);
    } else {
      out_.put("false", 5);
    }
    return true;
  }
  bool null() {
    if (!before())
      return false;
    out_.put("null", 4);
    return true;
  }
  void space() {}

 private:
  struct Level {
    bool isObject;
    std::size_t count;
    LastName last;
  };

  // Before a value: in an array, its comma and fresh line; a member's value
  // follows its name. Counts the value.
  bool before() {
    if (depth_ == 0)
      return true;
    Level& top = levels_[depth_ - 1];
    if (!top.isObject) {
      if (top.count > 0)
        out_.put(',');
      newline(depth_);
    }
    ++top.count;
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == levels_.size())
      levels_.emplace_back();
    Level& l = levels_[depth_++];
    l.isObject = isObject;
    l.count = 0;
    return true;
  }

  bool close(std::size_t count, char closer) {
    --depth_;
    if (count > 0)
      newline(depth_);
    out_.put(closer);
    return true;
  }

  // A line feed as written inside a string literal, then the indentation.
  void newline(std::size_t depth) {
    // Blanks go eight at a time; the few extra are overwritten next.
    std::size_t n = std::min<std::size_t>(depth, kMaxIndentLevels) * 2;
    char* d = out_.room(2 + n + 8);
    d[0] = '\\';
    d[1] = 'n';
    for (std::size_t i = 0; i < n; i += 8)
      std::memcpy(d + 2 + i, "        ", 8);
    out_.advance(d + 2 + n);
  }

  // A string as indented text shows it, escaped once more for the reply.
  void putString(std::string_view s, bool raw) {
    if (raw) {
      if (s.size() + 4 <= StagedAppender::kSize) {
        char* d = out_.room(s.size() + 4);
        d[0] = '\\';
        d[1] = '"';
        std::memcpy(d + 2, s.data(), s.size());
        d += 2 + s.size();
        d[0] = '\\';
        d[1] = '"';
        out_.advance(d + 2);
        return;
      }
      out_.put("\\\"", 2);
      out_.put(s);
      out_.put("\\\"", 2);
      return;
    }
    once_.clear();
    writeString(s, once_);
    twice_.clear();
    writeStringContent(once_, twice_);
    out_.put(twice_);
  }

  StagedAppender& out_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::string once_, twice_;
};

// Reads an answer as IndentStreamer does and writes nothing: whether the
// streamer gives the tree road's bytes for the whole of it.
class OrderChecker {
 public:
  static constexpr bool kSkipsContainers = false;

  bool startObject(std::size_t) { return open(); }
  bool startArray(std::size_t) { return depth_ != 0 && open(); }
  bool endObject(std::size_t, std::size_t) { return close(); }
  bool endArray(std::size_t, std::size_t) { return close(); }
  bool key(std::string_view s, bool raw) {
    Level& top = levels_[depth_ - 1];
    if (top.named && !detail::nameBefore(top.last.name(), s))
      return false;
    top.named = true;
    top.last.set(s, raw);
    return true;
  }
  bool string(std::string_view, bool) { return depth_ != 0; }
  bool integer(IntegerLiteral, std::string_view) { return depth_ != 0; }
  bool number(double) { return depth_ != 0; }
  bool boolean(bool) { return depth_ != 0; }
  bool null() { return true; }
  void space() {}

 private:
  struct Level {
    bool named;
    LastName last;
  };

  bool open() {
    if (depth_ == levels_.size())
      levels_.emplace_back();
    levels_[depth_++].named = false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::vector<Level> levels_;
  std::size_t depth_ = 0;
};

// Stops a streamed answer from inside its drain.
struct StopStreaming {};

// Hands the streamer's full buffers to the sink, once the whole answer has
// been read through OrderChecker: a piece that has left cannot be taken back.
class CheckedDrain final : public detail::PieceDrain {
 public:
  CheckedDrain(std::string_view answer, TextSink& sink)
      : answer_(answer), sink_(sink) {}

  void take(const char* p, std::size_t n) override {
    if (!checked_) {
      checked_ = true;
      Reader reader(answer_);
      OrderChecker checker;
      if (!reader.read(checker)) {
        outcome_ = Streamed::kDeclined;
        throw StopStreaming{};
      }
    }
    sent_ = true;
    if (!sink_.write(std::string_view(p, n))) {
      outcome_ = Streamed::kSinkFailed;
      throw StopStreaming{};
    }
  }

  Streamed outcome() const { return outcome_; }
  bool sent() const { return sent_; }

 private:
  std::string_view answer_;
  TextSink& sink_;
  bool checked_ = false;
  bool sent_ = false;
  Streamed outcome_ = Streamed::kWhole;
};

Result<Value> readTree(std::string_view text, bool whole) {
  Reader reader(text);
  TreeBuilder tree;
  if (!reader.read(tree) || (whole && !reader.atEnd()))
    return Error{reader.error()};
  return std::move(tree.root());
}

// Checks the first value as readTree reads it (same errors), noting every
// container's bytes in the source's table.
Result<Value> readDeferred(std::string text, bool whole) {
  auto source = std::make_shared<detail::Source>();
  source->text = std::move(text);
  source->spans.reserve(source->text.size() / 8 + 4);
  Reader reader(source->text);
  SpanRecorder spans(source->spans);
  if (!reader.read(spans) || (whole && !reader.atEnd()))
    return Error{reader.error()};
  if (source->spans.empty())  // a scalar: nothing to defer
    return readTree(source->text, whole);
  return detail::DeferredInternals::make(source, 0);
}

// Offsets in the source table are 32 bits.
bool defer(std::size_t size) {
  return size >= kDeferFromBytes && size < (std::size_t{1} << 31);
}

Result<Value> asObjectAnswer(Result<Value> v) {
  if (!v.ok())
    return v;
  if (!v->isObject() && !v->isNull()) {
    return Error{"json: cannot read a non-object value as an object"};
  }
  return v;
}

}  // namespace

namespace detail {

void buildLevel(const std::shared_ptr<const Source>& source,
                std::uint32_t index, const Value& v) {
  Reader reader(source->text);
  reader.seek(source->spans[index].begin);
  TreeBuilder tree(source, index);
  // The text was checked whole when it was read.
  (void)reader.read(tree);
  DeferredInternals::replace(v, std::move(tree.root()));
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  if (defer(text.size()))
    return readDeferred(std::string(text), true);
  return readTree(text, true);
}

Result<Value> parseFirst(std::string_view text) {
  if (defer(text.size()))
    return readDeferred(std::string(text), false);
  return readTree(text, false);
}

Result<Value> parseDeferred(std::string_view text, bool whole) {
  return readDeferred(std::string(text), whole);
}

Result<Value> parseDirect(std::string_view text, bool whole) {
  return readTree(text, whole);
}

Result<Value> parseFirstObject(std::string&& text) {
  if (defer(text.size()))
    return asObjectAnswer(readDeferred(std::move(text), false));
  return asObjectAnswer(readTree(text, false));
}

Result<Value> parseFirstObject(std::string_view text) {
  return asObjectAnswer(parseFirst(text));
}

Result<Value> parseMessageLine(std::string_view line) {
  Result<Value> v = parse(line);
  if (!v.ok())
    return v;
  if (!v->isObject() && !v->isNull()) {
    return Error{"json: a message must be an object"};
  }
  return v;
}

bool appendIndentedAnswer(std::string_view answer, std::string& out) {
  std::size_t mark = out.size();
  try {
    StagedAppender staged(out);
    Reader reader(answer);
    IndentStreamer streamer(staged);
    if (reader.read(streamer)) {
      staged.finish();
      return true;
    }
  } catch (const std::bad_alloc&) {
    out.resize(mark);
    throw;
  }
  out.resize(mark);
  return false;
}

Streamed streamIndentedAnswer(std::string_view answer, PieceBuffer& buffer,
                              TextSink& sink) {
  CheckedDrain drain(answer, sink);
  StagedAppender out(buffer.data, buffer.size, buffer.used, drain);
  try {
    Reader reader(answer);
    IndentStreamer streamer(out);
    if (reader.read(streamer)) {
      buffer.used = out.held();
      return Streamed::kWhole;
    }
  } catch (const StopStreaming&) {
    if (drain.outcome() == Streamed::kSinkFailed)
      return Streamed::kSinkFailed;
  } catch (const std::bad_alloc&) {
    // A line begun cannot become another reply.
    if (drain.sent())
      return Streamed::kSinkFailed;
    throw;
  }
  // The check keeps a declined answer from sending anything; should the
  // streamer still stop after a piece left, the line cannot be finished.
  return drain.sent() ? Streamed::kSinkFailed : Streamed::kDeclined;
}

}  // namespace routelark::json
