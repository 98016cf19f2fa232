#include "json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace routelark::json {

namespace {

const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

bool keyLess(const Member& a, const Member& b) { return a.key < b.key; }

// Sorts members by name and keeps only the last of each repeated name.
void normalize(Object& o) {
  // Caddy writes its members sorted already: check before sorting.
  bool strictlySorted = true;
  for (std::size_t i = 1; i < o.size() && strictlySorted; ++i) {
    strictlySorted = o[i - 1].key < o[i].key;
  }
  if (strictlySorted)
    return;
  if (o.size() <= 16) {
    // Stable insertion sort: no temporary buffer for the usual small object.
    for (std::size_t i = 1; i < o.size(); ++i) {
      for (std::size_t j = i; j > 0 && o[j].key < o[j - 1].key; --j) {
        std::swap(o[j], o[j - 1]);
      }
    }
  } else {
    std::stable_sort(o.begin(), o.end(), keyLess);
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < o.size(); ++r) {
    if (w > 0 && o[w - 1].key == o[r].key) {
      o[w - 1].value = std::move(o[r].value);
    } else {
      if (w != r)
        o[w] = std::move(o[r]);
      ++w;
    }
  }
  o.resize(w);
}

Object::const_iterator lowerBound(const Object& o, std::string_view key) {
  return std::lower_bound(
      o.begin(), o.end(), key,
      [](const Member& m, std::string_view k) { return m.key < k; });
}

// Length of the complete, shortest-form UTF-8 sequence of a Unicode scalar
// value starting at p, or 0 when the byte there begins none.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80)
    return 1;
  if (c >= 0xC2 && c <= 0xDF)
    return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4
                                                                         : 0;
  }
  return 0;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// a < b in byte order; sibling names mostly differ in their first byte.
inline bool nameBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Bytes that stand for themselves in a string token and stay themselves when
// written, even written twice (as a text holding JSON, inside a string).
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'})
      plain[static_cast<unsigned char>(c)] = false;
  }
};
constexpr PlainBytes kPlain;

inline bool plainByte(char c) {
  return kPlain.plain[static_cast<unsigned char>(c)];
}

// The end of the run of plain bytes from p; sixteen at a time where SSE2 is.
inline const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the bytes from 0x80 on are below 0x20 too.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20)),
                                  _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F))),
                     _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
    stop = _mm_or_si128(
        stop,
        _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')),
                     _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('>')),
                                  _mm_cmpeq_epi8(b, _mm_set1_epi8('&')))));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && plainByte(*p)) ++p;
  return p;
}

// Appends to a string through a staging buffer, so the writers' many small
// pieces cost a pointer bump each instead of a string append.
class Out {
 public:
  static constexpr std::size_t kSize = 1 << 15;

  explicit Out(std::string& s) : s_(s), cur_(buf_) {}
  ~Out() { flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Where n (<= kSize) more bytes may go; advance() says how many went.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(buf_ + kSize - cur_) < n)
      flush();
    return cur_;
  }
  void advance(char* to) { cur_ = to; }

  void put(char c) {
    room(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    if (n > kSize) {
      flush();
      s_.append(p, n);
      return;
    }
    char* d = room(n);
    std::memcpy(d, p, n);
    cur_ = d + n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void flush() {
    s_.append(buf_, static_cast<std::size_t>(cur_ - buf_));
    cur_ = buf_;
  }

 private:
  std::string& s_;
  char* cur_;
  char buf_[kSize];
};

}  // namespace

namespace detail {

// One container of a checked source text: its bytes, the index of the first
// container after it (its own nested ones come right after it), whether its
// bytes are exactly what writing it compact gives, how many elements or
// members it holds, and whether its names are already strictly in order.
struct Span {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t next : 31;
  std::uint32_t compact : 1;
  std::uint32_t count : 31;
  std::uint32_t sorted : 1;
};

struct Source {
  std::string text;
  std::vector<Span> spans;  // in text order; the first value is the first
};

struct Access {
  static bool deferred(const Value& v) {
    return v.v_.index() == Value::kDeferred;
  }
  static Value make(const std::shared_ptr<const Source>& source,
                    std::uint32_t index) {
    Value v;
    v.v_ = Value::Deferred{source, index};
    return v;
  }
  static void defer(Value& v, const std::shared_ptr<const Source>& source,
                    std::uint32_t index) {
    v.v_.emplace<Value::Deferred>(Value::Deferred{source, index});
  }
  // Gives a deferred value its built contents.
  template <class Container>
  static void fill(const Value& v, Container&& c) {
    v.v_ = std::forward<Container>(c);
  }
  static const Value::Deferred& of(const Value& v) {
    return std::get<Value::Deferred>(v.v_);
  }
  // A deferred value's bytes.
  static std::string_view bytes(const Value& v) {
    const Value::Deferred& d = of(v);
    const Span& span = d.source->spans[d.index];
    return std::string_view(d.source->text)
        .substr(span.begin, span.end - span.begin);
  }
  // Where v's bytes are when it is deferred and they are its compact form.
  static bool compactSpan(const Value& v, const Source*& source,
                          const Span*& span) {
    const Value::Deferred* d = std::get_if<Value::Deferred>(&v.v_);
    if (d == nullptr || !d->source->spans[d->index].compact)
      return false;
    source = d->source.get();
    span = &d->source->spans[d->index];
    return true;
  }
};

}  // namespace detail

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value> run(bool whole) {
    skipSpace();
    Value v;
    if (!parseValue(v))
      return Error{error_};
    if (whole) {
      skipSpace();
      if (p_ != end_) {
        fail("json: unexpected data after the value");
        return Error{error_};
      }
    }
    return v;
  }

 private:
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
      static const char kHex[] = "0123456789abcdef";
      msg += "0x";
      msg += kHex[c >> 4];
      msg += kHex[c & 15];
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

  // One container being read: where its elements or members start on the
  // shared scratch stacks, and for an object the name of the member whose
  // value comes next. Sharing the stacks gives each container exactly one
  // allocation, of its final size.
  struct Frame {
    bool isObject;
    std::size_t start;
    std::string key;
  };

  // After '{' or ',' in an object: the member name and its colon.
  bool memberName(Frame& f) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') {
      return failChar("looking for beginning of object key string");
    }
    f.key.clear();
    if (!parseString(f.key))
      return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':')
      return failChar("after object key");
    ++p_;
    return true;
  }

  // Iterative, so the nesting limit, not the thread's stack, bounds depth.
  bool parseValue(Value& out) {
    std::vector<Frame> stack;
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_)
        return fail("json: unexpected end of input");
      Value v;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > static_cast<std::size_t>(kMaxDepth)) {
          return fail("json: nesting deeper than 10000");
        }
        ++p_;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (p_ != end_ && *p_ == close) {
          ++p_;
          v = c == '{' ? Value(Object{}) : Value(Array{});
        } else {
          stack.push_back(
              Frame{c == '{', c == '{' ? members_.size() : elems_.size(), {}});
          if (c == '{' && !memberName(stack.back()))
            return false;
          continue;
        }
      } else if (!parseScalar(v)) {
        return false;
      }
      // Hand the finished value to its container; close containers that end.
      for (;;) {
        if (stack.empty()) {
          out = std::move(v);
          return true;
        }
        Frame& top = stack.back();
        if (top.isObject) {
          members_.push_back(Member{std::move(top.key), std::move(v)});
        } else {
          elems_.push_back(std::move(v));
        }
        skipSpace();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          if (top.isObject && !memberName(top))
            return false;
          break;
        }
        char close = top.isObject ? '}' : ']';
        if (p_ == end_ || *p_ != close) {
          return failChar(top.isObject ? "after object key:value pair"
                                       : "after array element");
        }
        ++p_;
        v = top.isObject ? Value(takeFrom(members_, top.start))
                         : Value(takeFrom(elems_, top.start));
        stack.pop_back();
      }
    }
  }

 public:
  // The indented text of the first value read as an object, escaped for a
  // string literal, written while reading; false where the tree road must
  // decide (see appendIndentedAnswer).
  bool streamIndented(Out& o) {
    skipSpace();
    if (p_ == end_)
      return false;
    if (*p_ == 'n') {
      if (!literal("null", 4))
        return false;
      o.put("null", 4);
      return true;
    }
    if (*p_ != '{')
      return false;
    // Open containers: kind, and for objects the last name seen (strings
    // kept per level, so their buffers are reused).
    std::vector<char> kinds;
    std::vector<LastKey> lastKeys;
    std::size_t depth = 0;
    for (;;) {
      skipSpace();
      if (p_ == end_)
        return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + 1 > static_cast<std::size_t>(kMaxDepth))
          return false;
        ++p_;
        skipSpace();
        char close = c == '{' ? '}' : ']';
        o.put(c);
        if (p_ != end_ && *p_ == close) {
          ++p_;
          o.put(close);
        } else {
          if (kinds.size() == depth) {
            kinds.push_back(c);
            lastKeys.emplace_back();
          } else {
            kinds[depth] = c;
          }
          ++depth;
          if (c == '{' ? !streamMember(o, lastKeys[depth - 1], depth, true)
                       : !streamNewline(o, depth))
            return false;
          continue;
        }
      } else if (!streamScalar(o)) {
        return false;
      }
      // After a value: a comma goes on, closers end their containers.
      for (;;) {
        if (depth == 0)
          return true;
        bool isObject = kinds[depth - 1] == '{';
        skipSpace();
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          o.put(',');
          if (isObject ? !streamMember(o, lastKeys[depth - 1], depth, false)
                       : !streamNewline(o, depth))
            return false;
          break;
        }
        char close = isObject ? '}' : ']';
        if (p_ == end_ || *p_ != close)
          return false;
        ++p_;
        --depth;
        streamNewline(o, depth);
        o.put(close);
      }
    }
  }

 private:
  // A line feed as written inside a string literal, then the indentation.
  static bool streamNewline(Out& o, std::size_t depth) {
    // Blanks go eight at a time; the few extra are overwritten next.
    std::size_t n = depth * 2;
    char* d = o.room(2 + n + 8);
    d[0] = '\\';
    d[1] = 'n';
    for (std::size_t i = 0; i < n; i += 8)
      std::memcpy(d + 2 + i, "        ", 8);
    o.advance(d + 2 + n);
    return true;
  }

  // p_ at a string token's opening quote: `plain` gets its bytes when they
  // need no decoding and no escaping, else `decoded` gets the decoded text.
  bool scanString(std::string_view& plain, std::string& decoded, bool& raw) {
    const char* q = skipPlain(p_ + 1, end_);
    if (q != end_ && *q == '"') {
      plain = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
      p_ = q + 1;
      raw = true;
      return true;
    }
    raw = false;
    decoded.clear();
    return parseString(decoded);
  }

  // A string as indented text shows it, escaped once more for the reply.
  void streamString(Out& o, std::string_view plain, const std::string& decoded,
                    bool raw) {
    if (raw) {
      if (plain.size() + 4 <= Out::kSize) {
        char* d = o.room(plain.size() + 4);
        d[0] = '\\';
        d[1] = '"';
        std::memcpy(d + 2, plain.data(), plain.size());
        d += 2 + plain.size();
        d[0] = '\\';
        d[1] = '"';
        o.advance(d + 2);
        return;
      }
      o.put("\\\"", 2);
      o.put(plain);
      o.put("\\\"", 2);
      return;
    }
    once_.clear();
    writeString(decoded, once_);
    twice_.clear();
    writeStringContent(once_, twice_);
    o.put(twice_);
  }

  // The last member name of an open object: a view of the answer, or of
  // `decoded` for a name that needed decoding.
  struct LastKey {
    std::string_view raw;
    std::string decoded;
    bool isDecoded = false;
    // Computed on use: the levels move when the stack grows.
    std::string_view name() const {
      return isDecoded ? std::string_view(decoded) : raw;
    }
  };

  // After '{' or ',' in an object: the name (strictly after the last one),
  // its colon, on a fresh line.
  bool streamMember(Out& o, LastKey& lastKey, std::size_t depth, bool first) {
    skipSpace();
    if (p_ == end_ || *p_ != '"')
      return false;
    std::string_view plain;
    bool raw = false;
    if (!scanString(plain, key_, raw))
      return false;
    std::string_view key = raw ? plain : std::string_view(key_);
    if (!first && !nameBefore(lastKey.name(), key))
      return false;
    lastKey.isDecoded = !raw;
    if (raw) {
      lastKey.raw = key;
    } else {
      lastKey.decoded = key_;
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':')
      return false;
    ++p_;
    streamNewline(o, depth);
    streamString(o, plain, key_, raw);
    o.put(": ", 2);
    return true;
  }

  bool streamScalar(Out& o) {
    switch (*p_) {
      case '"': {
        std::string_view plain;
        bool raw = false;
        if (!scanString(plain, scratch_, raw))
          return false;
        streamString(o, plain, scratch_, raw);
        return true;
      }
      case 't':
        if (!literal("true", 4))
          return false;
        o.put("true", 4);
        return true;
      case 'f':
        if (!literal("false", 5))
          return false;
        o.put("false", 5);
        return true;
      case 'n':
        if (!literal("null", 4))
          return false;
        o.put("null", 4);
        return true;
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9'))
          return false;
        const char* start = p_;
        if (canonicalInteger()) {
          o.put(start, static_cast<std::size_t>(p_ - start));
          return true;
        }
        Value v;
        if (!parseNumber(v))
          return false;
        once_.clear();
        writeNumber(v.asNumber(), once_);
        o.put(once_);
        return true;
      }
    }
  }

  std::string key_, scratch_, once_, twice_;

 public:
  // The deferred road: checks the first value as run() reads it (same
  // errors), noting every container's bytes in the source's table.
  Result<Value> runDeferred(const std::shared_ptr<detail::Source>& src,
                            bool whole) {
    skipSpace();
    src->spans.reserve(src->text.size() / 8 + 4);
    if (!scanValue(src->spans))
      return Error{error_};
    if (whole) {
      skipSpace();
      if (p_ != end_) {
        fail("json: unexpected data after the value");
        return Error{error_};
      }
    }
    if (src->spans.empty())  // a scalar: nothing to defer
      return Parser(src->text).run(whole);
    return detail::Access::make(src, 0);
  }

  // Builds the deferred container `v` one level deep, in place: its nested
  // containers stay deferred.
  void buildLevel(const std::shared_ptr<const detail::Source>& src,
                  std::uint32_t index, const Value& v) {
    const std::vector<detail::Span>& spans = src->spans;
    const detail::Span& span = spans[index];
    p_ = begin_ + span.begin;
    bool isObject = *p_ == '{';
    ++p_;
    std::uint32_t child = index + 1;
    Object members;
    Array elems;
    if (isObject) {
      members.reserve(span.count);
    } else {
      elems.reserve(span.count);
    }
    for (std::uint32_t i = 0; i < span.count; ++i) {
      skipSpace();
      if (i > 0) {
        ++p_;  // the comma
        skipSpace();
      }
      Value* element;
      if (isObject) {
        Member& m = members.emplace_back();
        const char* q = p_ + 1;
        while (plainByte(*q)) ++q;
        if (*q == '"') {
          m.key.assign(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
          p_ = q + 1;
        } else {
          parseString(m.key);
        }
        skipSpace();
        ++p_;  // the colon
        skipSpace();
        element = &m.value;
      } else {
        element = &elems.emplace_back();
      }
      if (*p_ == '{' || *p_ == '[') {
        detail::Access::defer(*element, src, child);
        p_ = begin_ + spans[child].end;
        child = spans[child].next;
      } else {
        parseScalar(*element);
      }
    }
    if (isObject) {
      if (!span.sorted)
        normalize(members);
      detail::Access::fill(v, std::move(members));
    } else {
      detail::Access::fill(v, std::move(elems));
    }
  }

 private:
  bool skipSpaceSeen() {
    // Caddy's answers are compact: most calls find no blank at all.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ')
      return false;
    const char* before = p_;
    skipSpace();
    return p_ != before;
  }

  std::uint32_t offset() const {
    return static_cast<std::uint32_t>(p_ - begin_);
  }

  struct Open {
    std::uint32_t span;
    bool isObject;
    bool compact;
    bool sorted;
    std::uint32_t count;
    LastKey last;
  };

  // After '{' or ',' in an object being checked: the name and its colon.
  bool scanMemberName(Open& top, bool first) {
    if (skipSpaceSeen())
      top.compact = false;
    if (p_ == end_ || *p_ != '"')
      return failChar("looking for beginning of object key string");
    std::string_view plain;
    bool raw = false;
    if (!scanString(plain, key_, raw))
      return false;
    std::string_view key = raw ? plain : std::string_view(key_);
    // Out of order or repeated: building sorts or keeps the last.
    if (!first && !nameBefore(top.last.name(), key))
      top.sorted = false;
    if (!raw || !top.sorted)
      top.compact = false;
    top.last.isDecoded = !raw;
    if (raw) {
      top.last.raw = key;
    } else {
      top.last.decoded = key_;
    }
    if (skipSpaceSeen())
      top.compact = false;
    if (p_ == end_ || *p_ != ':')
      return failChar("after object key");
    ++p_;
    return true;
  }

  // A scalar checked as parseScalar reads it; `compact` when its bytes are
  // what writing it gives.
  bool scanScalar(bool& compact) {
    compact = true;
    switch (*p_) {
      case '"': {
        std::string_view plain;
        bool raw = false;
        if (!scanString(plain, scratch_, raw))
          return false;
        compact = raw;
        return true;
      }
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9'))
          return failChar("looking for beginning of value");
        if (canonicalInteger())
          return true;
        compact = false;
        Value v;
        return parseNumber(v);
      }
    }
  }

  // The same walk as parseValue, building nothing.
  bool scanValue(std::vector<detail::Span>& spans) {
    // The levels are kept and reset in place as containers open and close.
    std::vector<Open> stack;
    std::size_t depth = 0;
    for (;;) {
      if (skipSpaceSeen() && depth > 0)
        stack[depth - 1].compact = false;
      if (p_ == end_)
        return fail("json: unexpected end of input");
      char c = *p_;
      bool valueCompact = true;
      if (c == '{' || c == '[') {
        if (depth + 1 > static_cast<std::size_t>(kMaxDepth)) {
          return fail("json: nesting deeper than 10000");
        }
        auto index = static_cast<std::uint32_t>(spans.size());
        spans.push_back(detail::Span{offset(), 0, 0, 1, 0, 1});
        ++p_;
        bool blank = skipSpaceSeen();
        char close = c == '{' ? '}' : ']';
        if (p_ != end_ && *p_ == close) {
          ++p_;
          spans[index].end = offset();
          spans[index].next = (index + 1) & 0x7FFFFFFFu;
          spans[index].compact = !blank;
          valueCompact = !blank;
        } else {
          if (depth == stack.size())
            stack.emplace_back();
          Open& open = stack[depth++];
          open.span = index;
          open.isObject = c == '{';
          open.compact = !blank;
          open.sorted = true;
          open.count = 0;
          if (c == '{' && !scanMemberName(open, true))
            return false;
          continue;
        }
      } else if (!scanScalar(valueCompact)) {
        return false;
      }
      for (;;) {
        if (depth == 0)
          return true;
        Open& top = stack[depth - 1];
        ++top.count;
        bool blank = skipSpaceSeen();
        if (!valueCompact || blank)
          top.compact = false;
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          if (top.isObject && !scanMemberName(top, false))
            return false;
          break;
        }
        char close = top.isObject ? '}' : ']';
        if (p_ == end_ || *p_ != close) {
          return failChar(top.isObject ? "after object key:value pair"
                                       : "after array element");
        }
        ++p_;
        detail::Span& sp = spans[top.span];
        sp.end = offset();
        sp.next = static_cast<std::uint32_t>(spans.size()) & 0x7FFFFFFFu;
        sp.compact = top.compact;
        sp.count = top.count & 0x7FFFFFFFu;
        sp.sorted = top.sorted;
        valueCompact = top.compact;
        --depth;
      }
    }
  }

  // p_ at a number: true, past it, when it is an integer of up to 15 digits
  // (a double written back exactly as it reads).
  bool canonicalInteger() {
    const char* q = p_ + (*p_ == '-' ? 1 : 0);
    const char* digits = q;
    while (q != end_ && *q >= '0' && *q <= '9') ++q;
    std::size_t n = static_cast<std::size_t>(q - digits);
    bool more = q != end_ && (*q == '.' || *q == 'e' || *q == 'E');
    if (n >= 1 && n <= 15 && !more && (*digits != '0' || n == 1)) {
      p_ = q;
      return true;
    }
    return false;
  }

  template <class T>
  static std::vector<T> takeFrom(std::vector<T>& scratch, std::size_t start) {
    auto first = scratch.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<T> out(std::make_move_iterator(first),
                       std::make_move_iterator(scratch.end()));
    scratch.erase(first, scratch.end());
    return out;
  }

  bool parseScalar(Value& out) {
    switch (*p_) {
      case '"': {
        std::string s;
        if (!parseString(s))
          return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true", 4))
          return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false", 5))
          return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null", 4))
          return false;
        out = Value();
        return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))
          return parseNumber(out);
        return failChar("looking for beginning of value");
    }
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) {
      while (p_ != end_ && std::isxdigit(static_cast<unsigned char>(*p_))) ++p_;
      return failChar("in \\u hexadecimal character escape");
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return failChar("in \\u hexadecimal character escape");
      }
      v = v * 16 + d;
      ++p_;
    }
    return true;
  }

  // p_ is at the opening quote.
  bool parseString(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
          break;
        ++p_;
      }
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
            utf8Length(reinterpret_cast<const unsigned char*>(p_),
                       reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          out.append(kReplacement, 3);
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
            out.append(kReplacement, 3);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.append(kReplacement, 3);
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

  bool parseNumber(Value& out) {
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
        fail("json: number " + std::string(start, save) +
             " is beyond the range of a double");
        return false;
      }
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail("json: invalid number");
    }
    if (std::isinf(d)) {
      p_ = start;
      return fail("json: number beyond the range of a double");
    }
    out = Value(d);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  Array elems_;
  Object members_;
};

// Writer ------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

void newline(Out& o, std::size_t indent) {
  std::size_t n = indent * 2;
  if (n + 9 > Out::kSize) {
    o.put('\n');
    for (std::size_t i = 0; i < n; ++i) o.put(' ');
    return;
  }
  char* d = o.room(n + 9);
  d[0] = '\n';
  for (std::size_t i = 0; i < n; i += 8) std::memcpy(d + 1 + i, "        ", 8);
  o.advance(d + 1 + n);
}

// A string literal: plain ones are copied, others escaped by writeString.
void putString(Out& o, const std::string& s, std::string& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end && plainByte(*p)) ++p;
  if (p == end && s.size() + 2 <= Out::kSize) {
    char* d = o.room(s.size() + 2);
    d[0] = '"';
    std::memcpy(d + 1, s.data(), s.size());
    d[1 + s.size()] = '"';
    o.advance(d + 2 + s.size());
    return;
  }
  o.flush();
  writeString(s, out);
}

// Writes a scalar or an empty container whole (a deferred one in compact
// form by copying its bytes); opens any other container and returns true.
bool openValue(const Value& v, Out& o, std::string& out, bool pretty) {
  if (!pretty && detail::Access::deferred(v)) {
    const detail::Source* src = nullptr;
    const detail::Span* span = nullptr;
    if (detail::Access::compactSpan(v, src, span)) {
      o.put(src->text.data() + span->begin, span->end - span->begin);
      return false;
    }
  }
  switch (v.type()) {
    case Type::kNull:
      o.put("null", 4);
      return false;
    case Type::kBool:
      if (v.asBool()) {
        o.put("true", 4);
      } else {
        o.put("false", 5);
      }
      return false;
    case Type::kNumber:
      o.flush();
      writeNumber(v.asNumber(), out);
      return false;
    case Type::kString:
      putString(o, v.asString(), out);
      return false;
    case Type::kArray:
      if (v.asArray().empty()) {
        o.put("[]", 2);
        return false;
      }
      o.put('[');
      return true;
    case Type::kObject:
      if (v.asObject().empty()) {
        o.put("{}", 2);
        return false;
      }
      o.put('{');
      return true;
  }
  return false;
}

// Iterative, like the reader: depth never touches the thread's stack.
void writeValue(const Value& root, std::string& out, bool pretty) {
  struct Open {
    const Value* v;
    std::size_t next;
  };
  Out o(out);
  std::vector<Open> stack;
  if (!openValue(root, o, out, pretty))
    return;
  stack.push_back({&root, 0});
  while (!stack.empty()) {
    Open& top = stack.back();
    bool isObject = top.v->isObject();
    std::size_t size =
        isObject ? top.v->asObject().size() : top.v->asArray().size();
    if (top.next == size) {
      if (pretty)
        newline(o, stack.size() - 1);
      o.put(isObject ? '}' : ']');
      stack.pop_back();
      continue;
    }
    std::size_t i = top.next++;
    if (i > 0)
      o.put(',');
    if (pretty)
      newline(o, stack.size());
    const Value* child;
    if (isObject) {
      const Member& m = top.v->asObject()[i];
      putString(o, m.key, out);
      if (pretty) {
        o.put(": ", 2);
      } else {
        o.put(':');
      }
      child = &m.value;
    } else {
      child = &top.v->asArray()[i];
    }
    if (openValue(*child, o, out, pretty))
      stack.push_back({child, 0});
  }
}

// Moves the non-empty containers among v's children onto `pending`; a
// deferred one is only a reference to its source.
void takeNested(Value& v, std::vector<Value>& pending) {
  auto take = [&](Value& child) {
    if (detail::Access::deferred(child))
      return;
    if ((child.isArray() && !child.asArray().empty()) ||
        (child.isObject() && !child.asObject().empty())) {
      pending.push_back(std::move(child));
    }
  };
  if (v.isArray()) {
    for (Value& c : v.arr()) take(c);
  } else if (v.isObject()) {
    for (MemberRef m : v.members()) take(m.value);
  }
}

bool hasNested(const Value& v) {
  auto nested = [](const Value& c) {
    if (detail::Access::deferred(c))
      return false;
    return (c.isArray() && !c.asArray().empty()) ||
           (c.isObject() && !c.asObject().empty());
  };
  if (v.isArray()) {
    for (const Value& c : v.asArray()) {
      if (nested(c))
        return true;
    }
  } else if (v.isObject()) {
    for (const Member& m : v.asObject()) {
      if (nested(m.value))
        return true;
    }
  }
  return false;
}

}  // namespace

Value::~Value() {
  std::size_t kind = v_.index();
  if (kind != static_cast<std::size_t>(Type::kArray) &&
      kind != static_cast<std::size_t>(Type::kObject))
    return;
  // Shallow trees are freed by plain recursion; past a few hundred levels
  // the rest comes apart level by level, so depth never costs stack.
  thread_local int depth = 0;
  if (depth < 256) {
    ++depth;
    if (isArray()) {
      arr().clear();
    } else {
      std::get<Object>(v_).clear();
    }
    --depth;
    return;
  }
  if (!hasNested(*this))
    return;
  std::vector<Value> pending;
  takeNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeNested(v, pending);
  }
}

Type Value::deferredType() const {
  const Deferred& d = std::get<Deferred>(v_);
  return d.source->text[d.source->spans[d.index].begin] == '{' ? Type::kObject
                                                               : Type::kArray;
}

void Value::buildDeferred() const {
  // A copy of the reference keeps the source alive while it is read.
  std::shared_ptr<const detail::Source> source = std::get<Deferred>(v_).source;
  std::uint32_t index = std::get<Deferred>(v_).index;
  Parser(source->text).buildLevel(source, index, *this);
}

MutableMembers Value::members() {
  build();
  Object* o = std::get_if<Object>(&v_);
  if (o == nullptr)
    return MutableMembers(nullptr, nullptr);
  return MutableMembers(o->data(), o->data() + o->size());
}

Value::Value(Object o) {
  normalize(o);
  v_ = std::move(o);
}

bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b ? *b : false;
}
double Value::asNumber() const {
  const double* d = std::get_if<double>(&v_);
  return d ? *d : 0;
}
const std::string& Value::asString() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}
const Array& Value::asArray() const {
  build();
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}
const Object& Value::asObject() const {
  build();
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kEmptyObject;
}

const Value* Value::find(std::string_view key) const {
  build();
  const Object* o = std::get_if<Object>(&v_);
  if (!o)
    return nullptr;
  auto it = lowerBound(*o, key);
  if (it == o->end() || it->key != key)
    return nullptr;
  return &it->value;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

const Value& Value::operator[](std::string_view key) const {
  static const Value kNull;
  const Value* v = find(key);
  return v ? *v : kNull;
}

Value& Value::set(std::string_view key, Value value) {
  build();
  Object& o = std::get<Object>(v_);
  auto it = o.begin() + (lowerBound(o, key) - o.cbegin());
  if (it != o.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = o.insert(it, Member{std::string(key), std::move(value)});
  return it->value;
}

bool Value::erase(std::string_view key) {
  build();
  Object* o = std::get_if<Object>(&v_);
  if (!o)
    return false;
  auto it = o->begin() + (lowerBound(*o, key) - o->cbegin());
  if (it == o->end() || it->key != key)
    return false;
  o->erase(it);
  return true;
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type())
    return false;
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return asBool() == other.asBool();
    case Type::kNumber:
      return asNumber() == other.asNumber() &&
             std::signbit(asNumber()) == std::signbit(other.asNumber());
    case Type::kString:
      return asString() == other.asString();
    case Type::kArray:
      return asArray() == other.asArray();
    case Type::kObject: {
      const Object& a = asObject();
      const Object& b = other.asObject();
      if (a.size() != b.size())
        return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || !(a[i].value == b[i].value))
          return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

Result<Value> readDeferred(std::string text, bool whole) {
  auto source = std::make_shared<detail::Source>();
  source->text = std::move(text);
  return Parser(source->text).runDeferred(source, whole);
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

Result<Value> parse(std::string_view text) {
  if (defer(text.size()))
    return readDeferred(std::string(text), true);
  return Parser(text).run(true);
}

Result<Value> parseFirst(std::string_view text) {
  if (defer(text.size()))
    return readDeferred(std::string(text), false);
  return Parser(text).run(false);
}

Result<Value> parseDeferred(std::string_view text, bool whole) {
  return readDeferred(std::string(text), whole);
}

Result<Value> parseDirect(std::string_view text, bool whole) {
  return Parser(text).run(whole);
}

Result<Value> parseFirstObject(std::string&& text) {
  if (defer(text.size()))
    return asObjectAnswer(readDeferred(std::move(text), false));
  return asObjectAnswer(Parser(text).run(false));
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

Result<Value> parseFirstObject(std::string_view text) {
  return asObjectAnswer(parseFirst(text));
}

bool mayHoldString(const Value& v, std::string_view s) {
  if (!detail::Access::deferred(v))
    return true;
  // Without a backslash in the bytes no string holds an escape, so each
  // reads as its own bytes, except that an invalid UTF-8 byte reads as
  // U+FFFD: a string equal to an `s` without U+FFFD is then `s` between
  // quotes in the bytes.
  if (s.find(kReplacement) != std::string_view::npos)
    return true;
  std::string_view text = detail::Access::bytes(v);
  if (text.find('\\') != std::string_view::npos)
    return true;
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* from = begin; from < end;) {
    const void* hit =
        memmem(from, static_cast<std::size_t>(end - from), s.data(), s.size());
    if (hit == nullptr)
      return false;
    const char* at = static_cast<const char*>(hit);
    const char* after = at + s.size();
    if (at > begin && at[-1] == '"' && after < end && *after == '"')
      return true;
    from = at + 1;
  }
  return false;
}

void writeString(std::string_view s, std::string& out) {
  out += '"';
  writeStringContent(s, out);
  out += '"';
}

void writeStringContent(std::string_view s, std::string& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' &&
           *p != '<' && *p != '>' && *p != '&') {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(run),
               static_cast<std::size_t>(p - run));
    if (p == end)
      break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8Length(p, end);
      if (n == 0) {
        out += "\\ufffd";
        ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 &&
                 (p[2] == 0xA8 || p[2] == 0xA9)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
  }
}

void writeNumber(double d, std::string& out) {
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  auto r =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.')
      digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  double mag = std::fabs(d);
  if (mag >= 1e-6 && mag < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (point >= n) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<std::size_t>(n - point));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
}

namespace {

// The bytes of `v`'s compact form that come straight from its source: its
// own, or its direct children's. A written-back routes array is mostly
// these, so reserving them spares growing the text.
std::size_t copiedBytes(const Value& v) {
  const detail::Source* src = nullptr;
  const detail::Span* span = nullptr;
  auto of = [&](const Value& c) -> std::size_t {
    return detail::Access::compactSpan(c, src, span) ? span->end - span->begin
                                                     : 0;
  };
  if (detail::Access::deferred(v))
    return of(v);
  std::size_t n = 0;
  if (v.isArray()) {
    for (const Value& c : v.asArray()) n += of(c);
  } else if (v.isObject()) {
    for (const Member& m : v.asObject()) n += of(m.value);
  }
  return n;
}

}  // namespace

void writeCompact(const Value& v, std::string& out) {
  std::size_t need = out.size() + copiedBytes(v);
  if (need > out.capacity())
    out.reserve(std::max(need, 2 * out.capacity()));
  writeValue(v, out, false);
}

std::string toCompact(const Value& v) {
  std::string out;
  writeCompact(v, out);
  return out;
}

std::string toIndented(const Value& v) {
  std::string out;
  writeValue(v, out, true);
  return out;
}

}  // namespace routelark::json

namespace routelark::json {

bool appendIndentedAnswer(std::string_view answer, std::string& out) {
  std::size_t mark = out.size();
  bool done;
  {
    Out o(out);
    done = Parser(answer).streamIndented(o);
  }
  if (!done)
    out.resize(mark);
  return done;
}

}  // namespace routelark::json
