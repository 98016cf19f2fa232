// The JSON value tree: construction, lookups and edits, deferred
// containers built on first use, and freeing without deep recursion.

#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <strings.h>

#include "json_internal.h"

namespace routelark::json {

namespace {

const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

bool keyLess(const Member& a, const Member& b) { return a.key < b.key; }

Object::const_iterator lowerBound(const Object& o, std::string_view key) {
  return std::lower_bound(
      o.begin(), o.end(), key,
      [](const Member& m, std::string_view k) { return m.key < k; });
}

// Moves the non-empty containers among v's children onto `pending`; a
// deferred one is only a reference to its source.
void takeNested(Value& v, std::vector<Value>& pending) {
  auto take = [&](Value& child) {
    if (detail::DeferredInternals::deferred(child))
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
    if (detail::DeferredInternals::deferred(c))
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

// Whether the double d is exactly the integer i (int64 or uint64); -0 is
// not 0, as between two doubles.
template <class Int>
bool doubleIs(double d, Int i) {
  constexpr double kLimit = std::is_signed_v<Int> ? 0x1p63 : 0x1p64;
  constexpr double kLow = std::is_signed_v<Int> ? -0x1p63 : 0;
  if (!(d >= kLow && d < kLimit) || std::trunc(d) != d ||
      (d == 0 && std::signbit(d)))
    return false;
  return static_cast<Int>(d) == i;
}

// Numbers are equal when they are exactly the same number, however held.
template <class Variant>
bool sameNumber(const Variant& a, const Variant& b) {
  const double* da = std::get_if<double>(&a);
  const double* db = std::get_if<double>(&b);
  if (da != nullptr && db != nullptr)
    return *da == *db && std::signbit(*da) == std::signbit(*db);
  if (da == nullptr && db == nullptr) {
    const auto* sa = std::get_if<std::int64_t>(&a);
    const auto* sb = std::get_if<std::int64_t>(&b);
    if (sa != nullptr || sb != nullptr)
      return sa != nullptr && sb != nullptr && *sa == *sb;
    return std::get<std::uint64_t>(a) == std::get<std::uint64_t>(b);
  }
  const double d = da != nullptr ? *da : *db;
  const Variant& i = da != nullptr ? b : a;
  if (const auto* s = std::get_if<std::int64_t>(&i))
    return doubleIs(d, *s);
  return doubleIs(d, std::get<std::uint64_t>(i));
}

}  // namespace

namespace detail {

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

}  // namespace detail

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
  detail::buildLevel(source, index, *this);
}

MutableMembers Value::members() {
  build();
  Object* o = std::get_if<Object>(&v_);
  if (o == nullptr)
    return MutableMembers(nullptr, nullptr);
  return MutableMembers(o->data(), o->data() + o->size());
}

Value::Value(Object o) {
  detail::normalize(o);
  v_ = std::move(o);
}

bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b ? *b : false;
}
double Value::asNumber() const {
  if (const double* d = std::get_if<double>(&v_))
    return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_))
    return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_))
    return static_cast<double>(*u);
  return 0;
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
      return sameNumber(v_, other.v_);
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

UnbuiltView::UnbuiltView(const Value& v) {
  if (!detail::DeferredInternals::deferred(v))
    return;
  const auto& d = detail::DeferredInternals::of(v);
  *this = UnbuiltView(d.source.get(), d.index);
}

UnbuiltView::UnbuiltView(const detail::Source* source, std::uint32_t index)
    : source_(source),
      at_(source->spans[index].begin + 1),
      end_(source->spans[index].end - 1),
      child_(index + 1),
      object_(source->text[source->spans[index].begin] == '{') {}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The contents of the checked string token opening at `at`, which moves
// past its closing quote; `escaped` is set when they hold an escape.
std::string_view stringToken(const std::string& text, std::uint32_t& at,
                             bool& escaped) {
  std::uint32_t from = ++at;
  while (text[at] != '"') {
    if (text[at] == '\\') {
      escaped = true;
      ++at;
    }
    ++at;
  }
  std::string_view out = std::string_view(text).substr(from, at - from);
  ++at;
  return out;
}

}  // namespace

bool UnbuiltView::next(Item& item) {
  if (source_ == nullptr)
    return false;
  const std::string& text = source_->text;
  while (at_ < end_ && (isBlank(text[at_]) || text[at_] == ',')) ++at_;
  if (at_ >= end_)
    return false;
  item = Item{};
  if (object_) {
    item.name = stringToken(text, at_, item.nameEscaped);
    while (isBlank(text[at_]) || text[at_] == ':') ++at_;
  }
  char c = text[at_];
  if (c == '{' || c == '[') {
    // The text was checked whole: this is the next container in the table.
    item.container = UnbuiltView(source_, child_);
    at_ = source_->spans[child_].end;
    child_ = source_->spans[child_].next;
  } else if (c == '"') {
    item.isString = true;
    item.scalar = stringToken(text, at_, item.escaped);
  } else {
    std::uint32_t from = at_;
    while (at_ < end_ && !isBlank(text[at_]) && text[at_] != ',') ++at_;
    item.scalar = std::string_view(text).substr(from, at_ - from);
  }
  return true;
}

namespace {

bool hasCapital(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8('A' - 1);
  const __m128i above = _mm_set1_epi8('Z' + 1);
  while (end - p >= 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: the bytes from 0x80 on are below 'A' too.
    __m128i in =
        _mm_and_si128(_mm_cmpgt_epi8(b, below), _mm_cmplt_epi8(b, above));
    if (_mm_movemask_epi8(in) != 0)
      return true;
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (*p >= 'A' && *p <= 'Z')
      return true;
  }
  return false;
}

}  // namespace

bool mayHoldString(const Value& v, std::string_view s, bool foldCase) {
  if (!detail::DeferredInternals::deferred(v))
    return true;
  // Without a backslash in the bytes no string holds an escape, so each
  // reads as its own bytes, except that an invalid UTF-8 byte reads as
  // U+FFFD: a string equal to an `s` without U+FFFD is then `s` between
  // quotes in the bytes.
  if (s.find(detail::kReplacement) != std::string_view::npos)
    return true;
  std::string_view text = detail::DeferredInternals::bytes(v);
  if (text.find('\\') != std::string_view::npos)
    return true;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Of two strings equal in another letter case, one holds a capital:
  // without one in s or in the bytes (most configurations) the exact
  // search is enough.
  if (foldCase && !s.empty() &&
      (hasCapital(s.data(), s.data() + s.size()) || hasCapital(begin, end))) {
    // Each string token in turn: s between its quotes, in any letter case.
    const std::size_t n = s.size();
    if (text.size() < n + 2)
      return false;
    const char* last = end - (n + 1);  // the opening quote's last place
    const char* q = begin;
#if defined(__SSE2__)
    // Sixteen places at a time: a quote, s's first byte with 0x20 set (a
    // letter in either case), and a quote n bytes on.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i first = _mm_set1_epi8(static_cast<char>(s[0] | 0x20));
    const __m128i bit = _mm_set1_epi8(0x20);
    while (last - q >= 16) {
      auto at = [&](std::size_t k) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
      };
      __m128i hit = _mm_and_si128(
          _mm_and_si128(_mm_cmpeq_epi8(at(0), quote),
                        _mm_cmpeq_epi8(_mm_or_si128(at(1), bit), first)),
          _mm_cmpeq_epi8(at(n + 1), quote));
      for (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0;
           m &= m - 1) {
        if (strncasecmp(q + __builtin_ctz(m) + 1, s.data(), n) == 0)
          return true;
      }
      q += 16;
    }
#endif
    for (; q < last; ++q) {
      if (*q == '"' && q[n + 1] == '"' && strncasecmp(q + 1, s.data(), n) == 0)
        return true;
    }
    return false;
  }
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

}  // namespace routelark::json
