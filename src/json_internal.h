#ifndef ROUTELARK_JSON_INTERNAL_H_
#define ROUTELARK_JSON_INTERNAL_H_

// What the value tree, the reader and the writer of the JSON module share
// and nothing else includes: the byte classes of string contents, the table
// of a deferred text's containers, and the staged appender the writers use.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace routelark::json::detail {

// The printable ASCII bytes a string token never holds as themselves: the
// first two end or escape the token, and all five are escaped when written.
inline constexpr char kEscapedPrintable[] = {'"', '\\', '<', '>', '&'};
inline constexpr std::size_t kTokenSyntaxBytes = 2;

// The class of each byte inside a string token. Printable ASCII (0x20 to
// 0x7F) stands for itself unless it is listed above; control bytes and the
// bytes of UTF-8 sequences need a look at what surrounds them.
enum ByteClass : std::uint8_t {
  kReadsAsItself = 1,    // copied as it is when read
  kWrittenAsItself = 2,  // ...and when written, even written twice
};
struct ByteClasses {
  std::uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (int c = 0x20; c < 0x80; ++c) of[c] = kReadsAsItself | kWrittenAsItself;
    for (std::size_t i = 0; i < sizeof kEscapedPrintable; ++i) {
      auto c = static_cast<unsigned char>(kEscapedPrintable[i]);
      of[c] = i < kTokenSyntaxBytes ? 0 : kReadsAsItself;
    }
  }
};
inline constexpr ByteClasses kByteClasses;

inline bool readsAsItself(char c) {
  return kByteClasses.of[static_cast<unsigned char>(c)] & kReadsAsItself;
}
inline bool writtenAsItself(char c) {
  return kByteClasses.of[static_cast<unsigned char>(c)] & kWrittenAsItself;
}

// The end of the run of bytes written as themselves from p; sixteen at a
// time where SSE2 is, testing the same classes as the table.
inline const char* skipWrittenAsItself(const char* p, const char* end) {
#if defined(__SSE2__)
  // The five bytes, each in every lane, made once for the whole run.
  static_assert(sizeof kEscapedPrintable == 5);
  const __m128i e0 = _mm_set1_epi8(kEscapedPrintable[0]);
  const __m128i e1 = _mm_set1_epi8(kEscapedPrintable[1]);
  const __m128i e2 = _mm_set1_epi8(kEscapedPrintable[2]);
  const __m128i e3 = _mm_set1_epi8(kEscapedPrintable[3]);
  const __m128i e4 = _mm_set1_epi8(kEscapedPrintable[4]);
  const __m128i control = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the bytes from 0x80 on are below 0x20 too.
    __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(b, control), _mm_cmpeq_epi8(b, e0)),
        _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, e1), _mm_cmpeq_epi8(b, e2)),
            _mm_or_si128(_mm_cmpeq_epi8(b, e3), _mm_cmpeq_epi8(b, e4))));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && writtenAsItself(*p)) ++p;
  return p;
}

// Length of the complete, shortest-form UTF-8 sequence of a Unicode scalar
// value starting at p, or 0 when the byte there begins none.
inline std::size_t utf8Length(const unsigned char* p,
                              const unsigned char* end) {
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

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

// a < b in byte order; sibling names mostly differ in their first byte.
inline bool nameBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Sorts members by name and keeps only the last of each repeated name.
void normalize(Object& o);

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

// Builds the deferred container `v`, the container `index` of `source`, one
// level deep, in place: its nested containers stay deferred.
void buildLevel(const std::shared_ptr<const Source>& source,
                std::uint32_t index, const Value& v);

// The reader's and writer's way into a value's deferred state.
struct DeferredInternals {
  static bool deferred(const Value& v) {
    return v.v_.index() == Value::kDeferred;
  }
  static Value make(const std::shared_ptr<const Source>& source,
                    std::uint32_t index) {
    Value v;
    v.v_ = Value::Deferred{source, index};
    return v;
  }
  // Gives a deferred value the contents of `built`.
  static void replace(const Value& v, Value&& built) {
    v.v_ = std::move(built.v_);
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
  // Writes the integer v holds at `to` (room for 20 digits and a sign) and
  // returns the end; nullptr when v holds no integer.
  static char* integerDigits(const Value& v, char* to) {
    if (const auto* i = std::get_if<std::int64_t>(&v.v_))
      return std::to_chars(to, to + 21, *i).ptr;
    if (const auto* u = std::get_if<std::uint64_t>(&v.v_))
      return std::to_chars(to, to + 21, *u).ptr;
    return nullptr;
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

// Where a streaming StagedAppender's full buffers go.
class PieceDrain {
 public:
  virtual void take(const char* p, std::size_t n) = 0;

 protected:
  ~PieceDrain() = default;
};

// Appends to a string through a staging buffer, so the writers' many small
// pieces cost a pointer bump each instead of a string append; or streams
// them: the bytes go into a caller's buffer, which is handed whole to a
// drain whenever it is full, so each byte is copied once. The writer calls
// finish() when done; the destructor appends nothing, so an allocation
// failure leaves the writing call as std::bad_alloc with the string valid
// (holding part of the text, to be discarded).
class StagedAppender {
 public:
  static constexpr std::size_t kSize = 1 << 15;

  explicit StagedAppender(std::string& s)
      : s_(&s), base_(buf_), cur_(buf_), end_(buf_ + kSize) {}
  // Streams through `buffer` (at least kSize bytes), whose first `used`
  // bytes are taken as already written.
  StagedAppender(char* buffer, std::size_t size, std::size_t used,
                 PieceDrain& drain)
      : drain_(&drain),
        base_(buffer),
        cur_(buffer + used),
        end_(buffer + size) {}
  StagedAppender(const StagedAppender&) = delete;
  StagedAppender& operator=(const StagedAppender&) = delete;

  // Where n (<= kSize) more bytes may go; advance() says how many went.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n)
      finish();
    return cur_;
  }
  void advance(char* to) { cur_ = to; }

  void put(char c) {
    room(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    if (n > kSize && s_ != nullptr) {
      finish();
      s_->append(p, n);
      return;
    }
    while (n > kSize) {
      std::size_t part = std::min(n, static_cast<std::size_t>(end_ - base_));
      char* d = room(part);
      std::memcpy(d, p, part);
      cur_ = d + part;
      p += part;
      n -= part;
    }
    char* d = room(n);
    std::memcpy(d, p, n);
    cur_ = d + n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  // Moves what is staged on: to the string, which then holds all put, or
  // to the drain as one piece.
  void finish() {
    // Emptied first: should the append throw, nothing is appended twice.
    std::size_t n = static_cast<std::size_t>(cur_ - base_);
    cur_ = base_;
    if (s_ != nullptr) {
      s_->append(base_, n);
    } else {
      drain_->take(base_, n);
    }
  }
  // Streaming: how many bytes the buffer holds that were not handed on.
  std::size_t held() const { return static_cast<std::size_t>(cur_ - base_); }
  // The string, everything put so far in it (not when streaming).
  std::string& string() {
    finish();
    return *s_;
  }

 private:
  std::string* s_ = nullptr;
  PieceDrain* drain_ = nullptr;
  char* base_;
  char* cur_;
  char* end_;
  char buf_[kSize];
};

}  // namespace routelark::json::detail

#endif  // ROUTELARK_JSON_INTERNAL_H_
